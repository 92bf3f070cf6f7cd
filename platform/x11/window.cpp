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

// What a static control paints itself with (COLOR_3DFACE): each of red, green and blue.
constexpr unsigned short STATIC_FACE = 0xf0f0;

enum Side { LEFT, RIGHT, TOP, BOTTOM };

struct OwnWindow {
    Window window;
    bool managed; // a window manager frames it
    bool shown;
    int x, y;          // outer top-left, root coordinates
    int width, height; // outer size
    long frame[4];     // extents used for the client size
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
// keeps the frame's top-left corner where it was asked for.
void FitToFrame(OwnWindow* w, const long frame[4])
{
    std::memcpy(w->frame, frame, sizeof w->frame);
    long width = std::max(1L, w->width - frame[LEFT] - frame[RIGHT]);
    long height = std::max(1L, w->height - frame[TOP] - frame[BOTTOM]);
    XSizeHints hints = {};
    hints.flags = USPosition | USSize | PWinGravity;
    hints.x = w->x;
    hints.y = w->y;
    hints.width = static_cast<int>(width);
    hints.height = static_cast<int>(height);
    hints.win_gravity = NorthWestGravity;
    XSetWMNormalHints(desktop.display, w->window, &hints);
    XResizeWindow(desktop.display, w->window, static_cast<unsigned int>(width),
                  static_cast<unsigned int>(height));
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
    // The fallback where the request went unanswered, and the check where it was answered.
    long frame[4];
    if (w->managed && ReadFrameExtents(w->window, frame) &&
        !std::equal(frame, frame + 4, w->frame)) {
        FitToFrame(w, frame);
    }
    XFlush(display);
}

void SetProperty(Window window, Atom property, Atom type, int format, const void* data, int count)
{
    XChangeProperty(desktop.display, window, property, type, format, PropModeReplace,
                    static_cast<const unsigned char*>(data), count);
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
    w->managed = XGetSelectionOwner(display, desktop.atoms[ATOM_WM_SELECTION]) != None;

    Colormap colormap = XDefaultColormap(display, desktop.screen);
    XColor face = {};
    face.red = face.green = face.blue = STATIC_FACE;
    XSetWindowAttributes attrs = {};
    // The server paints exposed parts with it at once: the static control's repaint.
    attrs.background_pixel =
        XAllocColor(display, colormap, &face) ? face.pixel : XWhitePixel(display, desktop.screen);
    attrs.event_mask = StructureNotifyMask | PropertyChangeMask;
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
    Atom type = desktop.atoms[ATOM_NET_WM_WINDOW_TYPE_NORMAL];
    SetProperty(w->window, desktop.atoms[ATOM_NET_WM_WINDOW_TYPE], XA_ATOM, 32, &type, 1);
    if (dwExStyle & WS_EX_TOPMOST) {
        // Read by the window manager when it takes the window on; later it needs a message.
        Atom above = desktop.atoms[ATOM_NET_WM_STATE_ABOVE];
        SetProperty(w->window, desktop.atoms[ATOM_NET_WM_STATE], XA_ATOM, 32, &above, 1);
    }

    long frame[4] = {0, 0, 0, 0};
    if (w->managed) {
        RequestFrameExtents(w->window, frame);
    }
    FitToFrame(w, frame);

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

void HandleOwnWindowEvent(const XEvent& event)
{
    if (event.type != ClientMessage ||
        event.xclient.message_type != desktop.atoms[ATOM_WM_PROTOCOLS] ||
        static_cast<Atom>(event.xclient.data.l[0]) != desktop.atoms[ATOM_WM_DELETE_WINDOW]) {
        return;
    }
    OwnWindow* w = Find(event.xclient.window);
    if (w) {
        // Closed through its frame: it goes away, and copies into it do nothing until q.
        XWithdrawWindow(desktop.display, w->window, desktop.screen);
        w->shown = false;
    }
}

} // namespace peephole
