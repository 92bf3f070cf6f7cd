// Drawing contexts and the block copy. An HDC points at a context record kept for its window
// from the first GetDC to the end of the run, so that a pass of the copy loop makes no request
// but the copy itself: no round trip, no allocation, no X resource left behind.
#include "platform/placement.h"
#include "platform/platform.h"
#include "platform/screencast/screencast.h"
#include "platform/x11/target.h"
#include "platform/x11/x11.h"

#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrender.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace peephole {

namespace {

// The largest window kept off screen: the size of the largest screens (7680 x 4320), so that any
// window that fits on a screen is copied whole. Redirecting makes the server hold a pixmap of the
// window's whole size, 4 bytes a pixel: 127 MiB at this bound, and 4 GiB for a 32767 x 32767
// canvas, which may exhaust the memory of the server and with it end the user's session.
constexpr long long MAX_REDIRECT_PIXELS = 7680LL * 4320LL;

// Peephole copies one window into one: the target's record is in target.h, the other is our own
// mirror window's, from its first GetDC to the end of the run.
Context mirror;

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
        // Another client's window: this adds our mask to its listeners and disturbs no one. The
        // target's own properties tell its margin.
        XSelectInput(display, at,
                     at == c->window ? StructureNotifyMask | PropertyChangeMask
                                     : StructureNotifyMask);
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

// Whether the pixels of a visual carry an alpha channel: bits beyond its colour masks.
bool HasAlpha(const XWindowAttributes& a)
{
    const Visual* v = a.visual;
    if (v->c_class != TrueColor && v->c_class != DirectColor) {
        return false;
    }
    unsigned long colour = v->red_mask | v->green_mask | v->blue_mask;
    int bits = 0;
    for (; colour; colour >>= 1) {
        bits += static_cast<int>(colour & 1);
    }
    return a.depth > bits;
}

// The visible part of the window from its size, margin and opaque region; true when it changed.
// A margin is announced by programs that draw their own frame: a shadow that the compositor
// blends with what lies below, or, where no compositor runs or the program chooses to, a frame
// painted as plainly as the rest. It counts as unseen only where it can be: in a window with an
// alpha channel, and past what the window says it paints opaque, whose outer edges are those
// the user sees (its rounded corners aside). Without an opaque region the announcement is all
// there is to go by, as for the shadow it usually names.
bool FindVisible(Context* c)
{
    Area visible = {0, 0, c->width, c->height};
    if (c->alpha && c->hasMargin && ExtentsLeaveRoom(c->margin, c->width, c->height)) {
        int left = static_cast<int>(c->margin[LEFT]);
        int top = static_cast<int>(c->margin[TOP]);
        int right = c->width - static_cast<int>(c->margin[RIGHT]);
        int bottom = c->height - static_cast<int>(c->margin[BOTTOM]);
        const Area& box = c->opaque;
        if (c->hasOpaque && box.width > 0 && box.height > 0) {
            left = std::min(left, box.x);
            top = std::min(top, box.y);
            right = std::min(c->width, std::max(right, box.x + box.width));
            bottom = std::min(c->height, std::max(bottom, box.y + box.height));
        }
        visible = {left, top, right - left, bottom - top};
    }
    bool changed = visible.x != c->visible.x || visible.y != c->visible.y ||
                   visible.width != c->visible.width || visible.height != c->visible.height;
    c->visible = visible;
    return changed;
}

void ReadMargin(Context* c)
{
    c->hasMargin = ReadExtents(c->window, desktop.atoms[ATOM_GTK_FRAME_EXTENTS], c->margin);
}

void ReadOpaque(Context* c)
{
    c->hasOpaque =
        ReadOpaqueBounds(c->window, desktop.atoms[ATOM_NET_WM_OPAQUE_REGION], &c->opaque);
}

// Whether the window's pixmap, border included, is of a size that the server can hold for it.
bool FitsOffScreen(int width, int height, int border)
{
    return (width + 2LL * border) * (height + 2LL * border) <= MAX_REDIRECT_PIXELS;
}

void NoticeTooLarge(int width, int height)
{
    char text[200];
    std::snprintf(text, sizeof text,
                  "the picked window is %d x %d, larger than any screen: it is copied from the "
                  "screen, so parts of it that are covered or off the screen will not be mirrored",
                  width, height);
    DesktopNotice(text);
}

// A window kept off screen that has grown past the bound: the server would make it a pixmap of
// its new size, so it is copied from the screen from now on.
void FollowSize(Context* c, const XConfigureEvent& event)
{
    bool resized = event.width != c->width || event.height != c->height;
    c->width = event.width;
    c->height = event.height;
    if (resized && c->redirected && !FitsOffScreen(event.width, event.height, event.border_width)) {
        XCompositeUnredirectWindow(desktop.display, c->window, CompositeRedirectAutomatic);
        c->redirected = false;
        NoticeTooLarge(event.width, event.height);
    }
}

// Paints the layout's strips with the destination's background, as the server does for the
// parts outside the source window: the mirror's grey.
void ClearStrips(const Context* to, const RegionLayout& layout)
{
    for (const Area& s : layout.fill) {
        if (!IsEmpty(s)) { // 0 would clear to the window's edge
            XClearArea(desktop.display, to->window, s.x, s.y, static_cast<unsigned int>(s.width),
                       static_cast<unsigned int>(s.height), False);
        }
    }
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

Target target = {};

HDC GetDC(HWND hWnd)
{
    // No window stands for the whole screen, as does the desktop window itself.
    Window window = hWnd ? WindowOf(hWnd) : desktop.root;
    if (window == target.context.window || window == mirror.window) {
        return reinterpret_cast<HDC>(window == mirror.window ? &mirror : &target.context);
    }
    Context* c = IsOwnWindow(window) ? &mirror : &target.context;
    if (c->window != None) {
        return nullptr; // another window in place of the one held
    }
    if (hWnd == StreamWindow()) {
        // Its frames come through the stream, from the first copy on.
        target.stream = true;
        c->window = window;
        return reinterpret_cast<HDC>(c);
    }
    XWindowAttributes a;
    if (!XGetWindowAttributes(desktop.display, window, &a)) {
        // Gone since it was picked: closed before the first copy, it is mirrored as one that
        // closes later is, in black.
        *c = {};
        c->window = window;
        c->destroyed = true;
        return reinterpret_cast<HDC>(c);
    }
    if (a.c_class != InputOutput) {
        return nullptr;
    }
    *c = {};
    c->window = window;
    c->screen = window == desktop.root;
    c->depth = a.depth;
    c->alpha = HasAlpha(a);
    c->visual = a.visual;
    c->width = a.width;
    c->height = a.height;
    if (!c->screen && !IsOwnWindow(window)) {
        // Off-screen storage for the window's whole content: the parts that other windows (the
        // mirror among them) cover, or that lie off the screen, are still copied exactly. The
        // server keeps showing it as before, and undoes this when we disconnect.
        c->redirected = desktop.composite && FitsOffScreen(a.width, a.height, a.border_width);
        if (c->redirected) {
            XCompositeRedirectWindow(desktop.display, window, CompositeRedirectAutomatic);
        } else if (desktop.composite) {
            NoticeTooLarge(a.width, a.height);
        }
        TrackAncestry(c);
        ReadMargin(c);
        if (c->alpha) {
            ReadOpaque(c);
        }
    }
    FindVisible(c);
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
    if (hdcSrc != reinterpret_cast<HDC>(&target.context)) {
        return FALSE; // copies come from the target alone
    }
    if (target.stream) {
        return CopyFromStream(to->window, to->depth, to->visual, x, y, cx, cy, x1, y1);
    }
    Context* from = &target.context;
    if (to->screen) {
        x += desktop.primary.x;
        y += desktop.primary.y;
    }
    if (from->screen) {
        x1 += desktop.primary.x;
        y1 += desktop.primary.y;
    } else {
        x1 += from->visible.x;
        y1 += from->visible.y;
    }
    Area part = {x1, y1, cx, cy};
    if (!CopyNeeded(&part, to->window, x, y)) {
        return TRUE; // nothing it would show has changed since the last copy
    }
    x += part.x - x1;
    y += part.y - y1;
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
    // Only what the user sees of the window: not its unseen margin, nor what lies past its edges.
    // The server cuts the copy to the destination window itself.
    Area client = from->screen ? part : from->visible;
    RegionLayout layout =
        LayOutRegion(part, client, {x, y, part.width, part.height}, x, y, Viewable(from));
    unsigned long serial = NextRequest(display);
    if (layout.black) {
        // An unmapped (minimized) or destroyed window has no pixels: it shows black.
        const Area& all = layout.fill[0];
        XFillRectangle(display, to->window, to->gc, all.x, all.y,
                       static_cast<unsigned int>(all.width), static_cast<unsigned int>(all.height));
        CopySent(to->window, serial);
        return TRUE;
    }
    const Area& src = layout.from;
    const Area& dst = layout.to;
    unsigned int width = static_cast<unsigned int>(dst.width);
    unsigned int height = static_cast<unsigned int>(dst.height);
    if (IsEmpty(dst)) {
        ClearStrips(to, layout);
        CopySent(to->window, serial);
        return TRUE;
    }
    if (from->depth == to->depth && from->visual == to->visual) {
        XCopyArea(display, from->window, to->window, to->gc, src.x, src.y, width, height, dst.x,
                  dst.y);
        ClearStrips(to, layout);
        CopySent(to->window, serial);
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
    XRenderComposite(display, PictOpSrc, source, None, dest, src.x, src.y, 0, 0, dst.x, dst.y,
                     width, height);
    ClearStrips(to, layout);
    CopySent(to->window, serial);
    return TRUE;
}

void HandleContextEvent(const XEvent& event)
{
    Context& c = target.context;
    if (c.chain.empty()) {
        return; // no target yet, or the whole screen
    }
    if (event.type == PropertyNotify) {
        // The target's margin and opaque region.
        Atom atom = event.xproperty.atom;
        bool margin = atom == desktop.atoms[ATOM_GTK_FRAME_EXTENTS];
        bool opaque = c.alpha && atom == desktop.atoms[ATOM_NET_WM_OPAQUE_REGION];
        if (c.window == event.xproperty.window && (margin || opaque)) {
            if (margin) {
                ReadMargin(&c);
            } else {
                ReadOpaque(&c);
            }
            if (FindVisible(&c)) {
                SourceChanged();
            }
        }
        return;
    }
    for (std::size_t i = 0; i < c.chain.size(); i++) {
        Ancestor& link = c.chain[i];
        if (link.window != event.xany.window) {
            continue;
        }
        SourceChanged();
        if (event.type == ConfigureNotify && event.xconfigure.window == c.window) {
            FollowSize(&c, event.xconfigure);
            FindVisible(&c);
        } else if (event.type == MapNotify) {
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
        return;
    }
}

} // namespace peephole
