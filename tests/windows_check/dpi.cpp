// A target's DPI as Peephole meets it: its awareness, and the region placed in its own DPI
// context as Peephole places it (platform/win32/placement.cpp).
#include "check.h"

#include <algorithm>
#include <cstdio>

namespace {

using GetContext = DPI_AWARENESS_CONTEXT(WINAPI*)(HWND);
using SetContext = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
using GetAwareness = DPI_AWARENESS(WINAPI*)(DPI_AWARENESS_CONTEXT);
using GetDpi = UINT(WINAPI*)(HWND);

// An empty or merely touching overlap becomes the all-zero rectangle, and cutting that again gives
// zero once more, so a region once lost stays lost.
RECT cut(RECT a, RECT b)
{
    RECT r = {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
              std::min(a.bottom, b.bottom)};
    return r.left < r.right && r.top < r.bottom ? r : RECT{0, 0, 0, 0};
}

} // namespace

std::string awareness_text(HWND root)
{
    auto window_context = user32_function<GetContext>("GetWindowDpiAwarenessContext");
    auto awareness = user32_function<GetAwareness>("GetAwarenessFromDpiAwarenessContext");
    auto dpi = user32_function<GetDpi>("GetDpiForWindow");
    // All three functions are needed for the one line of text; if a lookup gives null, a message
    // is returned instead of a call through a null pointer.
    if (!window_context || !awareness || !dpi) {
        return "unknown: needs Windows 10 1607 or later";
    }
    // The order follows the DPI_AWARENESS values 0 to 2; the invalid value, -1, is caught by the
    // range test below before it can index the array.
    const char* names[] = {"DPI-unaware", "system-aware", "per-monitor aware"};
    DPI_AWARENESS aware = awareness(window_context(root));
    char text[120];
    std::snprintf(text, sizeof text, "%s, %u dpi (this program: per-monitor aware, %u dpi)",
                  aware >= 0 && aware <= 2 ? names[aware] : "invalid", dpi(root),
                  dpi(GetDesktopWindow()));
    return text;
}

RECT peephole_region(HWND hit, HWND root)
{
    auto window_context = user32_function<GetContext>("GetWindowDpiAwarenessContext");
    auto thread_context = user32_function<SetContext>("SetThreadDpiAwarenessContext");
    // The switch comes before any measuring, because window coordinates are reported in the units
    // of the calling thread's DPI context.
    DPI_AWARENESS_CONTEXT before =
        window_context && thread_context ? thread_context(window_context(root)) : nullptr;
    RECT client = {};
    GetClientRect(hit, &client);
    POINT origin = {0, 0};
    MapWindowPoints(hit, root, &origin, 1);
    // For a child at (30, 40) with a 400 x 300 client area this gives {130, 190, 770, 550}, which
    // the next cut reduces to {130, 190, 430, 340}.
    RECT region = {100 + origin.x, 150 + origin.y, 740 + origin.x, 510 + origin.y};
    region = cut(region, RECT{client.left + origin.x, client.top + origin.y,
                              client.right + origin.x, client.bottom + origin.y});
    for (HWND window = hit; window && window != root;) {
        window = GetAncestor(window, GA_PARENT);
        RECT area = {};
        GetClientRect(window, &area);
        if (window != root) {
            MapWindowPoints(window, root, reinterpret_cast<POINT*>(&area), 2);
        }
        region = cut(region, area);
    }
    // The caller goes on to map and read the screen in the program's own context, so the switch
    // must end here.
    if (before) {
        thread_context(before);
    }
    return region;
}
