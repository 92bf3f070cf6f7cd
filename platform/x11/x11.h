// The X11 half of the Linux backend: what its Xlib files share (the one display connection, the
// primary monitor, the atoms, the handlers that DispatchEvents routes each event to), and the
// drawing context that uploads a native window's frames into the X server. The picked target's
// own record is target.h's. Where a native window's frames come from (the desktop's portal and
// the PipeWire stream) is screencast/'s, which knows nothing of the X server.
#pragma once

#include "platform/area.h"
#include "platform/platform.h"

#include <X11/Xlib.h>

#include <cstdint>

namespace peephole {

// The order of the sides in a frame-extents property.
enum Side { LEFT, RIGHT, TOP, BOTTOM };

enum AtomName {
    ATOM_WM_STATE,
    ATOM_WM_PROTOCOLS,
    ATOM_WM_DELETE_WINDOW,
    ATOM_UTF8_STRING,
    ATOM_NET_WM_NAME,
    ATOM_NET_WM_STATE,
    ATOM_NET_WM_STATE_ABOVE,
    ATOM_NET_WM_WINDOW_TYPE,
    ATOM_NET_WM_WINDOW_TYPE_NORMAL,
    ATOM_NET_WM_WINDOW_TYPE_DIALOG,
    ATOM_NET_WM_PID,
    ATOM_NET_FRAME_EXTENTS,
    ATOM_GTK_FRAME_EXTENTS,
    ATOM_NET_WM_OPAQUE_REGION,
    ATOM_NET_REQUEST_FRAME_EXTENTS,
    ATOM_NET_SUPPORTING_WM_CHECK,
    ATOM_NET_SUPPORTED,
    ATOM_WM_SELECTION, // WM_Sn of our screen: owned while a window manager runs
    ATOM_COUNT
};

struct Desktop {
    Display* display;
    int screen;
    Window root;
    Area primary; // in root coordinates
    Atom atoms[ATOM_COUNT];
    int randrEventBase; // -1 without XRandR
    bool randrMonitors;
    bool shape;
    bool shapeInput;
    bool composite;
    bool render;
    bool xwayland; // the X server of a Wayland compositor: it sees only its own windows
};

extern Desktop desktop;

inline Window WindowOf(HWND handle)
{
    return static_cast<Window>(reinterpret_cast<std::uintptr_t>(handle));
}

inline HWND HandleOf(Window window)
{
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window));
}

// Handles every queued event without waiting or a round trip, each handed once to what it
// concerns: by its type the extensions' events (DAMAGE, the stream's uploads), else by its
// window: the root (monitors, the damage watch's screen), our own windows (window.cpp, and as
// the copy's destination), or a target and its ancestors (drawing.cpp).
void DispatchEvents();

// window.cpp: events of our own windows; true for a window made by CreateWindowExA.
void HandleOwnWindowEvent(const XEvent& event);
bool IsOwnWindow(Window window);

// console.cpp: a key that came through the X server, handed out after the keys before it.
void QueueKey(int code);

// desktop.cpp: true while the X server also delivers keys (the space bar, while picking).
bool TakingKeys();
// desktop.cpp, for console.cpp's passes and stops: the space bar's grab is held only while the
// program picks in the foreground of its terminal. FollowForeground takes it or gives it back
// as that changes; ReleasePickKey gives it back before a stop; ResumePickKey, after one, drops
// the spaces that reached the X queue meanwhile and follows the foreground again.
void FollowForeground();
void ReleasePickKey();
void ResumePickKey();

// desktop.cpp: whether a space that arrives while the pick phase runs may pick. False drops the
// key: this desktop cannot see what is under the pointer, and DesktopNotice has said so, or the
// desktop's window chooser is open.
bool AcceptPickKey();

// extents.cpp: a frame-extents property (CARDINAL[4]: left, right, top, bottom) that any client
// may have written: false unless it is of that type and format, complete and no side negative.
bool ReadExtents(Window window, Atom property, long sides[4]);
// The bounds of _NET_WM_OPAQUE_REGION (CARDINAL[][4]: x, y, width, height, in the window's
// coordinates) within the window's first 32767 x 32767 pixels, of width 0 where it holds no
// rectangle: false where it is unset or malformed.
bool ReadOpaqueBounds(Window window, Atom property, Area* bounds);
// Whether sides that large leave some of a window of that size between them.
bool ExtentsLeaveRoom(const long sides[4], long width, long height);

// drawing.cpp: map, unmap, destroy and reparent events of a target and its ancestors, its
// resizes, its _GTK_FRAME_EXTENTS and its _NET_WM_OPAQUE_REGION: events of windows neither the
// root nor our own.
void HandleContextEvent(const XEvent& event);

// damage.cpp: whether a pass must send a copy at all (see there).
void OpenDamage();
// True for a DAMAGE event, which is its alone.
bool HandleDamageEvent(const XEvent& event);
// The root's events: windows that come, go or move on the screen, and the screen's changes.
void HandleRootEvent(const XEvent& event);
// Events of our own windows, which copies go into: exposed, moved, resized, mapped.
void HandleDestinationEvent(const XEvent& event);
// Whether a copy of *area (the target's coordinates) from the target into dest at (x, y) must
// be sent; *area may shrink to the part that changed. A true answer is followed by the copy,
// then by CopySent with its serial.
bool CopyNeeded(Area* area, Window dest, int x, int y);
void CopySent(Window dest, unsigned long serial);
// The target, or a window it lies in, was mapped, unmapped, moved, resized, reparented or
// destroyed.
void SourceChanged();

// The target handle of a chosen native window (screencast/). X ids never have the top three bits
// set, so no X window can stand for it.
inline HWND StreamWindow()
{
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0xFFFFFFFFU));
}

// stream_context.cpp. BitBlt from StreamWindow()'s drawing context into a window.
BOOL CopyFromStream(Window to, int depth, Visual* visual, int x, int y, int width, int height,
                    int x1, int y1);
// True for the X server's word that it has read an upload, so its memory may be written again.
bool HandleUploadEvent(const XEvent& event);
// Events of our own windows: the one copied into is painted again where it was exposed.
void HandleStreamEvent(const XEvent& event);

} // namespace peephole
