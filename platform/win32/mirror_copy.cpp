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
    // The plain copy's source, held to the end like the copier's. Under Wine a BitBlt from the
    // context of another process's child window fails (the mirror stayed black), while its
    // root's context has the child's pixels at the child's place, as it has on Windows.
    HDC rootContext;
    Way way;
    bool decided; // the thumbnail was tried, at the first pass that found the window in place
    bool closed;
    Placement shown; // the thumbnail's placement, as the compositor was last told it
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
Seen Locate(const RECT& region, POINT at, Placement* placement, RECT* room)
{
    RECT client;
    if (!GetClientRect(copy.picked, &client)) {
        return Seen::GONE;
    }
    if (IsIconic(copy.root)) {
        return Seen::MINIMIZED;
    }
    if (!GetClientRect(copy.mirror, room)) {
        SetRectEmpty(room);
    }
    POINT origin = {0, 0};
    if (copy.picked != copy.root) {
        MapWindowPoints(copy.picked, copy.root, &origin, 1);
    }
    RECT part;
    IntersectRect(&part, &region, &client);
    OffsetRect(&part, at.x - region.left, at.y - region.top);
    IntersectRect(&placement->dest, &part, room);
    placement->source = placement->dest;
    OffsetRect(&placement->source, region.left - at.x + origin.x, region.top - at.y + origin.y);
    return Seen::PLACED;
}

void Fill(HDC dest, LONG left, LONG top, LONG right, LONG bottom, HBRUSH brush)
{
    RECT strip = {left, top, right, bottom};
    if (!IsRectEmpty(&strip)) {
        FillRect(dest, &strip, brush);
    }
}

// The mirror's own background, the system's button face (the grey of the X11 build's mirror),
// in the part of its client area that the region covers and the copy or thumbnail does not,
// where the region reaches past the picked window's client area. The static control paints none
// of its own (it draws only a bitmap, and has none), so what an earlier copy left there, or what
// a resize of the mirror brought, would stay. Nothing to fill where the region fills the mirror.
void FillOutside(HDC dest, const RECT& region, const RECT& room, const RECT& shown)
{
    HBRUSH brush = GetSysColorBrush(COLOR_BTNFACE);
    RECT whole;
    if (!IntersectRect(&whole, &region, &room)) {
        return;
    }
    RECT common;
    if (!IntersectRect(&common, &whole, &shown)) {
        Fill(dest, whole.left, whole.top, whole.right, whole.bottom, brush);
        return;
    }
    Fill(dest, whole.left, whole.top, shown.left, whole.bottom, brush);
    Fill(dest, shown.right, whole.top, whole.right, whole.bottom, brush);
    Fill(dest, shown.left, whole.top, shown.right, shown.top, brush);
    Fill(dest, shown.left, shown.bottom, shown.right, whole.bottom, brush);
}

void FillBlack(HDC dest, const RECT& whole)
{
    FillRect(dest, &whole, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
}

BOOL ThumbnailPass(HDC dest, Seen seen, const Placement& now, const RECT& whole, const RECT& room)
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
    if (seen == Seen::PLACED) {
        FillOutside(dest, whole, room, now.dest);
    }
    // Minimized: whatever the compositor shows of it.
    return 1;
}

BOOL PlainPass(HDC dest, Seen seen, const Placement& now, const RECT& whole, const RECT& room,
               DWORD rop)
{
    if (seen != Seen::PLACED) {
        // Closed, or minimized, where the window's context has nothing to give.
        copy.closed = seen == Seen::GONE;
        FillBlack(dest, whole);
        return 1;
    }
    FillOutside(dest, whole, room, now.dest);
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
    RECT room = {};
    Seen seen = Locate(region, POINT{x, y}, &now, &room);
    if (!copy.decided && seen == Seen::PLACED) {
        copy.decided = true;
        if (StartThumbnail(copy.mirror, copy.root, now)) {
            copy.way = Way::THUMBNAIL;
            copy.shown = now;
            FillOutside(dest, whole, room, now.dest);
            return 1;
        }
    }
    return copy.way == Way::THUMBNAIL ? ThumbnailPass(dest, seen, now, whole, room)
                                      : PlainPass(dest, seen, now, whole, room, rop);
}

} // namespace peephole::win32
