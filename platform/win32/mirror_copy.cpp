// The mirror's copy of the picked window, behind the seam's BitBlt from its context. The first
// pass chooses the method for the rest of the run: the compositor's thumbnail where it takes one,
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

// How the mirror gets the picked window's pixels: the screen's context as it is, the
// compositor's thumbnail, or a plain copy from the root's context.
enum class Method { SCREEN, THUMBNAIL, PLAIN };

// A refused update with nothing changed since is tried again after this long, and a still
// thumbnail is asked this often whether the compositor still knows it.
constexpr ULONGLONG RETRY_MS = 1000;
// Refused updates in a row that make the thumbnail be registered anew: the compositor may have
// restarted, which leaves every handle dead.
constexpr int FAILURES_TO_REREGISTER = 2;

struct Mirroring {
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
    Method method;
    bool decided; // the thumbnail was tried, at the first pass that found the window in place
    bool closed;
    Presence last;     // what the previous pass found
    DWORD cloaked;     // DWMWA_CLOAKED of the root or the mirror, as last read; 0 when shown
    Placement shown;   // the thumbnail's placement, as the compositor last took it
    Placement tried;   // the last one it was told
    ULONGLONG triedAt; // when the compositor was last told or asked about the thumbnail
    int failures;      // updates refused in a row
};

Mirroring mirroring;

bool Same(const Placement& a, const Placement& b)
{
    return EqualRect(&a.dest, &b.dest) && EqualRect(&a.source, &b.source);
}

void StartMirroring(HDC dest, HDC source)
{
    mirroring = Mirroring{};
    mirroring.begun = true;
    mirroring.source = source;
    if (!source) {
        // The target was gone before its context could be taken: a closed target.
        mirroring.closed = true;
        return;
    }
    mirroring.picked = WindowFromDC(source);
    mirroring.mirror = WindowFromDC(dest);
    mirroring.method = Method::PLAIN;
    if (!mirroring.picked || !mirroring.mirror || mirroring.picked == GetDesktopWindow()) {
        // The whole screen, for a pick over nothing: copied as it always was.
        mirroring.method = Method::SCREEN;
        return;
    }
    mirroring.root = GetAncestor(mirroring.picked, GA_ROOT);
    if (!mirroring.root) {
        mirroring.root = mirroring.picked;
    }
    mirroring.rootContext = mirroring.root == mirroring.picked ? source : GetDC(mirroring.root);
    mirroring.context = ContextOf(mirroring.root);
}

// The mirror's own background, the system's button face (the grey of the X11 build's mirror),
// in the part of its client area that the region covers and the copy or thumbnail does not,
// where the region reaches past the picked window's client area. The static control paints none
// of its own (it draws only a bitmap, and has none), so what an earlier copy left there, or what
// a resize of the mirror brought, would stay. Nothing to fill where the region fills the mirror.
void FillOutside(HDC dest, const Placement& placement)
{
    HBRUSH brush = GetSysColorBrush(COLOR_BTNFACE);
    for (const RECT& strip : placement.fill) {
        if (!IsRectEmpty(&strip)) {
            FillRect(dest, &strip, brush);
        }
    }
}

