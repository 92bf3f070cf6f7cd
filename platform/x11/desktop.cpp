// The desktop side of the Linux backend over Xlib: the connection, the primary monitor from
// XRandR, the pointer, and the window under a point. Windows are in window.cpp, drawing
// contexts and copies in drawing.cpp. HWND is the window's XID; screen coordinates have their
// origin at the primary monitor's top-left, as on Windows.
#include "platform/platform.h"
#include "platform/screencast/screencast.h"
#include "platform/x11/connect.h"
#include "platform/x11/console.h"
#include "platform/x11/x11.h"

#include <X11/Xatom.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace peephole {

Desktop desktop = {};

namespace {

char causeText[256];
bool picking = false; // from OpenDesktop until the pick: the phase that the space bar ends
KeyCode spaceKey = 0; // grabbed on the root while picking; 0 when the keymap has no space
unsigned int numLockMask = 0;
bool keyWanted = false;    // the grab asked for: picking in the foreground
bool keyGrabbed = false;   // and granted; spaces from the X server count only then
bool droppingKeys = false; // spaces that came while the program was stopped are not for it

// The extensions whose requests we make, for naming a refused one: their major opcodes, read
// at the start, and the errors of the objects that the server frees with a vanished window.
struct Extension {
    const char* name;
    int major;
    int errorBase;
};
Extension extensions[] = {{"Composite", 0, 0}, {"RENDER", 0, 0}, {"DAMAGE", 0, 0}, {"XFIXES", 0, 0},
                          {"SHAPE", 0, 0},     {"RANDR", 0, 0},  {"MIT-SHM", 0, 0}};
enum { EXT_COMPOSITE, EXT_RENDER, EXT_DAMAGE };
constexpr int RENDER_BAD_PICTURE = 1; // among RENDER's errors
constexpr int DAMAGE_BAD_DAMAGE = 0;

// Requests already reported: each is named once, however often it fails.
constexpr int MAX_REPORTED = 16;
struct Reported {
    unsigned char major, minor;
};
Reported reported[MAX_REPORTED];
int reportedCount = 0;

void ReadExtensionCodes()
{
    for (Extension& e : extensions) {
        int event = 0;
        if (!XQueryExtension(desktop.display, e.name, &e.major, &event, &e.errorBase)) {
            e.major = 0;
        }
    }
}

bool ExtensionError(int extension, int error, const XErrorEvent& event)
{
    const Extension& e = extensions[extension];
    return e.major && event.error_code == e.errorBase + error;
}

// Another program's window can vanish between any two requests, and nothing can check for that
// beforehand: a target, one of its ancestors, or a window looked at while picking. Such errors
// change nothing for the run. So do the errors of what the server frees along with such a
// window (a picture of it, a damage watch on it); and a refused grab of the space bar is the
// grab's own to tell.
bool VanishedWindowError(const XErrorEvent& event)
{
    if (event.error_code == BadWindow || event.error_code == BadDrawable) {
        return !IsOwnWindow(event.resourceid);
    }
    return ExtensionError(EXT_RENDER, RENDER_BAD_PICTURE, event) ||
           ExtensionError(EXT_DAMAGE, DAMAGE_BAD_DAMAGE, event) || event.request_code == X_GrabKey;
}

// Everything else is a request of ours that the server refused (a redirect it had no memory
// for, a copy between formats that do not match): what it was for will be missing, and the
// user is told which, once. The handler may make no request itself.
int OnXError(Display* display, XErrorEvent* event)
{
    if (VanishedWindowError(*event)) {
        return 0;
    }
    for (int i = 0; i < reportedCount; i++) {
        if (reported[i].major == event->request_code && reported[i].minor == event->minor_code) {
            return 0;
        }
    }
    if (reportedCount < MAX_REPORTED) {
        reported[reportedCount++] = {event->request_code, event->minor_code};
    }
    char number[64];
    char request[128];
    const char* extension = nullptr;
    for (const Extension& e : extensions) {
        if (e.major && e.major == event->request_code) {
            extension = e.name;
        }
    }
    if (extension) {
        std::snprintf(number, sizeof number, "%s.%d", extension, event->minor_code);
        char fallback[96];
        std::snprintf(fallback, sizeof fallback, "%s request %d", extension, event->minor_code);
        XGetErrorDatabaseText(display, "XRequest", number, fallback, request, sizeof request);
    } else {
        std::snprintf(number, sizeof number, "%d", event->request_code);
        char fallback[32];
        std::snprintf(fallback, sizeof fallback, "request %d", event->request_code);
        XGetErrorDatabaseText(display, "XRequest", number, fallback, request, sizeof request);
    }
    char error[128];
    XGetErrorText(display, event->error_code, error, sizeof error);
    char text[400];
    std::snprintf(text, sizeof text,
                  "the X server refused a request of ours (%s: %s); what it was for will be "
                  "missing",
                  request, error);
    DesktopNotice(text);
    return 0;
}

int ConnectionLost(Display* display)
{
    // Xlib's own handler would exit without restoring the terminal; DesktopLost does both.
    std::snprintf(causeText, sizeof causeText, "lost the connection to X display \"%s\"",
                  XDisplayString(display));
    DesktopLost(causeText);
}

void RefreshPrimary()
{
    Display* display = desktop.display;
    Window root;
    int x, y;
    unsigned int width, height, border, depth;
    XGetGeometry(display, desktop.root, &root, &x, &y, &width, &height, &border, &depth);
    desktop.primary = {0, 0, static_cast<int>(width), static_cast<int>(height)};
    if (!desktop.randrMonitors) {
        return;
    }
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, desktop.root, True, &count);
    if (!monitors) {
        return;
    }
    // Plain Xvfb flags no monitor as primary: then the one at the root's origin stands in.
    const XRRMonitorInfo* chosen = nullptr;
    for (int i = 0; i < count && !chosen; i++) {
        if (monitors[i].primary) {
            chosen = &monitors[i];
        }
    }
    for (int i = 0; i < count && !chosen; i++) {
        const XRRMonitorInfo& m = monitors[i];
        if (m.x <= 0 && 0 < m.x + m.width && m.y <= 0 && 0 < m.y + m.height) {
            chosen = &m;
        }
    }
    if (chosen) {
        desktop.primary = {chosen->x, chosen->y, chosen->width, chosen->height};
    }
    XRRFreeMonitors(monitors);
}

