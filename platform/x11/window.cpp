// Windows of our own: the predefined "STATIC" class as a top-level window placed and sized by
// its outer edges, frame included, as Windows does it, and the handling of their events.
#include "platform/platform.h"
#include "platform/x11/x11.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <list>

namespace peephole {

namespace {

// A window manager that has only just started may not answer the first request yet.
constexpr long FRAME_REQUEST_MS = 200;
constexpr long FRAME_RESEND_MS = 20;
constexpr long MAP_WAIT_MS = 1000;
// Fits to one frame in a row that the window manager does not carry out before the layer leaves
// the geometry to it: two are the most any window manager tried needed, and none may be fought
// for ever.
constexpr int MAX_UNSETTLED_FITS = 4;
// How long a window manager may take to answer a fit, where fits came faster than it answered
// them (a client that rewrites our extents fast). Then the answer to an earlier fit of the same
// size may pass for the last one's, and the answers that follow it for the user's doing.
constexpr long FIT_ANSWER_MS = 1000;
// Extents written this many times in one spell (no pause as long as EXTENTS_STILL_MS) are a storm
// from another client, and while it lasts late answers to earlier fits look like the user's
// doing: a fitting that ended in such a spell follows the extents again once they stand still.
// A window manager writes them a few times at most as it takes a window on or changes its frame.
constexpr int STORM_WRITES = 32;
constexpr long EXTENTS_STILL_MS = 1000;

// What a static control paints itself with (COLOR_3DFACE): each of red, green and blue.
constexpr unsigned short STATIC_FACE = 0xf0f0;

struct OwnWindow {
    Window window;
    long extents[4];   // _NET_FRAME_EXTENTS, when hasExtents
    long frame[4];     // what lies around the client at the last fit: extents, or else the border
    int x, y;          // outer top-left, root coordinates
    int width, height; // outer size
    int border;        // the client's own border, which a window manager may set
    int clientWidth, clientHeight; // asked at the last fit
    int unsettledFits;             // to the same frame, since the window manager last showed one
    int fitsAsked;                 // since the window manager last showed one
    std::int64_t fitMs;            // when the last fit was asked for
    std::int64_t extentsMs;        // when _NET_FRAME_EXTENTS was last written
    int extentsWrites;             // in this spell
    bool askFrame; // a window manager runs that may answer _NET_REQUEST_FRAME_EXTENTS
    bool shown;
    // The outer geometry is still the layer's to keep: the user has not moved or resized it.
    bool fitting;
    // The window manager has shown the geometry of the last fit; from then on a change that no
    // new frame explains is the user's.
    bool settled;
    // Fits were asked faster than the window manager showed them: for FIT_ANSWER_MS after the
    // last one a change may still be an answer to one of them.
    bool answersDue;
    // The fitting ended in a spell of extents writes: it resumes once they stand still, if they
    // were a storm.
    bool resumeFit;
    bool reparented; // ConfigureNotify then gives a place in the frame, not on the root
    // The window manager puts the client where a fit asks, not the frame around it (herbstluftwm
    // for a floating window, whatever the gravity): a fit then asks for the client's place.
    bool placesClient;
    bool hasExtents;
};

// The mirror, as a rule; a list, so that a record stays where it is.
std::list<OwnWindow> ownWindows;
int resumesDue = 0; // own windows with resumeFit set

// Milliseconds of a monotonic clock, in 64 bits: a long of 32 would wrap after 24.8 days.
std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The mirror window's creation is checked at once: the server may refuse it (BadAlloc), and
// Xlib hands out its id all the same. Other errors that come in the same wait go on to the
// handler that was there.
unsigned long createSerial;
int createError;
XErrorHandler createBefore;

int NoteCreateError(Display* display, XErrorEvent* event)
{
    if (event->serial == createSerial) {
        createError = event->error_code;
        return 0;
    }
    return createBefore ? createBefore(display, event) : 0;
}

// Takes the next event of this type for window, waiting until the deadline; other events stay
// queued for DispatchEvents.
bool WaitForEvent(Window window, int type, XEvent* event, std::int64_t deadline)
{
    Display* display = desktop.display;
    for (;;) {
        if (XCheckTypedWindowEvent(display, window, type, event)) {
            return true;
        }
        std::int64_t left = deadline - NowMs();
        if (left <= 0) {
            return false;
        }
        // Short polls: Xlib may already hold read events that poll cannot see.
        pollfd fd = {XConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left, 5)));
    }
}

// _NET_FRAME_EXTENTS as far as they can describe a frame around the outer size asked for. Any
// client may set them on our window: sides that leave no client area count as none too.
bool ReadFrameExtents(const OwnWindow* w, long extents[4])
{
    long sides[4];
    if (!ReadExtents(w->window, desktop.atoms[ATOM_NET_FRAME_EXTENTS], sides) ||
        !ExtentsLeaveRoom(sides, w->width, w->height)) {
        return false;
    }
    std::memcpy(extents, sides, sizeof sides);
    return true;
}

bool RequestFrameExtents(const OwnWindow* w, long extents[4])
{
    Window window = w->window;
    XEvent request = {};
    request.xclient.type = ClientMessage;
    request.xclient.window = window;
    request.xclient.message_type = desktop.atoms[ATOM_NET_REQUEST_FRAME_EXTENTS];
    request.xclient.format = 32;
    std::int64_t deadline = NowMs() + FRAME_REQUEST_MS;
    std::int64_t resend = 0;
    for (;;) {
        std::int64_t now = NowMs();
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
            ReadFrameExtents(w, extents)) {
            return true;
        }
    }
}

