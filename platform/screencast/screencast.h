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
// stream's) for the node's frames; false when that cannot even begin.
bool OpenStream(int fd, std::uint32_t node);
// Connecting and linking are asynchronous: until the node's format has come the stream is not
// there yet, and a remote that breaks or a node that never links within a few seconds is a
// failure, with *cause naming it.
enum StreamLink { STREAM_LINKING, STREAM_LINKED, STREAM_FAILED };
// Each pass while linking: the stream's events, without waiting.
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
// Each pass: frames and stream events, without waiting.
void PumpStream();
// True with a frame that came since the last one was released: the stream's until ReleaseFrame,
// and valid only until the next PumpStream, which may take its buffer back.
bool TakeFrame(Frame* frame);
void ReleaseFrame();

// visible_part.cpp. Where in frame, inside the crop region (within the frame), the window's
// visible part lies, without the shadow that its toolkit draws around it.
Area VisiblePart(const Frame& frame, const Area& crop);

} // namespace peephole