void FillBlack(HDC dest, const RECT& whole)
{
    FillRect(dest, &whole, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
}

// Registers the thumbnail with its first placement; where the compositor refuses, the plain
// copy serves for the rest of the run.
bool Register(const Placement& placement)
{
    mirroring.failures = 0;
    mirroring.tried = placement;
    mirroring.triedAt = GetTickCount64();
    if (!StartThumbnail(mirroring.mirror, mirroring.root, placement)) {
        mirroring.method = Method::PLAIN;
        return false;
    }
    mirroring.method = Method::THUMBNAIL;
    mirroring.shown = placement;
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
    bool due = now - mirroring.triedAt >= RETRY_MS;
    bool taken = false;
    if (Same(wanted, mirroring.shown)) {
        if (!due) {
            return true;
        }
        mirroring.triedAt = now;
        taken = ThumbnailAlive();
    } else {
        if (mirroring.failures > 0 && Same(wanted, mirroring.tried) && !due) {
            return true;
        }
        mirroring.tried = wanted;
        mirroring.triedAt = now;
        taken = MoveThumbnail(wanted);
        if (taken) {
            mirroring.shown = wanted;
        }
    }
    if (taken) {
        mirroring.failures = 0;
        return true;
    }
    if (++mirroring.failures < FAILURES_TO_REREGISTER) {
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
    DWORD root = Cloaked(mirroring.root);
    DWORD mirror = Cloaked(mirroring.mirror);
    DWORD cloaked = root ? root : mirror;
    if (cloaked && !mirroring.cloaked) {
        SayCloaked(root, mirror);
    }
    mirroring.cloaked = cloaked;
    return !cloaked;
}

BOOL PlainPass(HDC dest, Presence seen, const Placement& now, const RECT& whole, DWORD rop)
{
    if (seen != Presence::PLACED) {
        // Closed, or minimized, where the window's context has nothing to give.
        mirroring.closed = seen == Presence::GONE;
        FillBlack(dest, whole);
        return 1;
    }
    FillOutside(dest, now);
    if (IsRectEmpty(&now.dest)) {
        return 1;
    }
    return ::BitBlt(dest, now.dest.left, now.dest.top, now.dest.right - now.dest.left,
                    now.dest.bottom - now.dest.top, mirroring.rootContext, now.source.left,
                    now.source.top, rop);
}

BOOL ThumbnailPass(HDC dest, Presence seen, bool restored, const Placement& now, const RECT& whole,
                   DWORD rop)
{
    if (seen == Presence::GONE) {
        // A closed window's thumbnail shows nothing; the mirror goes black, as on X11.
        EndThumbnail();
        mirroring.closed = true;
        FillBlack(dest, whole);
        return 1;
    }
    if (seen == Presence::MINIMIZED) {
        // Whatever the compositor shows of it.
        return 1;
    }
    // Restored from minimized: a thumbnail the compositor may have let go, registered anew
    // once.
    if (restored && !Reregister(now)) {
        return PlainPass(dest, seen, now, whole, rop);
    }
    if (!Shown()) {
        // Hidden, so that nothing stale shows when it comes back; placed again then.
        Tell(Placement{});
        FillBlack(dest, whole);
        return 1;
    }
    if (!Tell(now)) {
        return PlainPass(dest, seen, now, whole, rop);
    }
    FillOutside(dest, now);
    return 1;
}

} // namespace

BOOL MirrorCopy(HDC dest, HDC source, int x, int y, int cx, int cy, int x1, int y1, DWORD rop)
{
    if (!mirroring.begun || source != mirroring.source) {
        StartMirroring(dest, source);
    }
    RECT whole = {x, y, x + cx, y + cy};
    if (mirroring.closed) {
        FillBlack(dest, whole);
        return 1;
    }
    if (mirroring.method == Method::SCREEN) {
        return ::BitBlt(dest, x, y, cx, cy, source, x1, y1, rop);
    }
    Layout layout = {};
    layout.region = RECT{x1, y1, x1 + cx, y1 + cy};
    layout.at = POINT{x, y};
    Presence seen =
        Locate(mirroring.picked, mirroring.root, mirroring.context, mirroring.mirror, &layout);
    Placement now = seen == Presence::PLACED ? Place(layout) : Placement{};
    bool restored = mirroring.last == Presence::MINIMIZED && seen == Presence::PLACED;
    mirroring.last = seen;
    if (!mirroring.decided && seen == Presence::PLACED) {
        mirroring.decided = true;
        if (Register(now)) {
            FillOutside(dest, now);
            return 1;
        }
    }
    return mirroring.method == Method::THUMBNAIL
               ? ThumbnailPass(dest, seen, restored, now, whole, rop)
               : PlainPass(dest, seen, now, whole, rop);
}

} // namespace peephole::win32
