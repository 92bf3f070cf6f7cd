// Drawing contexts and the block copy. An HDC points at a context record kept for its window
// from the first GetDC to the end of the run, so that a pass of the copy loop makes no request
// but the copy itself: no round trip, no allocation, no X resource left behind.
#include "platform/platform.h"
#include "platform/x11/x11.h"

#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrender.h>

namespace peephole {

namespace {

constexpr int MAX_CONTEXTS = 16;
constexpr int MAX_CHAIN = 16;

struct Context {
    Window window; // None: a free record
    bool screen;   // the root: coordinates from the primary monitor's top-left
    int depth;
    Visual* visual;
    GC gc;           // for copies into this window, made on first need
    Picture picture; // for copies that convert pixels, made on first need
    // A target and its ancestors below the root, each with its map state, so that BitBlt knows
    // without a round trip whether the target can be seen at all.
    Window chain[MAX_CHAIN];
    bool mapped[MAX_CHAIN];
    int chainLength;
    bool destroyed;
    bool redirected; // kept off-screen by XCompositeRedirectWindow, for this context
};

Context contexts[MAX_CONTEXTS];

void TrackAncestry(Context* c)
{
    Display* display = desktop.display;
    c->chainLength = 0;
    for (Window at = c->window; at != desktop.root && c->chainLength < MAX_CHAIN;) {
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
        c->chain[c->chainLength] = at;
        c->mapped[c->chainLength] = a.map_state != IsUnmapped;
        c->chainLength++;
        at = parent;
    }
}

bool Viewable(const Context* c)
{
    if (c->destroyed) {
        return false;
    }
    for (int i = 0; i < c->chainLength; i++) {
        if (!c->mapped[i]) {
            return false;
        }
    }
    return true;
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
        if (desktop.composite) {
            XCompositeRedirectWindow(desktop.display, window, CompositeRedirectAutomatic);
            c->redirected = true;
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
        for (int i = 0; i < c.chainLength; i++) {
            if (c.chain[i] != event.xany.window) {
                continue;
            }
            SourceChanged(c.window);
            if (event.type == MapNotify) {
                c.mapped[i] = true;
            } else if (event.type == UnmapNotify) {
                c.mapped[i] = false;
            } else if (event.type == DestroyNotify) {
                c.mapped[i] = false;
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
