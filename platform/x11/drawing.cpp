// Drawing contexts and the block copy. An HDC points at a context record kept for its window
// from the first GetDC to the end of the run, so that a pass of the copy loop makes no request
// but the copy itself: no round trip, no allocation, no X resource left behind.
#include "platform/platform.h"
#include "platform/x11/stream.h"
#include "platform/x11/x11.h"

#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrender.h>

#include <cstdio>
#include <vector>

namespace peephole {

namespace {

constexpr int MAX_CONTEXTS = 16;
// The largest window kept off screen: the size of the largest screens (7680 x 4320), so that any
// window that fits on a screen is copied whole. Redirecting makes the server hold a pixmap of the
// window's whole size, 4 bytes a pixel: 127 MiB at this bound, and 4 GiB for a 32767 x 32767
// canvas, which may exhaust the memory of the server and with it end the user's session.
constexpr long long MAX_REDIRECT_PIXELS = 7680LL * 4320LL;

// A window from the target up to the root's child, and whether it is mapped.
struct Ancestor {
    Window window;
    bool mapped;
};

struct Context {
    Window window; // None: a free record
    Visual* visual;
    GC gc;           // for copies into this window, made on first need
    Picture picture; // for copies that convert pixels, made on first need
    // A target and its ancestors below the root, each with its map state, so that BitBlt knows
    // without a round trip whether the target can be seen at all. Built at GetDC and on each
    // reparent, never in a pass.
    std::vector<Ancestor> chain;
    int depth;
    bool screen; // the root: coordinates from the primary monitor's top-left
    bool destroyed;
    // XCompositeRedirectWindow was done for it: copies come from its own pixmap, not the screen.
    bool redirected;
};

Context contexts[MAX_CONTEXTS];

void TrackAncestry(Context* c)
{
    Display* display = desktop.display;
    c->chain.clear();
    for (Window at = c->window; at != desktop.root;) {
        XWindowAttributes a;
        Window root, parent;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XGetWindowAttributes(display, at, &a) ||
            !XQueryTree(display, at, &root, &parent, &children, &count)) {
            c->destroyed = true;
            return;
        }
        if (children) {
            XFree(children);
        }
        // Another client's window: this adds our mask to its listeners and disturbs no one.
        XSelectInput(display, at, StructureNotifyMask);
        c->chain.push_back({at, a.map_state != IsUnmapped});
        at = parent;
    }
}

bool Viewable(const Context* c)
{
    if (c->destroyed) {
        return false;
    }
    for (const Ancestor& link : c->chain) {
        if (!link.mapped) {
            return false;
        }
    }
    return true;
}

// Whether the window's pixmap, border included, is of a size that the server can hold for it.
bool FitsOffScreen(const XWindowAttributes& a)
{
    long long width = a.width + 2LL * a.border_width;
    long long height = a.height + 2LL * a.border_width;
    return width * height <= MAX_REDIRECT_PIXELS;
}

Picture PictureOf(Context* c)
{
    if (c->picture == None) {
        XRenderPictFormat* format = XRenderFindVisualFormat(desktop.display, c->visual);
        if (!format) {
            return None;
        }
        XRenderPictureAttributes attrs = {};
        attrs.subwindow_mode = IncludeInferiors;
        c->picture =
            XRenderCreatePicture(desktop.display, c->window, format, CPSubwindowMode, &attrs);
    }
    return c->picture;
}

} // namespace

HDC GetDC(HWND hWnd)
{
    if (hWnd == StreamWindow()) {
        return GetStreamDC();
    }
    // No window stands for the whole screen, as does the desktop window itself.
    Window window = hWnd ? WindowOf(hWnd) : desktop.root;
    Context* unused = nullptr;
    for (Context& c : contexts) {
        if (c.window == window) {
            return reinterpret_cast<HDC>(&c);
        }
        if (c.window == None && !unused) {
            unused = &c;
        }
    }
    XWindowAttributes a;
    if (!unused || !XGetWindowAttributes(desktop.display, window, &a) || a.c_class != InputOutput) {
        return nullptr;
    }
    Context* c = unused;
    *c = {};
    c->window = window;
    c->screen = window == desktop.root;
    c->depth = a.depth;
    c->visual = a.visual;
    if (!c->screen && !IsOwnWindow(window)) {
        // Off-screen storage for the window's whole content: the parts that other windows (the
        // mirror among them) cover, or that lie off the screen, are still copied exactly. The
        // server keeps showing it as before, and undoes this when we disconnect.
        c->redirected = desktop.composite && FitsOffScreen(a);
        if (c->redirected) {
            XCompositeRedirectWindow(desktop.display, window, CompositeRedirectAutomatic);
        } else if (desktop.composite) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "the picked window is %d x %d, larger than any screen: it is copied "
                          "from the screen, so parts of it that are covered or off the screen "
                          "will not be mirrored",
                          a.width, a.height);
            DesktopNotice(text);
        }
        TrackAncestry(c);
    }
    return reinterpret_cast<HDC>(c);
}

