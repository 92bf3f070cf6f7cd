// The mirror's copy of the picked window, behind the seam's BitBlt from its context. The first
// pass chooses the way for the rest of the run: the compositor's thumbnail where it takes one,
// else a plain copy from the root's context. Both show the same: the region 1:1 from the picked
// window's client area, the mirror's own background where the region reaches past that area,
// black once the window is closed. A pass makes a few cheap checks of where things are; the
// thumbnail is told only of a change, the plain copy copies every pass.
//
// The thumbnail is kept honest where the compositor lets it go: registered anew after the
// target was restored from minimized, hidden with the mirror black while the target or the
// mirror is cloaked (on another virtual desktop), and a refused update is tried again, then
// registered anew, before the plain copy takes over.
#include "platform/win32/win32.h"

#include <dwmapi.h>

namespace peephole::win32 {

namespace {

enum class Way { SCREEN, THUMBNAIL, PLAIN };

// A refused update with nothing changed since is tried again after this long, and a still
// thumbnail is asked this often whether the compositor still knows it.
constexpr ULONGLONG RETRY_MS = 1000;
// Refused updates in a row that make the thumbnail be registered anew: the compositor may have
// restarted, which leaves every handle dead.
constexpr int FAILURES_TO_REREGISTER = 2;

struct Copy {
    bool begun;
    HDC source; // the picked window's context, as the copier holds it
    HWND picked;
    HWND root;                     // the top-level window the picked one lies in, perhaps itself
    HWND mirror;                   // the destination's window
    DPI_AWARENESS_CONTEXT context; // the root's, where its windows answer in its own pixels
    // The plain copy's source, held to the end like the copier's. Under Wine a BitBlt from the
    // context of another process's child window fails (the mirror stayed black), while its
    // root's context has the child's pixels at the child's place, as it has on Windows.
    HDC rootContext;
    Way way;
    bool decided; // the thumbnail was tried, at the first pass that found the window in place
    bool closed;
    Seen last;         // what the previous pass found
    DWORD cloaked;     // DWMWA_CLOAKED of the root or the mirror, as last read; 0 when shown
    Placement shown;   // the thumbnail's placement, as the compositor last took it
    Placement tried;   // the last one it was told
    ULONGLONG triedAt; // when the compositor was last told or asked about the thumbnail
    int failures;      // updates refused in a row
};

Copy copy;

bool Same(const Placement& a, const Placement& b)
{
    return EqualRect(&a.dest, &b.dest) && EqualRect(&a.source, &b.source);
}

void Begin(HDC dest, HDC source)
{
    copy = Copy{};
    copy.begun = true;
    copy.source = source;
    if (!source) {
        // The target was gone before its context could be taken: a closed target.
        copy.closed = true;
        return;
    }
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
    copy.context = ContextOf(copy.root);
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

// Registers the thumbnail with its first placement; where the compositor refuses, the plain
// copy serves for the rest of the run.
bool Register(const Placement& placement)
{
    copy.failures = 0;
    copy.tried = placement;
    copy.triedAt = GetTickCount64();
    if (!StartThumbnail(copy.mirror, copy.root, placement)) {
        copy.way = Way::PLAIN;
        return false;
    }
    copy.way = Way::THUMBNAIL;
    copy.shown = placement;
    return true;
}

bool Reregister(const Placement& placement)
{
    EndThumbnail();
    return Register(placement);
}

// Tells the compositor a placement it does not have yet. A refused one is tried again at the
// next pass that differs or a second later, and a second refusal in a row registers anew. A
// thumbnail with nothing to tell is asked once a second whether the compositor still knows
// it, and two such noes in a row register it anew too: a compositor restarted under a still
// target would otherwise leave the mirror without a picture until the target changes.
bool Tell(const Placement& wanted)
{
    ULONGLONG now = GetTickCount64();
    bool due = now - copy.triedAt >= RETRY_MS;
    bool taken = false;
    if (Same(wanted, copy.shown)) {
        if (!due) {
            return true;
        }
        copy.triedAt = now;
        taken = ThumbnailAlive();
    } else {
        if (copy.failures > 0 && Same(wanted, copy.tried) && !due) {
            return true;
        }
        copy.tried = wanted;
        copy.triedAt = now;
        taken = MoveThumbnail(wanted);
        if (taken) {
            copy.shown = wanted;
        }
    }
    if (taken) {
        copy.failures = 0;
        return true;
    }
    if (++copy.failures < FAILURES_TO_REREGISTER) {
        return true;
    }
    return Reregister(wanted);
}

void SayCloaked(DWORD root, DWORD mirror)
{
    if (root) {
        Notice(root & DWM_CLOAKED_SHELL
                   ? "the picked window is on another virtual desktop: the mirror is black "
                     "until it is shown here again"
                   : "the system hides the picked window (cloaked): the mirror is black until "
                     "it is shown again");
    } else {
        Notice(mirror & DWM_CLOAKED_SHELL
                   ? "the mirror is on another virtual desktop: it is black until it is shown "
                     "with the picked window again"
                   : "the system hides the mirror (cloaked): it is black until it is shown "
                     "again");
    }
}

// Whether the thumbnail can be shown: neither the root nor the mirror cloaked. A change is
// said once.
bool Shown()
{
    DWORD root = Cloaked(copy.root);
    DWORD mirror = Cloaked(copy.mirror);
    DWORD cloaked = root ? root : mirror;
    if (cloaked && !copy.cloaked) {
        SayCloaked(root, mirror);
    }
    copy.cloaked = cloaked;
    return !cloaked;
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

BOOL ThumbnailPass(HDC dest, Seen seen, bool restored, const Placement& now, const RECT& whole,
                   const RECT& room, DWORD rop)
{
    if (seen == Seen::GONE) {
        // A closed window's thumbnail shows nothing; the mirror goes black, as on X11.
        EndThumbnail();
        copy.closed = true;
        FillBlack(dest, whole);
        return 1;
    }
    if (seen == Seen::MINIMIZED) {
        // Whatever the compositor shows of it.
        return 1;
    }
    // Restored from minimized: a thumbnail the compositor may have let go, registered anew
    // once.
    if (restored && !Reregister(now)) {
        return PlainPass(dest, seen, now, whole, room, rop);
    }
    if (!Shown()) {
        // Hidden, so that nothing stale shows when it comes back; placed again then.
        Tell(Placement{});
        FillBlack(dest, whole);
        return 1;
    }
    if (!Tell(now)) {
        return PlainPass(dest, seen, now, whole, room, rop);
    }
    FillOutside(dest, whole, room, now.dest);
    return 1;
}

} // namespace

BOOL MirrorCopy(HDC dest, HDC source, int x, int y, int cx, int cy, int x1, int y1, DWORD rop)
{
    if (!copy.begun || source != copy.source) {
        Begin(dest, source);
    }
    RECT whole = {x, y, x + cx, y + cy};
    if (copy.closed) {
        FillBlack(dest, whole);
        return 1;
    }
    if (copy.way == Way::SCREEN) {
        return ::BitBlt(dest, x, y, cx, cy, source, x1, y1, rop);
    }
    Layout layout = {};
    layout.region = RECT{x1, y1, x1 + cx, y1 + cy};
    layout.at = POINT{x, y};
    Seen seen = Locate(copy.picked, copy.root, copy.context, copy.mirror, &layout);
    Placement now = seen == Seen::PLACED ? Place(layout) : Placement{};
    bool restored = copy.last == Seen::MINIMIZED && seen == Seen::PLACED;
    copy.last = seen;
    if (!copy.decided && seen == Seen::PLACED) {
        copy.decided = true;
        if (Register(now)) {
            FillOutside(dest, whole, layout.room, now.dest);
            return 1;
        }
    }
    return copy.way == Way::THUMBNAIL
               ? ThumbnailPass(dest, seen, restored, now, whole, layout.room, rop)
               : PlainPass(dest, seen, now, whole, layout.room, rop);
}

} // namespace peephole::win32
