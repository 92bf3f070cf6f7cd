// Where the region lies each pass, for the thumbnail and the plain copy alike. The program is
// per-monitor DPI aware, so the system would give it physical pixels, while a DPI-unaware or
// system-aware target draws in its own pixels, which the system stretches on a scaled monitor:
// the target's windows are asked in the target's own DPI context, so that the region means the
// target's client pixels, as its drawing context shows them.
#include "platform/placement.h"
#include "platform/win32/win32.h"

#include <algorithm>

namespace peephole::win32 {

namespace {

// Deeper than any real window tree; ends the walk should a parent chain loop.
constexpr int MAX_ANCESTORS = 64;

// Windows 10 1607 and later. Before that every window shares the program's DPI, so there is
// nothing to switch.
using GetContext = DPI_AWARENESS_CONTEXT(WINAPI*)(HWND);
using SetContext = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);

struct DpiCalls {
    bool resolved;
    GetContext windowContext;
    SetContext threadContext;
};

DpiCalls dpi;

template <typename Call> Call Resolve(HMODULE module, const char* name)
{
    // Through the one function type that casts to every other without a warning.
    return reinterpret_cast<Call>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Enters the given context; returns the thread's, to be put back, or null where none changed.
DPI_AWARENESS_CONTEXT EnterContext(DPI_AWARENESS_CONTEXT context)
{
    return context ? dpi.threadContext(context) : nullptr;
}

void LeaveContext(DPI_AWARENESS_CONTEXT before)
{
    if (before) {
        dpi.threadContext(before);
    }
}

// The part of a inside b; all zero where none is, as IntersectRect leaves it.
RECT Cut(const RECT& a, const RECT& b)
{
    RECT r = {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
              std::min(a.bottom, b.bottom)};
    return r.left < r.right && r.top < r.bottom ? r : RECT{0, 0, 0, 0};
}

RECT Moved(RECT r, LONG dx, LONG dy)
{
    return RECT{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

Area AreaOf(const RECT& r)
{
    return Area{r.left, r.top, r.right - r.left, r.bottom - r.top};
}

// All zero where a is empty, as IntersectRect leaves it.
RECT RectOf(const Area& a)
{
    return IsEmpty(a) ? RECT{0, 0, 0, 0} : RECT{a.x, a.y, a.x + a.width, a.y + a.height};
}

// The picked window's client area cut by each ancestor's, in the root's client coordinates:
// BitBlt of the root shows nothing of the picked window past any of them.
Presence Visible(HWND picked, HWND root, Layout* layout)
{
    RECT client;
    if (!GetClientRect(picked, &client)) {
        return Presence::GONE;
    }
    if (IsIconic(root)) {
        return Presence::MINIMIZED;
    }
    POINT origin = {0, 0};
    if (picked != root) {
        MapWindowPoints(picked, root, &origin, 1);
    }
    RECT visible = Moved(client, origin.x, origin.y);
    HWND window = picked;
    for (int depth = 0; window != root && depth < MAX_ANCESTORS; ++depth) {
        window = GetAncestor(window, GA_PARENT);
        RECT area;
        if (!window || !GetClientRect(window, &area)) {
            return Presence::GONE;
        }
        if (window != root) {
            MapWindowPoints(window, root, reinterpret_cast<POINT*>(&area), 2);
        }
        visible = Cut(visible, area);
    }
    layout->origin = origin;
    layout->visible = visible;
    return Presence::PLACED;
}

} // namespace

DPI_AWARENESS_CONTEXT ContextOf(HWND root)
{
    if (!dpi.resolved) {
        dpi.resolved = true;
        HMODULE user32 = GetModuleHandleA("user32.dll");
        if (user32) {
            dpi.windowContext = Resolve<GetContext>(user32, "GetWindowDpiAwarenessContext");
            dpi.threadContext = Resolve<SetContext>(user32, "SetThreadDpiAwarenessContext");
        }
    }
    return dpi.windowContext && dpi.threadContext ? dpi.windowContext(root) : nullptr;
}

Presence Locate(HWND picked, HWND root, DPI_AWARENESS_CONTEXT context, HWND mirror, Layout* layout)
{
    DPI_AWARENESS_CONTEXT before = EnterContext(context);
    Presence seen = Visible(picked, root, layout);
    LeaveContext(before);
    if (seen == Presence::PLACED && !GetClientRect(mirror, &layout->room)) {
        layout->room = RECT{0, 0, 0, 0};
    }
    return seen;
}

Placement Place(const Layout& layout)
{
    // The region in the root's client coordinates, where the visible part is given.
    Area region = AreaOf(Moved(layout.region, layout.origin.x, layout.origin.y));
    RegionLayout rule = LayOutRegion(region, AreaOf(layout.visible), AreaOf(layout.room),
                                     layout.at.x, layout.at.y, true);
    Placement placement;
    placement.dest = RectOf(rule.to);
    placement.source = RectOf(rule.from);
    for (int i = 0; i < 4; ++i) {
        placement.fill[i] = RectOf(rule.fill[i]);
    }
    return placement;
}

} // namespace peephole::win32
