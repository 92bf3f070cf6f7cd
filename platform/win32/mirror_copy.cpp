// The mirror's copy of the picked window, behind the seam's BitBlt from its context. The first
// pass chooses the way for the rest of the run: the compositor's thumbnail where it takes one,
// else a plain copy from the root's context. Both show the same: the region 1:1 from the picked
// window's client area, the mirror's own background where the region reaches past that area,
// black once the window is closed. A pass makes a few cheap checks of where things are; the
// thumbnail is told only of a change, the plain copy copies every pass.
#include "platform/win32/win32.h"

namespace peephole::win32 {

namespace {

enum class Way { SCREEN, THUMBNAIL, PLAIN };

enum class Seen { GONE, MINIMIZED, PLACED };

struct Copy {
    HDC source; // the picked window's context, as the copier holds it; null before the first pass
    HWND picked;
    HWND root;   // the top-level window the picked one lies in, perhaps itself
    HWND mirror; // the destination's window
    // The plain copy's source, held to the end like the copier's. A child's own context reads
    // black under Wine, whose child windows draw into their root's surface; the root's context
    // has the child's pixels at the child's place, on Windows too.
    HDC rootContext;
    Way way;
    bool decided; // the thumbnail was tried, at the first pass that found the window in place
    bool closed;
    bool black;      // the plain copy filled the region black: closed or minimized
    Placement shown; // what the mirror shows now: the thumbnail's or the last copy's placement
};

Copy copy;

bool Same(const Placement& a, const Placement& b)
{
    return EqualRect(&a.dest, &b.dest) && EqualRect(&a.source, &b.source);
}

void Begin(HDC dest, HDC source)
{
    copy = Copy{};
    copy.source = source;
    copy.picked = WindowFromDC(source);
    copy.mirror = WindowFromDC(dest);
    copy.way = Way::PLAIN;
    if (!copy.picked || !copy.mirror || copy.picked == GetDesktopWindow()) {
        // The whole screen, for a pick over nothing: copied as it always was.
        copy.way = Way::SCREEN;
        return;
    }
    copy.root = GetAncestor(copy.picked, GA_ROOT);
    if (!copy.root) {
        copy.root = copy.picked;
    }
    copy.rootContext = copy.root == copy.picked ? source : GetDC(copy.root);
}

// The region's placement this pass: four calls that ask the system only where windows are.
Seen Locate(const RECT& region, POINT at, Placement* placement)
{
    RECT client;
    if (!GetClientRect(copy.picked, &client)) {
        return Seen::GONE;
    }
    if (IsIconic(copy.root)) {
        return Seen::MINIMIZED;
    }
    RECT room;
    if (!GetClientRect(copy.mirror, &room)) {
        SetRectEmpty(&room);
    }
    POINT origin = {0, 0};
    if (copy.picked != copy.root) {
        MapWindowPoints(copy.picked, copy.root, &origin, 1);
    }
    RECT part;
    IntersectRect(&part, &region, &client);
    OffsetRect(&part, at.x - region.left, at.y - region.top);
    IntersectRect(&placement->dest, &part, &room);
    placement->source = placement->dest;
    OffsetRect(&placement->source, region.left - at.x + origin.x, region.top - at.y + origin.y);
    return Seen::PLACED;
}

void Invalidate(LONG left, LONG top, LONG right, LONG bottom)
{
    RECT strip = {left, top, right, bottom};
    if (!IsRectEmpty(&strip)) {
        InvalidateRect(copy.mirror, &strip, 1);
    }
}

// Lets the mirror paint its own background, in the repaint after this pass's copy, where an
// earlier copy drew and this one no longer does.
void Uncover(const RECT& was, const RECT& now)
{
    RECT common;
    if (!IntersectRect(&common, &was, &now)) {
        Invalidate(was.left, was.top, was.right, was.bottom);
        return;
    }
    Invalidate(was.left, was.top, now.left, was.bottom);
    Invalidate(now.right, was.top, was.right, was.bottom);
    Invalidate(was.left, was.top, was.right, now.top);
    Invalidate(was.left, now.bottom, was.right, was.bottom);
}

void FillBlack(HDC dest, const RECT& whole)
{
    FillRect(dest, &whole, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
}

BOOL ThumbnailPass(HDC dest, Seen seen, const Placement& now, const RECT& whole)
{
    if (seen == Seen::GONE) {
        // A closed window's thumbnail shows nothing; the mirror goes black, as on X11.
        EndThumbnail();
        copy.closed = true;
        FillBlack(dest, whole);
    } else if (seen == Seen::PLACED && !Same(now, copy.shown)) {
        MoveThumbnail(now);
        copy.shown = now;
    }
    // Minimized: whatever the compositor shows of it.
    return 1;
}

BOOL PlainPass(HDC dest, Seen seen, const Placement& now, const RECT& whole, DWORD rop)
{
    if (seen != Seen::PLACED) {
        // Closed, or minimized, where the window's context has nothing to give.
        copy.closed = seen == Seen::GONE;
        copy.black = true;
        FillBlack(dest, whole);
        return 1;
    }
    Uncover(copy.black ? whole : copy.shown.dest, now.dest);
    copy.black = false;
    copy.shown = now;
    if (IsRectEmpty(&now.dest)) {
        return 1;
    }
    return ::BitBlt(dest, now.dest.left, now.dest.top, now.dest.right - now.dest.left,
                    now.dest.bottom - now.dest.top, copy.rootContext, now.source.left,
                    now.source.top, rop);
}

} // namespace

BOOL MirrorCopy(HDC dest, HDC source, int x, int y, int cx, int cy, int x1, int y1, DWORD rop)
{
    if (source != copy.source) {
        Begin(dest, source);
    }
    if (copy.way == Way::SCREEN) {
        return ::BitBlt(dest, x, y, cx, cy, source, x1, y1, rop);
    }
    RECT whole = {x, y, x + cx, y + cy};
    if (copy.closed) {
        FillBlack(dest, whole);
        return 1;
    }
    RECT region = {x1, y1, x1 + cx, y1 + cy};
    Placement now = {};
    Seen seen = Locate(region, POINT{x, y}, &now);
    if (!copy.decided && seen == Seen::PLACED) {
        copy.decided = true;
        if (StartThumbnail(copy.mirror, copy.root, now)) {
            copy.way = Way::THUMBNAIL;
            copy.shown = now;
            return 1;
        }
    }
    return copy.way == Way::THUMBNAIL ? ThumbnailPass(dest, seen, now, whole)
                                      : PlainPass(dest, seen, now, whole, rop);
}

} // namespace peephole::win32