bool InShape(Window window, int kind, int x, int y)
{
    int count = 0;
    int ordering = 0;
    XRectangle* rects = XShapeGetRectangles(desktop.display, window, kind, &count, &ordering);
    bool inside = false;
    for (int i = 0; i < count && !inside; i++) {
        inside = rects[i].x <= x && x < rects[i].x + rects[i].width && rects[i].y <= y &&
                 y < rects[i].y + rects[i].height;
    }
    if (rects) {
        XFree(rects);
    }
    return inside;
}

// The top-most viewable InputOutput child of parent that holds (*x, *y), a point in parent's
// coordinates; on success the point is moved into the child's coordinates.
Window ChildAt(Window parent, int* x, int* y)
{
    Window root, up;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(desktop.display, parent, &root, &up, &children, &count)) {
        return None;
    }
    Window under = None;
    for (unsigned int i = count; i-- > 0 && under == None;) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(desktop.display, children[i], &a) || a.c_class != InputOutput ||
            a.map_state != IsViewable) {
            continue;
        }
        int cx = *x - a.x - a.border_width;
        int cy = *y - a.y - a.border_width;
        int bw = a.border_width;
        if (cx < -bw || cx >= a.width + bw || cy < -bw || cy >= a.height + bw) {
            continue;
        }
        // Unshaped windows report their whole rectangle, so both tests hold for them.
        if (desktop.shape && !InShape(children[i], ShapeBounding, cx, cy)) {
            continue;
        }
        if (desktop.shapeInput && !InShape(children[i], ShapeInput, cx, cy)) {
            continue;
        }
        under = children[i];
        *x = cx;
        *y = cy;
    }
    if (children) {
        XFree(children);
    }
    return under;
}

bool HasWmState(Window window)
{
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(desktop.display, window, desktop.atoms[ATOM_WM_STATE], 0, 0, False,
                       AnyPropertyType, &type, &format, &items, &after, &data);
    if (data) {
        XFree(data);
    }
    return type != None;
}

