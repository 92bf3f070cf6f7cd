// The screencast half of the Linux backend: a native Wayland window chosen through the desktop's
// ScreenCast portal (portal.cpp, GDBus) and its frames from PipeWire (stream.cpp), with where in
// each frame the window's visible part lies (visible_part.cpp). It knows nothing of the X server:
// drawing the frames into the mirror, and the handle that stands for the chosen window, are x11/'s
// (stream_context.cpp). Nothing here connects anywhere until a space falls outside X11 windows.
#pragma once

#include "platform/area.h"
#include "platform/platform.h"

#include <cstdint>

namespace peephole {

// portal.cpp. For a space while no X11 window is under the pointer: opens the chooser where the
// desktop has one, else refuses; either way one notice says so, and the space is not taken.
void OfferWindowChooser();
// From the space until the chooser has closed: further spaces off X11 windows are dropped
// without a word.
bool ChooserBusy();
// A space over an X11 window while the chooser is out picks that window: the chooser's request
// and session are closed, the desktop's dialog with them, without a word.
void CloseWindowChooser();
// The user chose a window and its stream is open: the space queued for it may pick.
bool StreamChosen();
// Each pass: the portal's replies and signals, without waiting. True once, in the pass in which
// the chosen window's stream has linked: the caller then queues the space that picks it.
bool PumpPortal();

// stream.cpp. Starts connecting to the PipeWire remote that the portal opened (fd becomes the
// stream's) for the node's frames, on a thread of the stream's own; false when that cannot even
// begin.
bool OpenStream(int fd, std::uint32_t node);
// Connecting and linking are asynchronous: until the node's format has come the stream is not
// there yet, and a remote that breaks or a node that never links within a few seconds is a
// failure, with *cause naming it.
enum StreamLink { STREAM_LINKING, STREAM_LINKED, STREAM_FAILED };
// Each pass while linking: what the stream's thread has seen, without waiting.
StreamLink PumpStreamLink(const char** cause);
// Everything of a stream that did not link, so that a later choice starts afresh.
void CloseStream();
// The portal closed the session, or the desktop stopped sharing: no frame comes any more.
void EndStream();
bool StreamEnded();

// The newest frame not yet taken, if one came: packed 32-bit pixels, blue first, and where in
// it the window's visible part lies (without its shadow, where that can be told).
struct Frame {
    const std::uint8_t* pixels;
    int stride;
    int width, height;
    int visibleX, visibleY, visibleWidth, visibleHeight;
};
// Each pass, without waiting but for the stream's lock: true with a frame that came since the
// last one was released. It is the stream's until ReleaseFrame, which must follow in the same
// pass: the stream's thread waits for it before it can take the buffer back.
bool TakeFrame(Frame* frame);
void ReleaseFrame();

// stream_hold.cpp, or in the test build stream_hold_test.cpp: on the stream's thread each time a
// link starts streaming. Nothing in the program; the tests hold the thread up there to show
// that a frame which comes meanwhile is not lost.
void HoldLoopAtStart();

// visible_part.cpp. Where in frame, inside the crop region (within the frame), the window's
// visible part lies, without the shadow that its toolkit draws around it.
Area VisiblePart(const Frame& frame, const Area& crop);

} // namespace peephole
