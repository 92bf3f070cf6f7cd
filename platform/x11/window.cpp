// Windows of our own: the predefined "STATIC" class as a top-level window placed and sized by
// its outer edges, frame included, as Windows does it, and the handling of their events.
#include "platform/platform.h"
#include "platform/x11/x11.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace peephole {

namespace {

constexpr int MAX_OWN_WINDOWS = 4;
// A window manager that has only just started may not answer the first request yet.
constexpr long FRAME_REQUEST_MS = 200;
constexpr long FRAME_RESEND_MS = 20;
constexpr long MAP_WAIT_MS = 1000;
// Fits in a row that the window manager does not carry out before the layer leaves the geometry
// to it: two are the most any window manager tried needed, and none may be fought for ever.
constexpr int MAX_UNSETTLED_FITS = 4;

// What a static control paints itself with (COLOR_3DFACE): each of red, green and blue.
constexpr unsigned short STATIC_FACE = 0xf0f0;

enum Side { LEFT, RIGHT, TOP, BOTTOM };

struct OwnWindow {
    Window window;
    long extents[4];   // _NET_FRAME_EXTENTS, when hasExtents
    long frame[4];     // what lies around the client at the last fit: extents, or else the border
    int x, y;          // outer top-left, root coordinates
    int width, height; // outer size
    int border;        // the client's own border, which a window manager may set
    int clientWidth, clientHeight; // asked at the last fit
    int unsettledFits;             // since the window manager last showed a fit
    bool askFrame; // a window manager runs that may answer _NET_REQUEST_FRAME_EXTENTS
    bool shown;
    // The outer geometry is still the layer's to keep: the user has not moved or resized it.
    bool fitting;
    // The window manager has shown the geometry of the last fit; from then on a change that no
    // new frame explains is the user's.
    bool settled;
    bool reparented; // ConfigureNotify then gives a place in the frame, not on the root
    bool hasExtents;
};

OwnWindow own[MAX_OWN_WINDOWS];
int ownCount = 0;

long NowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Takes the next event of this type for window, waiting until the deadline; other events stay
// queued for DispatchEvents.
bool WaitForEvent(Window window, int type, XEvent* event, long deadline)
{
    Display* display = desktop.display;
    for (;;) {
        if (XCheckTypedWindowEvent(display, window, type, event)) {
            return true;
        }
        long left = deadline - NowMs();
        if (left <= 0) {
            return false;
        }
        // Short polls: Xlib may already hold read events that poll cannot see.
        pollfd fd = {XConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(std::min(left, 5L)));
    }
}

bool ReadFrameExtents(Window window, long extents[4])
{
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(desktop.display, window, desktop.atoms[ATOM_NET_FRAME_EXTENTS], 0, 4, False,
                       XA_CARDINAL, &type, &format, &items, &after, &data);
    bool ok = type == XA_CARDINAL && format == 32 && items == 4;
    if (ok) {
        // Format 32 items come as longs whatever their size on the wire.
        std::memcpy(extents, data, 4 * sizeof(long));
    }
    if (data) {
        XFree(data);
    }
    return ok;
}

bool RequestFrameExtents(Window window, long extents[4])
{
    XEvent request = {};
    request.xclient.type = ClientMessage;
    request.xclient.window = window;
    request.xclient.message_type = desktop.atoms[ATOM_NET_REQUEST_FRAME_EXTENTS];
    request.xclient.format = 32;
    long deadline = NowMs() + FRAME_REQUEST_MS;
    long resend = 0;
    for (;;) {
        long now = NowMs();
        if (now >= deadline) {
            return false;
        }
        if (now >= resend) {
            XSendEvent(desktop.display, desktop.root, False,
                       SubstructureNotifyMask | SubstructureRedirectMask, &request);
            XFlush(desktop.display);
            resend = now + FRAME_RESEND_MS;
        }
        XEvent event;
        if (WaitForEvent(window, PropertyNotify, &event, std::min(resend, deadline)) &&
            event.xproperty.atom == desktop.atoms[ATOM_NET_FRAME_EXTENTS] &&
            ReadFrameExtents(window, extents)) {
            return true;
        }
    }
}

// Sizes the client so that client and frame together fill the outer size. NorthWest gravity
// keeps the frame's top-left corner where it was asked for, and a move puts it there.
void FitToFrame(OwnWindow* w, const long frame[4], bool move)
{
    std::memcpy(w->frame, frame, sizeof w->frame);
    long width = std::max(1L, w->width - frame[LEFT] - frame[RIGHT]);
    long height = std::max(1L, w->height - frame[TOP] - frame[BOTTOM]);
    w->clientWidth = static_cast<int>(width);
    w->clientHeight = static_cast<int>(height);
    w->settled = false;
    XSizeHints hints = {};
    hints.flags = USPosition | USSize | PWinGravity;
    hints.x = w->x;
    hints.y = w->y;
    hints.width = w->clientWidth;
    hints.height = w->clientHeight;
    hints.win_gravity = NorthWestGravity;
    XSetWMNormalHints(desktop.display, w->window, &hints);
    if (move) {
        XMoveResizeWindow(desktop.display, w->window, w->x, w->y, static_cast<unsigned int>(width),
                          static_cast<unsigned int>(height));
    } else {
        XResizeWindow(desktop.display, w->window, static_cast<unsigned int>(width),
                      static_cast<unsigned int>(height));
    }
}

// What lies around the client: the window manager's frame where it says so, else the border
// it may have given the client itself (window managers that do not reparent).
void CurrentFrame(const OwnWindow* w, long frame[4])
{
    if (w->hasExtents) {
        std::memcpy(frame, w->extents, sizeof w->extents);
    } else {
        std::fill(frame, frame + 4, static_cast<long>(w->border));
    }
}

// Whether the window is now where frame and client together make the asked outer geometry;
// *placed tells the top-left alone, *sized the size alone. Without extents the frame is the
// client's border as it is now.
bool AtFit(OwnWindow* w, long frame[4], bool* placed, bool* sized = nullptr)
{
    CurrentFrame(w, frame);
    Display* display = desktop.display;
    Window root, child;
    int x, y;
    unsigned int width, height, border, depth;
    if (!XGetGeometry(display, w->window, &root, &x, &y, &width, &height, &border, &depth) ||
        !XTranslateCoordinates(display, w->window, desktop.root, 0, 0, &x, &y, &child)) {
        *placed = true; // gone: nothing to fit
        if (sized) {
            *sized = true;
        }
        return true;
    }
    w->border = static_cast<int>(border);
    CurrentFrame(w, frame);
    *placed = x - frame[LEFT] == w->x && y - frame[TOP] == w->y;
    bool sizeRight = static_cast<long>(width) == w->width - frame[LEFT] - frame[RIGHT] &&
                     static_cast<long>(height) == w->height - frame[TOP] - frame[BOTTOM];
    if (sized) {
        *sized = sizeRight;
    }
    return *placed && sizeRight;
}

// Fits the client again where the frame around it, or the window manager's placement, has made
// the outer geometry differ from the one asked for. Runs on map and when the frame changes,
// never per pass.
void Refit(OwnWindow* w)
{
    long frame[4];
    bool placed = false;
    bool sized = false;
    // A Wayland compositor places XWayland's windows itself, and sway centres a floating one
    // anew at each configure request from it, undoing the user's rule for its place: there the
    // place that the compositor gave is kept.
    if (AtFit(w, frame, &placed, &sized) || (desktop.xwayland && sized)) {
        std::memcpy(w->frame, frame, sizeof w->frame);
        w->clientWidth = static_cast<int>(w->width - frame[LEFT] - frame[RIGHT]);
        w->clientHeight = static_cast<int>(w->height - frame[TOP] - frame[BOTTOM]);
        w->settled = true;
        w->unsettledFits = 0;
        return;
    }
    if (w->unsettledFits == MAX_UNSETTLED_FITS) {
        w->fitting = false;
        return;
    }
    w->unsettledFits++;
    FitToFrame(w, frame, !placed);
}

void Show(OwnWindow* w)
{
    Display* display = desktop.display;
    XMapWindow(display, w->window);
    XFlush(display);
    // Windows shows the window before ShowWindow returns; here the window manager maps it.
    XEvent event;
    WaitForEvent(w->window, MapNotify, &event, NowMs() + MAP_WAIT_MS);
    w->shown = true;
    // The fallback where the request went unanswered, and the check where it was answered; the
    // window manager may also have placed it elsewhere, or set extents that come later, which
    // HandleOwnWindowEvent follows.
    w->hasExtents = ReadFrameExtents(w->window, w->extents);
    if (w->fitting) {
        Refit(w);
    }
    XFlush(display);
}

void SetProperty(Window window, Atom property, Atom type, int format, const void* data, int count)
{
    XChangeProperty(desktop.display, window, property, type, format, PropModeReplace,
                    static_cast<const unsigned char*>(data), count);
}

// The items of a format 32 property of the root, of the given type; false without it.
bool ReadRootList(Atom property, Atom type, unsigned long** items, unsigned long* count)
{
    Atom actual = None;
    int format = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(desktop.display, desktop.root, property, 0, 4096, False, type, &actual,
                       &format, count, &after, &data);
    if (actual != type || format != 32 || *count == 0) {
        if (data) {
            XFree(data);
        }
        return false;
    }
    // Format 32 items come as longs whatever their size on the wire.
    *items = reinterpret_cast<unsigned long*>(data);
    return true;
}

// Whether to ask for the frame before mapping. A window manager that owns WM_Sn is asked, as
// ever. Some own no such selection but announce themselves the EWMH way: the root names a window
// of theirs that names itself (a stale name from one that died names no window). They are asked
// only where they list the request as supported: the others never answer, and the wait for
// them would only delay the mirror, whose frame is followed once it is mapped anyway.
bool MayAnswerFrameRequest()
{
    Display* display = desktop.display;
    if (XGetSelectionOwner(display, desktop.atoms[ATOM_WM_SELECTION]) != None) {
        return true;
    }
    unsigned long* items = nullptr;
    unsigned long count = 0;
    if (!ReadRootList(desktop.atoms[ATOM_NET_SUPPORTING_WM_CHECK], XA_WINDOW, &items, &count)) {
        return false;
    }
    Window check = items[0];
    XFree(items);
    Atom type = None;
    int format = 0;
    unsigned long named = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, check, desktop.atoms[ATOM_NET_SUPPORTING_WM_CHECK], 0, 1, False,
                       XA_WINDOW, &type, &format, &named, &after, &data);
    bool live = type == XA_WINDOW && format == 32 && named == 1 &&
                *reinterpret_cast<unsigned long*>(data) == check;
    if (data) {
        XFree(data);
    }
    if (!live || !ReadRootList(desktop.atoms[ATOM_NET_SUPPORTED], XA_ATOM, &items, &count)) {
        return false;
    }
    bool listed = std::find(items, items + count, desktop.atoms[ATOM_NET_REQUEST_FRAME_EXTENTS]) !=
                  items + count;
    XFree(items);
    return listed;
}