// The window manager's client window inside a frame: the first window below it with WM_STATE,
// top-most children first. Depth-first with a stack of its own: X sets no limit on the depth of
// a tree, and another client's tree must not be able to overflow ours.
Window ClientIn(Window frame)
{
    std::vector<Window> pending = {frame};
    while (!pending.empty()) {
        Window at = pending.back();
        pending.pop_back();
        if (HasWmState(at)) {
            return at;
        }
        Window root, up;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(desktop.display, at, &root, &up, &children, &count) && children) {
            // The last child is the top-most: pushed last, it is searched first.
            pending.insert(pending.end(), children, children + count);
            XFree(children);
        }
    }
    return None;
}

// XWayland from 23.1 announces itself by an extension of that name. Older ones name their RandR
// outputs XWAYLAND0, XWAYLAND1, ...; newer ones take the compositor's names, and have the
// extension. The vendor string is the same as a plain X.Org server's.
bool IsXWayland()
{
    Display* display = desktop.display;
    int opcode = 0, eventBase = 0, errorBase = 0;
    if (XQueryExtension(display, "XWAYLAND", &opcode, &eventBase, &errorBase)) {
        return true;
    }
    if (desktop.randrEventBase < 0) {
        return false;
    }
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, desktop.root);
    bool named = false;
    for (int i = 0; resources && i < resources->noutput && !named; i++) {
        XRROutputInfo* output = XRRGetOutputInfo(display, resources, resources->outputs[i]);
        named = output && std::strncmp(output->name, "XWAYLAND", 8) == 0;
        if (output) {
            XRRFreeOutputInfo(output);
        }
    }
    if (resources) {
        XRRFreeScreenResources(resources);
    }
    return named;
}

// The modifier that Num Lock sets, so that the grab holds whether it is on or off.
unsigned int NumLockMask()
{
    KeyCode numLock = XKeysymToKeycode(desktop.display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(desktop.display);
    unsigned int mask = 0;
    for (int m = 0; map && numLock && m < 8 && !mask; m++) {
        for (int k = 0; k < map->max_keypermod; k++) {
            if (map->modifiermap[m * map->max_keypermod + k] == numLock) {
                mask = 1U << m;
            }
        }
    }
    if (map) {
        XFreeModifiermap(map);
    }
    return mask;
}

// Under focus-follows-mouse the target has the keyboard while the pointer rests on it, so a
// space pressed to pick it never reaches the terminal. Grabbing the key on the root takes it
// from whichever window has the focus. Another client may hold the same grab (a second
// Peephole, a hotkey daemon): then only the terminal's spaces pick, and a line says so.
XErrorHandler errorsBefore = nullptr;
bool grabRefused = false;

int NoteRefusedGrab(Display* display, XErrorEvent* error)
{
    if (error->request_code == X_GrabKey && error->error_code == BadAccess) {
        grabRefused = true;
        return 0;
    }
    return errorsBefore ? errorsBefore(display, error) : 0;
}

void GrabPickKey(bool take)
{
    Display* display = desktop.display;
    keyWanted = take;
    if (!spaceKey) {
        return;
    }
    const unsigned int variants[] = {0, LockMask, numLockMask, LockMask | numLockMask};
    if (take) {
        // Only the grab's own answer is awaited here; errors of earlier requests go where
        // they always go.
        XSync(display, False);
        grabRefused = false;
        errorsBefore = XSetErrorHandler(NoteRefusedGrab);
        for (unsigned int modifiers : variants) {
            XGrabKey(display, spaceKey, modifiers, desktop.root, False, GrabModeAsync,
                     GrabModeAsync);
        }
        XSync(display, False);
        XSetErrorHandler(errorsBefore);
        keyGrabbed = !grabRefused;
        if (keyGrabbed) {
            return;
        }
        static bool told = false;
        if (!told) {
            DesktopNotice("another program holds the space bar on this display: press space "
                          "in this terminal");
            told = true;
        }
    }
    // Also the variants that were granted when another was refused.
    for (unsigned int modifiers : variants) {
        XUngrabKey(display, spaceKey, modifiers, desktop.root);
    }
    if (keyGrabbed) {
        // The press that picked may still hold the keyboard until its release.
        XUngrabKeyboard(display, CurrentTime);
    }
    keyGrabbed = false;
    XFlush(display);
}

} // namespace