int ReleaseDC(HWND, HDC hDC)
{
    // Contexts stay with their window for the whole run.
    return hDC ? 1 : 0;
}

BOOL BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop)
{
    if (!hdc || !hdcSrc || rop != SRCCOPY || cx <= 0 || cy <= 0) {
        return FALSE;
    }
    Display* display = desktop.display;
    Context* to = reinterpret_cast<Context*>(hdc);
    if (IsStreamDC(hdcSrc)) {
        return CopyFromStream(to->window, to->depth, to->visual, x, y, cx, cy, x1, y1);
    }
    Context* from = reinterpret_cast<Context*>(hdcSrc);
    if (to->screen) {
        x += desktop.primary.x;
        y += desktop.primary.y;
    }
    if (from->screen) {
        x1 += desktop.primary.x;
        y1 += desktop.primary.y;
    }
    Area part = {x1, y1, cx, cy};
    bool clipped = !from->screen && !from->redirected;
    if (!CopyNeeded(from->window, from->screen, clipped, &part, to->window, x, y)) {
        return TRUE; // nothing it would show has changed since the last copy
    }
    x += part.x - x1;
    y += part.y - y1;
    x1 = part.x;
    y1 = part.y;
    unsigned int width = static_cast<unsigned int>(part.width);
    unsigned int height = static_cast<unsigned int>(part.height);
    if (!to->gc) {
        // IncludeInferiors: xterm and many toolkits draw in child windows, which a plain copy
        // of the parent leaves out. No exposure events: nothing here would read them.
        XGCValues values = {};
        values.subwindow_mode = IncludeInferiors;
        values.graphics_exposures = False;
        values.foreground = XBlackPixel(display, desktop.screen);
        to->gc = XCreateGC(display, to->window,
                           GCSubwindowMode | GCGraphicsExposures | GCForeground, &values);
    }
    unsigned long serial = NextRequest(display);
    if (!Viewable(from)) {
        // An unmapped (minimized) or destroyed window has no pixels: it shows black.
        XFillRectangle(display, to->window, to->gc, x, y, width, height);
        CopySent(from->window, to->window, serial);
        return TRUE;
    }
    if (from->depth == to->depth && from->visual == to->visual) {
        XCopyArea(display, from->window, to->window, to->gc, x1, y1, width, height, x, y);
        CopySent(from->window, to->window, serial);
        return TRUE;
    }
    // Another depth or visual (a 32-bit ARGB window) makes XCopyArea fail with BadMatch; the
    // server converts in a Render composite instead.
    Picture source = desktop.render ? PictureOf(from) : None;
    Picture dest = desktop.render ? PictureOf(to) : None;
    if (source == None || dest == None) {
        return FALSE;
    }
    serial = NextRequest(display);
    XRenderComposite(display, PictOpSrc, source, None, dest, x1, y1, 0, 0, x, y, width, height);
    CopySent(from->window, to->window, serial);
    return TRUE;
}

void HandleContextEvent(const XEvent& event)
{
    for (Context& c : contexts) {
        for (std::size_t i = 0; i < c.chain.size(); i++) {
            Ancestor& link = c.chain[i];
            if (link.window != event.xany.window) {
                continue;
            }
            SourceChanged(c.window);
            if (event.type == MapNotify) {
                link.mapped = true;
            } else if (event.type == UnmapNotify) {
                link.mapped = false;
            } else if (event.type == DestroyNotify) {
                link.mapped = false;
                c.destroyed = c.destroyed || i == 0;
            } else if (event.type == ReparentNotify && !c.destroyed) {
                // A window manager taking the window on, or letting it go: new ancestors.
                TrackAncestry(&c);
            }
            break;
        }
    }
}

} // namespace peephole