OwnWindow* Find(Window window)
{
    for (int i = 0; i < ownCount; i++) {
        if (own[i].window == window) {
            return &own[i];
        }
    }
    return nullptr;
}

} // namespace

bool IsOwnWindow(Window window)
{
    return Find(window) != nullptr;
}

HWND CreateWindowExA(DWORD dwExStyle, const char* lpClassName, const char* lpWindowName,
                     DWORD dwStyle, int X, int Y, int nWidth, int nHeight, HWND hWndParent, HMENU,
                     HINSTANCE, void*)
{
    // Only the predefined static control, and only as a top-level window. Class names compare
    // without regard to case, as on Windows.
    if (!lpClassName || strcasecmp(lpClassName, "STATIC") != 0 || hWndParent ||
        ownCount == MAX_OWN_WINDOWS) {
        return nullptr;
    }
    Display* display = desktop.display;
    OwnWindow* w = &own[ownCount];
    *w = {};
    w->x = desktop.primary.x + X;
    w->y = desktop.primary.y + Y;
    w->width = std::max(1, nWidth);
    w->height = std::max(1, nHeight);
    w->askFrame = MayAnswerFrameRequest();
    w->fitting = true;

    Colormap colormap = XDefaultColormap(display, desktop.screen);
    XColor face = {};
    face.red = face.green = face.blue = STATIC_FACE;
    XSetWindowAttributes attrs = {};
    // The server paints exposed parts with it at once: the static control's repaint.
    attrs.background_pixel =
        XAllocColor(display, colormap, &face) ? face.pixel : XWhitePixel(display, desktop.screen);
    // Exposures: what the server painted over with the background needs a copy again.
    attrs.event_mask = StructureNotifyMask | PropertyChangeMask | ExposureMask;
    w->window =
        XCreateWindow(display, desktop.root, w->x, w->y, static_cast<unsigned int>(w->width),
                      static_cast<unsigned int>(w->height), 0, CopyFromParent, InputOutput, nullptr,
                      CWBackPixel | CWEventMask, &attrs);
    if (w->window == None) {
        return nullptr;
    }
    ownCount++;

    const char* title = lpWindowName ? lpWindowName : "";
    int length = static_cast<int>(std::strlen(title));
    SetProperty(w->window, XA_WM_NAME, XA_STRING, 8, title, length);
    SetProperty(w->window, XA_WM_ICON_NAME, XA_STRING, 8, title, length);
    SetProperty(w->window, desktop.atoms[ATOM_NET_WM_NAME], desktop.atoms[ATOM_UTF8_STRING], 8,
                title, length);
    char resName[] = "peephole";
    char resClass[] = "Peephole";
    XClassHint classHint = {resName, resClass};
    XSetClassHint(display, w->window, &classHint);
    // Input false: the mirror never takes the keyboard from the terminal, where q is typed.
    XWMHints wmHints = {};
    wmHints.flags = InputHint | StateHint;
    wmHints.input = False;
    wmHints.initial_state = NormalState;
    XSetWMHints(display, w->window, &wmHints);
    // Without it a close through the frame would make the window manager kill our connection.
    XSetWMProtocols(display, w->window, &desktop.atoms[ATOM_WM_DELETE_WINDOW], 1);
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) {
        SetProperty(w->window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, host,
                    static_cast<int>(std::strlen(host)));
        long pid = getpid();
        SetProperty(w->window, desktop.atoms[ATOM_NET_WM_PID], XA_CARDINAL, 32, &pid, 1);
    }
    Atom types[] = {desktop.atoms[ATOM_NET_WM_WINDOW_TYPE_DIALOG],
                    desktop.atoms[ATOM_NET_WM_WINDOW_TYPE_NORMAL]};
    // Transient for the root (for the desktop as a whole) and a dialog first: tiling window
    // managers float it at its place and size instead of tiling it among the user's windows
    // (i3, bspwm and xmonad by the first, sway only by the second), the others treat it as any
    // window (placement, above, a taskbar entry), and the user can still resize it. A fixed
    // size would float it too, but take the resizing away.
    XSetTransientForHint(display, w->window, desktop.root);
    SetProperty(w->window, desktop.atoms[ATOM_NET_WM_WINDOW_TYPE], XA_ATOM, 32, types, 2);
    if (dwExStyle & WS_EX_TOPMOST) {
        // Read by the window manager when it takes the window on; later it needs a message.
        Atom above = desktop.atoms[ATOM_NET_WM_STATE_ABOVE];
        SetProperty(w->window, desktop.atoms[ATOM_NET_WM_STATE], XA_ATOM, 32, &above, 1);
    }

    long frame[4] = {0, 0, 0, 0};
    if (w->askFrame) {
        RequestFrameExtents(w->window, frame);
    }
    FitToFrame(w, frame, false);

    if (dwStyle & WS_VISIBLE) {
        Show(w);
    }
    return HandleOf(w->window);
}