namespace {

// The pick loop reads the pointer every 3 ms. Through Xlib each read is a round trip that waits
// on the server. A connection of its own keeps one query in flight instead: the reply arrives
// while the loop sleeps, and the next read takes it. The server also sends this connection what
// goes to every client (MappingNotify after each keymap change); xcb queues those apart from the
// reply, and each read drops them, so they neither grow nor pass for the position. Unchecked, an
// error comes into that queue too, and xcb keeps no record of the request: the reply and xcb's
// note of it are the only blocks a read allocates, and it frees both.
xcb_connection_t* pointerConnection; // null: no connection of its own, Xlib asks instead
xcb_query_pointer_cookie_t pointerQuery;
bool pointerAsked = false;

void AskPointer()
{
    pointerQuery =
        xcb_query_pointer_unchecked(pointerConnection, static_cast<xcb_window_t>(desktop.root));
    xcb_flush(pointerConnection);
    pointerAsked = true;
}

// The answer to the query in flight, or null when an error came instead. The caller frees it.
xcb_query_pointer_reply_t* ReadPointer()
{
    // Mostly the reply is there already: taking it so costs one read, where waiting for it
    // would first ask the kernel whether it has come.
    void* reply = nullptr;
    if (!xcb_poll_for_reply(pointerConnection, pointerQuery.sequence, &reply, nullptr)) {
        reply = xcb_query_pointer_reply(pointerConnection, pointerQuery, nullptr);
    }
    pointerAsked = false;
    if (!reply && xcb_connection_has_error(pointerConnection)) {
        ConnectionLost(desktop.display);
    }
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(pointerConnection)) {
        std::free(event);
    }
    return static_cast<xcb_query_pointer_reply_t*>(reply);
}

void OpenPointerConnection(const char* name)
{
    xcb_connection_t* connection = xcb_connect(name, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return;
    }
    pointerConnection = connection;
}

void ClosePointerConnection()
{
    // Nothing reads the pointer after the pick: the events sent to every client would pile up
    // unread for the rest of the run.
    if (pointerConnection) {
        xcb_disconnect(pointerConnection);
        pointerConnection = nullptr;
        pointerAsked = false;
    }
}

void FillStandardStreams()
{
    // A descriptor of 0, 1 or 2 left closed (peephole >&-) would go to the next file opened,
    // the X connection among them, and stdio would then write into it. /dev/null takes each
    // one first; open gives the lowest free number, which is the one being filled.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            open("/dev/null", O_RDWR);
        }
    }
}

void NoticeMissingExtensions()
{
    // Without them the copy silently leaves parts out; the user should know why from the start.
    if (!desktop.composite && !desktop.render) {
        DesktopNotice("the X server has neither Composite nor RENDER: parts of the picked window "
                      "that other windows cover, and a window of another depth such as a "
                      "translucent one, will not be mirrored");
    } else if (!desktop.composite) {
        DesktopNotice("the X server has no Composite: parts of the picked window that other "
                      "windows cover will not be mirrored");
    } else if (!desktop.render) {
        DesktopNotice("the X server has no RENDER: a picked window of another depth, such as a "
                      "translucent one, will not be mirrored");
    }
}

// Each event to what it concerns, once.
void RouteEvent(XEvent& event)
{
    if (HandleDamageEvent(event) || HandleUploadEvent(event)) {
        return;
    }
    if (event.type == KeyPress || event.type == KeyRelease) {
        if (event.type == KeyPress && picking && keyGrabbed && !droppingKeys &&
            event.xkey.keycode == spaceKey) {
            QueueKey(' ');
        }
        return;
    }
    Window window = event.xany.window;
    if (window == desktop.root) {
        if (desktop.randrEventBase >= 0 &&
            event.type == desktop.randrEventBase + RRScreenChangeNotify) {
            XRRUpdateConfiguration(&event);
            RefreshPrimary();
        } else if (event.type == ConfigureNotify && event.xconfigure.window == desktop.root) {
            RefreshPrimary();
        }
        HandleRootEvent(event);
    } else if (IsOwnWindow(window)) {
        HandleOwnWindowEvent(event);
        HandleDestinationEvent(event);
        HandleStreamEvent(event);
    } else {
        HandleContextEvent(event);
    }
}

} // namespace