// The window manager has shown the last fit. One fit since the last time makes its answer
// plain; after several, this may be the answer to an earlier one, and a settling with no fit
// since keeps that doubt.
void Settle(OwnWindow* w)
{
    w->answersDue = w->fitsAsked > 1 || (w->fitsAsked == 0 && w->answersDue);
    w->fitsAsked = 0;
    w->unsettledFits = 0;
    w->settled = true;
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
    w->fitsAsked++;
    w->fitMs = NowMs();
    int x = w->x;
    int y = w->y;
    if (w->placesClient) {
        x += static_cast<int>(frame[LEFT]);
        y += static_cast<int>(frame[TOP]);
    }
    XSizeHints hints = {};
    hints.flags = USPosition | USSize | PWinGravity;
    hints.x = x;
    hints.y = y;
    hints.width = w->clientWidth;
    hints.height = w->clientHeight;
    hints.win_gravity = NorthWestGravity;
    XSetWMNormalHints(desktop.display, w->window, &hints);
    if (move) {
        XMoveResizeWindow(desktop.display, w->window, x, y, static_cast<unsigned int>(width),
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

// The geometry is left to the window manager and the user from now on, unless this came in a
// storm of extents, whose late answers to fits are no one's doing: ResumeFits decides once the
// spell is over, by how many writes it had.
void StopFitting(OwnWindow* w)
{
    w->fitting = false;
    w->resumeFit = NowMs() - w->extentsMs < EXTENTS_STILL_MS;
    resumesDue += w->resumeFit ? 1 : 0;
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
        Settle(w);
        return;
    }
    // The bound is on fits to one frame: a new frame is a new fit to carry out, however many
    // came before it.
    if (!std::equal(frame, frame + 4, w->frame)) {
        w->unsettledFits = 0;
    }
    if (w->unsettledFits == MAX_UNSETTLED_FITS) {
        StopFitting(w);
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
    w->hasExtents = ReadFrameExtents(w, w->extents);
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
    for (OwnWindow& w : ownWindows) {
        if (w.window == window) {
            return &w;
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
    if (!lpClassName || strcasecmp(lpClassName, "STATIC") != 0 || hWndParent) {
        return nullptr;
    }
    Display* display = desktop.display;
    // Our own once the server has made it.
    OwnWindow made = {};
    OwnWindow* w = &made;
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
    createError = Success;
    createSerial = NextRequest(display);
    createBefore = XSetErrorHandler(NoteCreateError);
    w->window =
        XCreateWindow(display, desktop.root, w->x, w->y, static_cast<unsigned int>(w->width),
                      static_cast<unsigned int>(w->height), 0, CopyFromParent, InputOutput, nullptr,
                      CWBackPixel | CWEventMask, &attrs);
    XSync(display, False);
    XSetErrorHandler(createBefore);
    if (createError != Success) {
        return nullptr;
    }
    ownWindows.push_back(made);
    w = &ownWindows.back();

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
        RequestFrameExtents(w, frame);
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

namespace {

void FrameExtentsChanged(OwnWindow* w)
{
    std::int64_t now = NowMs();
    if (now - w->extentsMs >= EXTENTS_STILL_MS) {
        w->extentsWrites = 0;
    }
    w->extentsWrites++;
    w->extentsMs = now;
    if (!w->fitting) {
        return; // the user's geometry now, or a spell to wait out: no reason to read them
    }
    long extents[4] = {};
    bool has = ReadFrameExtents(w, extents);
    if (has == w->hasExtents && (!has || std::equal(extents, extents + 4, w->extents))) {
        return;
    }
    w->hasExtents = has;
    std::memcpy(w->extents, extents, sizeof extents);
    if (w->shown) {
        Refit(w);
    }
}

// Fitting that ended in a spell of extents writes, once they stand still: taken up again where
// the spell was a storm, else left ended.
void ResumeFits()
{
    std::int64_t now = NowMs();
    for (OwnWindow& each : ownWindows) {
        OwnWindow* w = &each;
        if (!w->resumeFit || now - w->extentsMs < EXTENTS_STILL_MS) {
            continue;
        }
        w->resumeFit = false;
        resumesDue--;
        if (w->extentsWrites < STORM_WRITES) {
            continue;
        }
        w->fitting = true;
        w->fitsAsked = 0;
        w->unsettledFits = 0;
        w->answersDue = false;
        w->hasExtents = ReadFrameExtents(w, w->extents);
        if (w->shown) {
            Refit(w);
        }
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
    if (event.send_event && w->reparented && sized && !placed && !w->placesClient &&
        event.x == w->x && event.y == w->y) {
        // The client in its frame, yet where the fit asked for the frame: from now on the fit
        // asks for the client's place inside the frame.
        w->placesClient = true;
        Refit(w);
        return;
    }
    if (!w->settled) {
        if (sized && placed) {
            Settle(w);
        }
        return;
    }
    if (sized && placed) {
        return;
    }
    // Before taking this for the user's doing: the event may be older than the fit that
    // settled, and a new frame moves the client inside it before its extents may have come.
    long frame[4];
    w->hasExtents = ReadFrameExtents(w, w->extents);
    bool cornerAt = false;
    bool at = AtFit(w, frame, &cornerAt);
    if (!std::equal(frame, frame + 4, w->frame)) {
        Refit(w);
    } else if (!at && w->answersDue && NowMs() - w->fitMs < FIT_ANSWER_MS) {
        w->settled = false; // the answer to the last fit is still to come
    } else if (!at) {
        StopFitting(w);
    }
}

} // namespace

BOOL UpdateWindow(HWND)
{
    // Exposed parts were painted by the server already; what is left is the queue.
    DispatchEvents();
    if (resumesDue > 0) {
        ResumeFits(); // the clock is read only while a storm's end is awaited
    }
    XFlush(desktop.display);
    return TRUE;
}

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