BOOL ShowWindow(HWND hWnd, int nCmdShow)
{
    OwnWindow* w = Find(WindowOf(hWnd));
    if (!w) {
        return FALSE;
    }
    BOOL wasVisible = w->shown ? TRUE : FALSE;
    if (nCmdShow == 0) { // SW_HIDE
        XWithdrawWindow(desktop.display, w->window, desktop.screen);
        XFlush(desktop.display);
        w->shown = false;
    } else if (!w->shown) {
        Show(w);
    }
    return wasVisible;
}

BOOL UpdateWindow(HWND)
{
    // Exposed parts were painted by the server already; what is left is the queue.
    DispatchEvents();
    XFlush(desktop.display);
    return TRUE;
}

namespace {

void FrameExtentsChanged(OwnWindow* w)
{
    if (!w->fitting) {
        return; // the geometry is the user's now: no reason to read them
    }
    long extents[4];
    bool has = ReadFrameExtents(w->window, extents);
    if (has == w->hasExtents && (!has || std::equal(extents, extents + 4, w->extents))) {
        return;
    }
    w->hasExtents = has;
    std::memcpy(w->extents, extents, sizeof extents);
    if (w->shown) {
        Refit(w);
    }
}

// Tells the ConfigureNotify that answers the layer's own fit from a move or resize by the user.
void Configured(OwnWindow* w, const XConfigureEvent& event)
{
    if (event.border_width != w->border) {
        w->border = event.border_width;
        if (w->fitting && w->shown && !w->hasExtents) {
            Refit(w);
        }
        return;
    }
    if (!w->fitting || !w->shown) {
        return;
    }
    // A window manager tells a framed client where it is on the root by a synthetic event; a
    // real one then gives the place inside the frame, which says nothing of the outer one.
    bool onRoot = event.send_event || !w->reparented;
    bool sized = event.width == w->clientWidth && event.height == w->clientHeight;
    bool placed = !onRoot || (event.x + event.border_width - w->frame[LEFT] == w->x &&
                              event.y + event.border_width - w->frame[TOP] == w->y);
    if (!w->settled) {
        w->settled = sized && placed;
        if (w->settled) {
            w->unsettledFits = 0;
        }
        return;
    }
    if (sized && placed) {
        return;
    }
    // Before taking this for the user's doing: the event may be older than the fit that
    // settled, and a new frame moves the client inside it before its extents may have come.
    long frame[4];
    w->hasExtents = ReadFrameExtents(w->window, w->extents);
    bool cornerAt = false;
    bool at = AtFit(w, frame, &cornerAt);
    if (!std::equal(frame, frame + 4, w->frame)) {
        Refit(w);
    } else if (!at) {
        w->fitting = false;
    }
}

} // namespace

void HandleOwnWindowEvent(const XEvent& event)
{
    OwnWindow* w = Find(event.xany.window);
    if (!w) {
        return;
    }
    switch (event.type) {
    case PropertyNotify:
        if (event.xproperty.atom == desktop.atoms[ATOM_NET_FRAME_EXTENTS]) {
            FrameExtentsChanged(w);
        }
        break;
    case ConfigureNotify:
        Configured(w, event.xconfigure);
        break;
    case ReparentNotify:
        w->reparented = event.xreparent.parent != desktop.root;
        break;
    case ClientMessage:
        if (event.xclient.message_type == desktop.atoms[ATOM_WM_PROTOCOLS] &&
            static_cast<Atom>(event.xclient.data.l[0]) == desktop.atoms[ATOM_WM_DELETE_WINDOW]) {
            // Closed through its frame: it goes away, and copies into it do nothing until q.
            XWithdrawWindow(desktop.display, w->window, desktop.screen);
            w->shown = false;
        }
        break;
    default:
        break;
    }
}

} // namespace peephole