bool OpenDesktop(const char** cause)
{
    FillStandardStreams();
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        *cause = wayland && *wayland
                     ? "DISPLAY is not set; on Wayland, Peephole needs XWayland (an X11 display)"
                     : "DISPLAY is not set; Peephole needs an X11 display";
        return false;
    }
    XSetErrorHandler(OnXError);
    XSetIOErrorHandler(ConnectionLost);
    Display* display = ConnectDisplay(name, cause);
    if (!display) {
        return false;
    }
    desktop.display = display;
    desktop.screen = XDefaultScreen(display);
    desktop.root = XRootWindow(display, desktop.screen);

    char selection[32];
    std::snprintf(selection, sizeof selection, "WM_S%d", desktop.screen);
    const char* names[ATOM_COUNT] = {"WM_STATE",
                                     "WM_PROTOCOLS",
                                     "WM_DELETE_WINDOW",
                                     "UTF8_STRING",
                                     "_NET_WM_NAME",
                                     "_NET_WM_STATE",
                                     "_NET_WM_STATE_ABOVE",
                                     "_NET_WM_WINDOW_TYPE",
                                     "_NET_WM_WINDOW_TYPE_NORMAL",
                                     "_NET_WM_WINDOW_TYPE_DIALOG",
                                     "_NET_WM_PID",
                                     "_NET_FRAME_EXTENTS",
                                     "_GTK_FRAME_EXTENTS",
                                     "_NET_WM_OPAQUE_REGION",
                                     "_NET_REQUEST_FRAME_EXTENTS",
                                     "_NET_SUPPORTING_WM_CHECK",
                                     "_NET_SUPPORTED",
                                     selection};
    XInternAtoms(display, const_cast<char**>(names), ATOM_COUNT, False, desktop.atoms);

    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    desktop.randrEventBase = -1;
    if (XRRQueryExtension(display, &eventBase, &errorBase) &&
        XRRQueryVersion(display, &major, &minor)) {
        desktop.randrEventBase = eventBase;
        desktop.randrMonitors = major > 1 || (major == 1 && minor >= 5);
        XRRSelectInput(display, desktop.root, RRScreenChangeNotifyMask);
    }
    if (XShapeQueryExtension(display, &eventBase, &errorBase) &&
        XShapeQueryVersion(display, &major, &minor)) {
        desktop.shape = true;
        desktop.shapeInput = major > 1 || (major == 1 && minor >= 1);
    }
    desktop.composite = XCompositeQueryExtension(display, &eventBase, &errorBase);
    desktop.render = XRenderQueryExtension(display, &eventBase, &errorBase);
    ReadExtensionCodes();
    OpenDamage();
    // xrandr --setmonitor announces itself only as a ConfigureNotify of the root.
    XSelectInput(display, desktop.root, StructureNotifyMask);
    RefreshPrimary();
    desktop.xwayland = IsXWayland();
    OpenPointerConnection(name);

    spaceKey = XKeysymToKeycode(display, XK_space);
    numLockMask = NumLockMask();
    // Late: keys typed from here on are read without echo, and the first poll comes at once.
    // Notices follow it, once a closed pipe on standard error can no longer end the program.
    // Started in the background, the program stops in it until fg, holding no key.
    OpenConsole();
    picking = true;
    FollowForeground();
    NoticeMissingExtensions();
    if (desktop.xwayland) {
        DesktopNotice("on XWayland, X11 windows are picked by pointing at them; elsewhere a "
                      "space opens the desktop's window chooser where the desktop has one");
    }
    return true;
}

bool TakingKeys()
{
    return picking;
}

void FollowForeground()
{
    // One ioctl a pass; the grab itself only when the foreground changes.
    bool want = picking && InForeground();
    if (want != keyWanted) {
        GrabPickKey(want);
    }
}

void ReleasePickKey()
{
    if (keyWanted) {
        GrabPickKey(false);
    }
}

void ResumePickKey()
{
    if (!picking) {
        return;
    }
    // Everything the server sent before now is in the queue after XSync: a space pressed
    // before the stop, or during a SIGSTOP while the key was held, is dropped with it, so that
    // fg never picks by itself.
    droppingKeys = true;
    XSync(desktop.display, False);
    DispatchEvents();
    droppingKeys = false;
    FollowForeground();
}

bool AcceptPickKey()
{
    // A plain X server always knows the window under the pointer; a chosen stream is picked by
    // the space queued for it.
    if (!picking || !desktop.xwayland || StreamChosen()) {
        return true;
    }
    // XWayland follows the pointer only over its own windows. Once the pointer leaves them it
    // reports the root as the window under it, at the last position it knew; before the pointer
    // first enters one, whatever lies at its starting position (mutter's full-screen guard
    // window, say). Only a managed window is one that the user can be pointing at.
    Window root = None, child = None;
    int rootX, rootY, x, y;
    unsigned int mask;
    if (XQueryPointer(desktop.display, desktop.root, &root, &child, &rootX, &rootY, &x, &y,
                      &mask) &&
        child != None && ClientIn(child) != None) {
        // The user may change their mind while the chooser is out, whatever the desktop's
        // dialog does: this window is picked.
        CloseWindowChooser();
        return true;
    }
    // Elsewhere only the desktop can show what is there: its chooser, where it has one. While
    // it is out, such a space is dropped.
    OfferWindowChooser();
    return false;
}

void DispatchEvents()
{
    if (PumpPortal()) {
        // The picker's next poll reads it, and WindowFromPoint gives the stream.
        QueueKey(' ');
    }
    Display* display = desktop.display;
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        RouteEvent(event);
    }
}

int GetSystemMetrics(int nIndex)
{
    DispatchEvents();
    switch (nIndex) {
    case SM_CXSCREEN:
        return desktop.primary.width;
    case SM_CYSCREEN:
        return desktop.primary.height;
    default:
        return 0;
    }
}

BOOL GetCursorPos(POINT* lpPoint)
{
    DispatchEvents();
    int rootX = 0;
    int rootY = 0;
    if (pointerConnection) {
        // The first read waits for its answer; every later one takes the answer to the query
        // sent at the end of the pass before, so the position is at most one pass old.
        if (!pointerAsked) {
            AskPointer();
        }
        xcb_query_pointer_reply_t* reply = ReadPointer();
        AskPointer();
        // same_screen false: the pointer is on another X screen, where our coordinates mean
        // nothing.
        bool onScreen = reply && reply->same_screen;
        if (onScreen) {
            rootX = reply->root_x;
            rootY = reply->root_y;
        }
        std::free(reply);
        if (!onScreen) {
            return FALSE;
        }
    } else {
        Window root, child;
        int x, y;
        unsigned int mask;
        if (!XQueryPointer(desktop.display, desktop.root, &root, &child, &rootX, &rootY, &x, &y,
                           &mask)) {
            return FALSE;
        }
    }
    lpPoint->x = rootX - desktop.primary.x;
    lpPoint->y = rootY - desktop.primary.y;
    return TRUE;
}

HWND WindowFromPoint(POINT Point)
{
    // The pick: from here on a space belongs to whichever window has the focus again.
    picking = false;
    ReleasePickKey();
    ClosePointerConnection();
    if (StreamChosen()) {
        return StreamWindow();
    }
    int x = Point.x + desktop.primary.x;
    int y = Point.y + desktop.primary.y;
    // Down the whole way: a toolkit may nest its windows as deep as it likes.
    Window top = None;
    Window deepest = None;
    bool managed = false;
    for (Window at = ChildAt(desktop.root, &x, &y); at != None; at = ChildAt(at, &x, &y)) {
        if (top == None) {
            top = at;
        }
        deepest = at;
        managed = managed || HasWmState(at);
    }
    if (top == None) {
        return HandleOf(desktop.root);
    }
    if (managed) {
        return HandleOf(deepest);
    }
    // Over a frame or title bar the deepest window is the window manager's own: Windows gives
    // the top-level window for its caption, so give the client inside that frame.
    Window client = ClientIn(top);
    return HandleOf(client != None ? client : deepest);
}

HINSTANCE GetModuleHandleA(const char* lpModuleName)
{
    // Only the program's own module is known; any stable non-null address serves as its handle.
    static char module;
    return lpModuleName ? nullptr : reinterpret_cast<HINSTANCE>(&module);
}

} // namespace peephole
