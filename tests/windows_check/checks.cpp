// One line per check of what the compositor's thumbnails do where the documentation is silent,
// each on windows of the program's own with known pixels, read back from the screen.
#include "check.h"

#include <shobjidl.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <utility>

namespace {

// The window that thumbnails are registered into. run_checks makes it once and destroys it at the
// end, and the checks share it, so a check that moves, covers or paints it has to put it back
// before the next one reads the screen.
HWND mirror = nullptr;
// check_thumbnail measures this in screen pixels and read_dest adds it to what it reads. It does
// not follow the mirror, so it holds only while the mirror stands where it stood when measured.
POINT dest_origin = {0, 0}; // where rcDestination (0, 0) lands on the screen
// While this is empty, run_checks goes on to the checks that need a thumbnail. Once set, it
// becomes the reason printed for each of them.
std::string no_thumbnail;   // why no check can run, once the first thumbnail failed
// check_focus hands the foreground back to this window before each trial and once more at the end.
HWND console = nullptr;     // the foreground window at the start: the terminal it runs in

// As large as kDest, 200 x 150, so a thumbnail of it is drawn unscaled and can be compared pixel
// by pixel. It starts at (100, 100) so that a wrong offset shows up as other pattern coordinates.
constexpr RECT kRegion = {100, 100, 300, 250};
constexpr RECT kDest = {0, 0, 200, 150};

// Flushed at once because a check can take many seconds: the results so far stay visible even if a
// later check stalls.
void line(const char* name, const std::string& text)
{
    std::printf("%s: %s\n", name, text.c_str());
    std::fflush(stdout);
}

// Takes a position relative to the work area plus a size, and returns screen edges: at(20, 60,
// 400, 300) in a work area starting at (0, 0) is {20, 60, 420, 360}.
RECT at(int x, int y, int w, int h)
{
    RECT area = work_area();
    return RECT{area.left + x, area.top + y, area.left + x + w, area.top + y + h};
}

// Placed at x 480, to the right of the mirror made at 20 with width 400, so that the source does
// not cover the pixels read back from the mirror.
HWND source_window(Paint paint = kPattern, bool menu = false)
{
    return make_window("windows_check source", paint, at(480, 60, 400, 300), false, menu, false);
}

// Accepts null, which is what attach leaves behind when it fails. The checks can therefore clean
// up without looking at how attach ended.
HRESULT detach(HTHUMBNAIL thumb)
{
    if (!thumb || !dwm_has("DwmUnregisterThumbnail")) {
        return kSkipped;
    }
    return DwmUnregisterThumbnail(thumb);
}

// Registers source and shows src at dst; "" or why not.
std::string attach(HWND source, RECT src, RECT dst, HTHUMBNAIL* thumb)
{
    *thumb = nullptr;
    if (!dwm_has("DwmRegisterThumbnail")) {
        return "DwmRegisterThumbnail is not safe to call here";
    }
    HRESULT hr = DwmRegisterThumbnail(mirror, source, thumb);
    if (FAILED(hr)) {
        return "DwmRegisterThumbnail " + hr_text(hr);
    }
    hr = thumb_show(*thumb, src, dst, true);
    if (FAILED(hr)) {
        // A registration that cannot be shown is undone here and the handle cleared, so the caller
        // gets either a shown thumbnail or null and never has to release a half-made one.
        detach(*thumb);
        *thumb = nullptr;
        return "DwmUpdateThumbnailProperties " + hr_text(hr);
    }
    // The compositor draws on its own schedule. Reading the screen straight after the update could
    // still catch the previous frame.
    settle(400);
    return "";
}

// Takes a rectangle in rcDestination coordinates and moves it to the screen. With dest_origin (28,
// 91), {100, 0, 101, 150} reads the screen column at x 128 from y 91 to 241.
std::vector<DWORD> read_dest(RECT dst)
{
    return read_screen(RECT{dest_origin.x + dst.left, dest_origin.y + dst.top,
                            dest_origin.x + dst.right, dest_origin.y + dst.bottom});
}

// Only the left and top of src are used: the pixel at dst's corner is compared with the pattern at
// that point, and its neighbours one to one from there. The size comes from dst, so callers may
// leave src's right and bottom at zero.
Seen shown(RECT src, RECT dst)
{
    return look(read_dest(dst), dst.right - dst.left, dst.bottom - dst.top, src.left, src.top);
}

int count(const std::vector<DWORD>& pixels, DWORD rgb)
{
    int n = 0;
    for (DWORD pixel : pixels) {
        n += pixel == rgb ? 1 : 0;
    }
    return n;
}

// The tests run from the strictest to the loosest and the first that holds wins. For the full 200
// x 150 destination, 30000 pixels, "exact" needs 29400, background or black needs 27000, and a
// moved or scaled pattern needs only 15000 counting exact ones too.
std::string verdict(const Seen& s)
{
    const char* what = "a mixture";
    if (s.exact * 100 >= s.total * 98) {
        what = "the region exact";
    } else if (s.background * 10 >= s.total * 9) {
        what = "nothing drawn: the mirror's background";
    } else if (s.black * 10 >= s.total * 9) {
        what = "black";
    } else if ((s.exact + s.pattern) * 2 >= s.total) {
        what = "the pattern, moved or scaled";
    }
    return std::string(what) + " (" + seen_text(s) + ")";
}

// Draws straight into the client area, outside WM_PAINT, so the colour lasts only until the window
// next repaints itself. InvalidateRect is how the callers get rid of it.
void fill(HWND hwnd, RECT r, DWORD rgb)
{
    HDC dc = GetDC(hwnd);
    // The colours here are 0xRRGGBB while a COLORREF keeps red in the low byte, so the channels
    // are taken apart and put together again by RGB. 0x112233 becomes RGB(0x11, 0x22, 0x33).
    HBRUSH brush = CreateSolidBrush(RGB(rgb >> 16, rgb >> 8 & 255, rgb & 255));
    FillRect(dc, &r, brush);
    DeleteObject(brush);
    ReleaseDC(hwnd, dc);
}

// Draws a mark into the source at the region's top-left and tells whether the mirror shows it.
std::string live(HWND source)
{
    // kRegion's top-left corner appears at the destination's (0, 0), so a mark of 40 x 40 there
    // must turn up in the first 40 x 40 destination pixels if the thumbnail follows its source.
    fill(source, RECT{kRegion.left, kRegion.top, kRegion.left + 40, kRegion.top + 40}, kGreen);
    settle(400);
    int marked = count(read_dest(RECT{0, 0, 40, 40}), kGreen);
    // Asks the source to repaint itself over the mark, which would otherwise count as wrong pixels
    // when the pattern is compared again.
    InvalidateRect(source, nullptr, FALSE);
    // Nine tenths of the 40 x 40 = 1600 pixels are enough, that is 1440, and they must have
    // exactly the mark's colour.
    return marked * 10 >= 1600 * 9 ? "live: a change drawn meanwhile shows"
                                   : "frozen: a change drawn meanwhile does not show (" +
                                         std::to_string(marked) + " of 1600 pixels)";
}

// 0xFFFFFFFF stands for "could not be read". It cannot be confused with 0, which means not
// cloaked, or with the small flag values the attribute reports.
DWORD cloaked(HWND hwnd)
{
    DWORD value = 0;
    if (!dwm_has("DwmGetWindowAttribute") ||
        FAILED(DwmGetWindowAttribute(hwnd, DWMWA_CLOAKED, &value, sizeof value))) {
        return 0xFFFFFFFF;
    }
    return value;
}

std::string cloaked_text(HWND hwnd)
{
    DWORD value = cloaked(hwnd);
    return value == 0xFFFFFFFF ? "DWMWA_CLOAKED unread" : "DWMWA_CLOAKED " + std::to_string(value);
}

// The first check: registers, and finds where the destination's origin lies.
void check_thumbnail()
{
    HWND source = source_window();
    HTHUMBNAIL thumb = nullptr;
    std::string failed = attach(source, kRegion, kDest, &thumb);
    if (!failed.empty()) {
        // Must be set before returning: run_checks looks at it right after this check to decide
        // whether the others can run.
        no_thumbnail = "no thumbnail: " + failed;
        line("thumbnail", "failed: " + failed + "; Peephole would use its plain copy here");
        line("origin", "not checked: " + no_thumbnail);
        DestroyWindow(source);
        return;
    }
    // Where the pattern's (0, 0) lies: the offset most of the window's pixels agree on.
    RECT outer;
    // The whole window is searched, frame included, because the compositor may count the
    // destination from somewhere other than the client area.
    GetWindowRect(mirror, &outer);
    std::vector<DWORD> pixels = read_screen(outer);
    std::map<std::pair<int, int>, int> offsets;
    int w = outer.right - outer.left;
    for (size_t i = 0; i < pixels.size(); ++i) {
        int px = 0;
        int py = 0;
        if (pattern_decode(pixels[i], &px, &py)) {
            int x = outer.left + static_cast<int>(i) % w;
            int y = outer.top + static_cast<int>(i) / w;
            // Each pixel that decodes votes for the screen position the pattern's (0, 0) would
            // have. One at screen (150, 200) showing pattern pixel (122, 109) votes for (28, 91).
            // Stray pixels that happen to decode scatter their votes, while the thumbnail's own
            // agree.
            ++offsets[{x - px, y - py}];
        }
    }
    std::pair<int, int> best = {0, 0};
    int votes = 0;
    for (const auto& [offset, n] : offsets) {
        // With equal votes the smaller offset stays, since the map is walked in ascending order.
        if (n > votes) {
            best = offset;
            votes = n;
        }
    }
    RECT client = client_on_screen(mirror);
    // The client area's corner is the assumption until the votes say otherwise. It has to be set
    // before shown() is called below, because that reads relative to it.
    dest_origin = {client.left, client.top};
    // An unscaled thumbnail gives up to 30000 agreeing votes. Below 1000 the offset is not
    // believed and the assumed origin stays.
    if (votes < 1000) {
        line("thumbnail", "registered, but " + verdict(shown(kRegion, kDest)));
        line("origin", "not found: no pattern in the mirror window");
    } else {
        // The votes locate the pattern's (0, 0), but the thumbnail begins at the pattern's (100,
        // 100). Adding kRegion's corner gives the first pixel drawn: an offset of (-72, -9) puts
        // the origin at (28, 91).
        dest_origin = {best.first + kRegion.left, best.second + kRegion.top};
        line("thumbnail", "registered and shown: " + verdict(shown(kRegion, kDest)));
        char text[200];
        int dx = dest_origin.x - client.left;
        int dy = dest_origin.y - client.top;
        // Starts as the window rectangle, so if the attribute cannot be read the visible-frame
        // case below equals the window-rectangle case tested before it and is not reported by
        // mistake.
        RECT frame = outer;
        if (dwm_has("DwmGetWindowAttribute")) {
            DwmGetWindowAttribute(mirror, DWMWA_EXTENDED_FRAME_BOUNDS, &frame, sizeof frame);
        }
        // The client area is tested first, then the window rectangle, then the visible frame.
        // Where two of these share a corner, the earlier name is reported.
        if (dx == 0 && dy == 0) {
            std::snprintf(text, sizeof text,
                          "the mirror's client area: rcDestination (0,0) is its client (0,0)");
        } else if (dest_origin.x == outer.left && dest_origin.y == outer.top) {
            std::snprintf(text, sizeof text,
                          "the mirror's window rectangle: rcDestination (0,0) is client (%d,%d)",
                          dx, dy);
        } else if (dest_origin.x == frame.left && dest_origin.y == frame.top) {
            std::snprintf(text, sizeof text,
                          "the visible frame: rcDestination (0,0) is client (%d,%d)", dx, dy);
        } else {
            std::snprintf(text, sizeof text, "elsewhere: rcDestination (0,0) is client (%d,%d)", dx,
                          dy);
        }
        line("origin", text);
    }
    detach(thumb);
    DestroyWindow(source);
}

// Paints the mirror's whole client area, including the part under the thumbnail, and then looks at
// which of the two the screen shows there.
void check_gdi()
{
    HWND source = source_window();
    HTHUMBNAIL thumb = nullptr;
    attach(source, kRegion, kDest, &thumb);
    RECT client;
    GetClientRect(mirror, &client);
    fill(mirror, client, kCyan);
    settle(300);
    Seen inside = shown(kRegion, kDest);
    // A 50 x 50 patch starting 10 pixels to the right of the destination serves as the control: it
    // shows that the GDI drawing reached the screen at all, without which an intact thumbnail
    // would prove nothing.
    int around = count(read_dest(RECT{kDest.right + 10, 0, kDest.right + 60, 50}), kCyan);
    std::string what = inside.exact * 100 >= inside.total * 98
                           ? "the thumbnail stays above the mirror's own GDI drawing"
                           : "the mirror's GDI drawing shows where the thumbnail is";
    line("gdi", what + " (inside: " + seen_text(inside) + "; beside it " + std::to_string(around) +
                    " of 2500 pixels drawn by GDI)");
    // Brings the mirror's own background back, which the later checks have to recognise where no
    // thumbnail is drawn.
    InvalidateRect(mirror, nullptr, FALSE);
    detach(thumb);
    DestroyWindow(source);
}

// Expects the state check_edge sets up: a client area of 200 x 200 under a region from (100, 100),
// so that only the destination's first 100 x 100 pixels still have a source. It reads that part
// and the part beyond it separately.
std::string past_edge()
{
    Seen whole = shown(kRegion, kDest);
    // The right half of the destination stands for source columns 200 to 299, which no longer
    // exist after the shrink. Comparing it with the old pattern there is what reveals stale
    // pixels.
    Seen past = shown(RECT{kRegion.left + 100, kRegion.top, 0, 0}, RECT{100, 0, 200, 150});
    Seen inside = shown(kRegion, RECT{0, 0, 100, 100});
    // If the remaining part is exact, nothing was rescaled and only the area past the edge is left
    // to classify. If that is neither background, black nor stale, control falls through to the
    // general text at the end.
    if (inside.exact * 100 >= inside.total * 98) {
        if (past.background * 10 >= past.total * 9) {
            return "cut: the mirror's background past it";
        }
        if (past.black * 10 >= past.total * 9) {
            return "cut: black past it";
        }
        if (past.exact * 100 >= past.total * 98) {
            return "stale: past it the pixels from before the resize";
        }
    } else if ((whole.exact + whole.pattern) * 2 >= whole.total && whole.scale_x != 0 &&
               std::fabs(whole.scale_x - 1) > 0.05) {
        char text[80];
        // Fitting the remaining 100 x 100 pixels into 200 x 150 would enlarge them 2 times across
        // and 1.5 times down. The test asks for more than 0.05 away from 1, so small errors in the
        // measured scale do not count as stretching.
        std::snprintf(text, sizeof text, "stretched: what is left fills it (scale %.2f x %.2f)",
                      whole.scale_x, whole.scale_y);
        return text;
    }
    return "inside " + verdict(inside) + "; past it " + verdict(past);
}

void check_edge()
{
    HWND source = source_window();
    HTHUMBNAIL thumb = nullptr;
    attach(source, kRegion, kDest, &thumb);
    // The region (100..300, 100..250) now reaches 100 columns and 50 rows past the client area.
    resize_client(source, 200, 200);
    settle(400);
    // Measured twice on purpose: first what the compositor does by itself when the source shrinks,
    // then what it does once the same rectangles have been set again.
    std::string before = past_edge();
    HRESULT hr = thumb_show(thumb, kRegion, kDest, true);
    settle(400);
    line("edge", "the source shrank under the region: " + before + "; after an update (" +
                     hr_text(hr) + "): " + past_edge());
    detach(thumb);
    DestroyWindow(source);
}

void check_menu()
{
    HWND source = source_window(kPattern, true);
    HTHUMBNAIL thumb = nullptr;
    // Starts at (0, 0) instead of kRegion's corner, because only the topmost rows can tell whether
    // the menu bar is counted.
    RECT src = {0, 0, 200, 150};
    attach(source, src, kDest, &thumb);
    Seen seen = shown(src, kDest);
    MENUBARINFO bar = {};
    // GetMenuBarInfo requires the structure's size to be filled in. If the call fails, the bar
    // stays zeroed and the text reports 0 rows.
    bar.cbSize = sizeof bar;
    GetMenuBarInfo(source, OBJID_MENU, 0, &bar);
    std::string height =
        "the menu bar is " + std::to_string(bar.rcBar.bottom - bar.rcBar.top) + " rows";
    // The first row of the middle column that shows the pattern, and the row it shows.
    std::vector<DWORD> column = read_dest(RECT{100, 0, 101, 150});
    int first = -1;
    int shows = 0;
    // Stops at the first row that decodes, with shows holding the pattern row seen there. If a bar
    // of 20 rows comes first, that is first = 20 and shows = 0; if no row decodes, first stays -1
    // and the result is unclear.
    for (int y = 0; y < 150 && first < 0; ++y) {
        int px = 0;
        if (pattern_decode(column[static_cast<size_t>(y)], &px, &shows)) {
            first = y;
        }
    }
    // An exact match from the first row on means the thumbnail began below the menu bar. The other
    // case also asks for shows == 0, so that the pattern is known to be pushed down whole and not
    // cut off at the top.
    if (seen.exact * 100 >= seen.total * 98) {
        line("menu",
             "not client area: the thumbnail starts at the client's first row (" + height + ")");
    } else if (first > 0 && shows == 0) {
        line("menu", "counted as client area: the client's first row shows " +
                         std::to_string(first) + " rows down (" + height + ")");
    } else {
        line("menu", "unclear: " + verdict(seen) + " (" + height + ")");
    }
    detach(thumb);
    DestroyWindow(source);
}

// Where along a row (or column) the first quadrant's colour gives way to the second's.
int boundary(const std::vector<DWORD>& line_pixels, DWORD from, DWORD to)
{
    // Adds up the differences of the three colour channels, so a pixel blended at the edge by
    // scaling goes to whichever colour it is nearer to.
    auto distance = [](DWORD a, DWORD b) {
        int d = 0;
        for (int shift = 0; shift < 24; shift += 8) {
            d += std::abs(static_cast<int>(a >> shift & 255) - static_cast<int>(b >> shift & 255));
        }
        return d;
    };
    for (size_t i = 0; i < line_pixels.size(); ++i) {
        // A pixel equally far from both still belongs to the first colour. A row whose first 100
        // pixels are the first colour gives 100, the index of the first pixel past them.
        if (distance(line_pixels[i], to) < distance(line_pixels[i], from)) {
            return static_cast<int>(i);
        }
    }
    // No pixel came nearer to the second colour, so there is no edge within the row.
    return -1;
}

using SetContext = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
using GetDpi = UINT(WINAPI*)(HWND);

// A source of 100 x 100 quadrants made in the DPI context given, on the monitor given (the
// mirror's when null), and which units its thumbnail's rcSource counts in, with GetClientRect
// in both contexts and the size the compositor reports.
std::string quadrant_units(DPI_AWARENESS_CONTEXT context, HMONITOR monitor)
{
    // Both functions are called without a test for null, so callers must have asked
    // mixed_dpi_supported first.
    auto set_context = user32_function<SetContext>("SetThreadDpiAwarenessContext");
    auto get_dpi = user32_function<GetDpi>("GetDpiForWindow");
    // A window takes its DPI awareness from the thread at the moment it is created. The thread is
    // switched only for that and for the source's own view of its size, then switched back so that
    // the measuring happens in the program's usual context.
    DPI_AWARENESS_CONTEXT old = set_context(context);
    RECT place = at(480, 60, 400, 300);
    if (monitor) {
        // On a chosen monitor the source gets the same 400 x 300 size, 60 pixels in from the
        // corner of that monitor's work area. at() is of no use here, as it takes no monitor.
        MONITORINFO info = {};
        info.cbSize = sizeof info;
        GetMonitorInfoA(monitor, &info);
        place = RECT{info.rcWork.left + 60, info.rcWork.top + 60, info.rcWork.left + 460,
                     info.rcWork.top + 360};
    }
    HWND source = make_window("windows_check source", kQuadrants, place, false, false, false);
    RECT own = {};
    // Has to be read before the context is restored: GetClientRect answers in the units of the
    // calling thread, and the same call after the switch gives the second size in the report.
    GetClientRect(source, &own);
    set_context(old);
    RECT ours = {};
    GetClientRect(source, &ours);
    UINT dpi = get_dpi(source);
    HTHUMBNAIL thumb = nullptr;
    RECT src = {0, 0, 200, 200};
    std::string failed = attach(source, src, RECT{0, 0, 200, 200}, &thumb);
    if (!failed.empty()) {
        DestroyWindow(source);
        return "not checked: " + failed;
    }
    // One row at y 50 crosses from the first quadrant into the second, and the column at x 50
    // crosses from the first into the third. Both lines run through the middle of a 100-pixel
    // quadrant, away from the other edge.
    int across = boundary(read_dest(RECT{0, 50, 200, 51}), kQuadrant[0], kQuadrant[1]);
    std::vector<DWORD> column = read_dest(RECT{50, 0, 51, 200});
    int down = boundary(column, kQuadrant[0], kQuadrant[2]);
    int physical = static_cast<int>(100 * dpi / 96);
    const char* units = "neither logical nor physical pixels";
    if (std::abs(across - 100) <= 3 && std::abs(down - 100) <= 3) {
        units = "logical pixels (the source's own)";
    } else if (std::abs(across - physical) <= 3 && std::abs(down - physical) <= 3) {
        units = "physical pixels (the screen's)";
    }
    SIZE size = {0, 0};
    if (dwm_has("DwmQueryThumbnailSourceSize")) {
        DwmQueryThumbnailSourceSize(thumb, &size);
    }
    // Peephole's plain copy: BitBlt from the source's drawing context, taken here.
    HDC dc = GetDC(source);
    // The same row as the one sampled from the thumbnail, so the two edges in the report can be
    // compared directly. Source and target are the same rectangle, which means the copy is not
    // scaled.
    RECT row = {0, 50, 200, 51};
    int copied = boundary(read_context(dc, row, row, SRCCOPY), kQuadrant[0], kQuadrant[1]);
    ReleaseDC(source, dc);
    char text[500];
    std::snprintf(text, sizeof text,
                  "at %u dpi its rcSource is in %s: its 100-pixel quadrant ends at %d across and "
                  "%d down (logical 100, physical %d); BitBlt from its context: at %d across; "
                  "GetClientRect %ldx%ld in its own context, %ldx%ld in a per-monitor-aware one; "
                  "DwmQueryThumbnailSourceSize %ldx%ld",
                  dpi, units, across, down, physical, copied, own.right, own.bottom, ours.right,
                  ours.bottom, size.cx, size.cy);
    detach(thumb);
    DestroyWindow(source);
    return text;
}

// Both functions are looked up at run time, so the program also starts on a Windows that lacks
// them and can report that instead.
bool mixed_dpi_supported()
{
    return user32_function<SetContext>("SetThreadDpiAwarenessContext") &&
           user32_function<GetDpi>("GetDpiForWindow");
}

void check_dpi()
{
    if (!mixed_dpi_supported()) {
        line("dpi", "not checked: needs Windows 10 1607 or later (windows of mixed DPI awareness)");
        return;
    }
    UINT dpi = user32_function<GetDpi>("GetDpiForWindow")(mirror);
    // At 96 dpi 100 logical pixels are also 100 physical ones, so the two possible answers could
    // not be told apart.
    if (dpi == 96) {
        line("dpi", "not checked: the monitor is not scaled (96 dpi); set it to 125% or more in "
                    "Settings and run again");
        return;
    }
    line("dpi", "a DPI-unaware source: " + quadrant_units(DPI_AWARENESS_CONTEXT_UNAWARE, nullptr));
}

// Called once per monitor. Returning FALSE ends the enumeration at the first monitor whose scale
// differs from the mirror's, which is stored through found; if none does, the caller's handle
// stays null.
BOOL CALLBACK other_scale(HMONITOR monitor, HDC, LPRECT, LPARAM found)
{
    using GetDpiForMonitor = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    HMODULE shcore = LoadLibraryA("shcore.dll");
    auto get = shcore ? reinterpret_cast<GetDpiForMonitor>(reinterpret_cast<void (*)()>(
                            GetProcAddress(shcore, "GetDpiForMonitor")))
                      : nullptr;
    UINT x = 0;
    UINT y = 0;
    UINT mine = user32_function<GetDpi>("GetDpiForWindow")(mirror);
    if (get && SUCCEEDED(get(monitor, 0, &x, &y)) && x != mine) {
        *reinterpret_cast<HMONITOR*>(found) = monitor;
        return FALSE;
    }
    return TRUE;
}

// A system-aware source is drawn at the system's DPI (the primary monitor's at sign-in) and
// stretched on a monitor of another scale; a per-monitor-aware one never is.
void check_scaled_sources()
{
    // This check owns two lines of the report, so each way out of it prints both.
    if (!mixed_dpi_supported()) {
        line("system-aware", "not checked: needs Windows 10 1607 or later");
        line("monitor", "not checked: needs Windows 10 1607 or later");
        return;
    }
    line("system-aware", "a system-aware source here: " +
                             quadrant_units(DPI_AWARENESS_CONTEXT_SYSTEM_AWARE, nullptr));
    HMONITOR other = nullptr;
    EnumDisplayMonitors(nullptr, nullptr, other_scale, reinterpret_cast<LPARAM>(&other));
    if (!other) {
        line("monitor", "not checked: no second monitor at another scale; add one (or set the "
                        "second one's scale apart) and run again");
        return;
    }
    line("monitor", "on a monitor at another scale, system-aware: " +
                        quadrant_units(DPI_AWARENESS_CONTEXT_SYSTEM_AWARE, other) +
                        "; per-monitor aware: " +
                        quadrant_units(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, other));
}

// The mirror moved and shrunk below its thumbnail's rcDestination: whether the compositor
// draws the thumbnail past the mirror's client area (over its frame and beyond).
void check_shrunk()
{
    HWND source = source_window();
    HTHUMBNAIL thumb = nullptr;
    attach(source, kRegion, kDest, &thumb);
    RECT outer;
    GetWindowRect(mirror, &outer);
    RECT client = client_on_screen(mirror);
    // SetWindowPos takes the outer size while the check wants a client area of 120 x 90, so the
    // frame is measured first. With a frame of 16 x 39, the window has to become 136 x 129.
    int frame_w = (outer.right - outer.left) - (client.right - client.left);
    int frame_h = (outer.bottom - outer.top) - (client.bottom - client.top);
    SetWindowPos(mirror, nullptr, outer.left + 40, outer.top + 40, 120 + frame_w, 90 + frame_h,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    settle(400);
    // dest_origin no longer applies once the mirror has moved, so this check reads relative to the
    // new client area with read_screen instead of read_dest.
    RECT now = client_on_screen(mirror);
    // Together the two rectangles are what the 200 x 150 destination covers outside a 120 x 90
    // client area: 80 x 150 on the right and 120 x 60 below, 19200 pixels.
    std::vector<DWORD> right = read_screen(RECT{now.right, now.top, now.left + 200, now.top + 150});
    std::vector<DWORD> below = read_screen(RECT{now.left, now.bottom, now.right, now.top + 150});
    int past = 0;
    for (const std::vector<DWORD>* part : {&right, &below}) {
        for (DWORD pixel : *part) {
            int px = 0;
            int py = 0;
            // Any pixel that decodes counts, wherever in the pattern it comes from. A single one
            // is enough for the report to say that the thumbnail was drawn past the client area.
            past += pattern_decode(pixel, &px, &py) ? 1 : 0;
        }
    }
    int w = now.right - now.left;
    int h = now.bottom - now.top;
    Seen inside = look(read_screen(now), w, h, kRegion.left, kRegion.top);
    size_t around = right.size() + below.size();
    line("shrunk",
         std::string(past == 0 ? "clipped to its client area" : "drawn past its client area") +
             ": moved and shrunk to " + std::to_string(w) + "x" + std::to_string(h) +
             " under a 200x150 thumbnail, " + std::to_string(past) + " of " +
             std::to_string(around) +
             " pixels beside and below it show the source; "
             "inside: " +
             verdict(inside));
    // Puts the mirror back at its old place and size, because dest_origin is a fixed screen
    // position that the later checks rely on.
    SetWindowPos(mirror, nullptr, outer.left, outer.top, outer.right - outer.left,
                 outer.bottom - outer.top, SWP_NOZORDER | SWP_NOACTIVATE);
    settle(300);
    detach(thumb);
    DestroyWindow(source);
}

void check_minimized()
{
    HWND source = source_window();
    HTHUMBNAIL thumb = nullptr;
    attach(source, kRegion, kDest, &thumb);
    ShowWindow(source, SW_MINIMIZE);
    settle(1000);
    std::string minimized = verdict(shown(kRegion, kDest));
    // Asked before the window is restored, so that the report can say if the source never was
    // minimized.
    bool iconic = IsIconic(source) != FALSE;
    // Restores the source without making it the active window.
    ShowWindow(source, SW_SHOWNOACTIVATE);
    settle(1000);
    line("minimized", std::string(iconic ? "" : "(IsIconic says no) ") + minimized +
                          "; restored: " + verdict(shown(kRegion, kDest)));
    detach(thumb);
    DestroyWindow(source);
}

// Presses the keys in the order given and releases them in reverse: {VK_LWIN, 'D'} becomes Win
// down, D down, D up, Win up. They go out in one SendInput call, so no other input gets between
// them and the modifier is still held when the last key arrives.
void press(std::initializer_list<WORD> keys)
{
    std::vector<INPUT> inputs;
    for (WORD key : keys) {
        INPUT input = {};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = key;
        inputs.push_back(input);
    }
    for (auto key = keys.end(); key != keys.begin();) {
        INPUT input = {};
        input.type = INPUT_KEYBOARD;
        // keys.end() points one past the last key, so the step back comes before the read. The
        // loop head therefore has no step of its own.
        input.ki.wVk = *--key;
        input.ki.dwFlags = KEYEVENTF_KEYUP;
        inputs.push_back(input);
    }
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

// As a user does it: Win+D shows the desktop, Alt+Tab brings the source back. Whether the
// thumbnail is live again by itself, and after it was registered anew (which Peephole does).
void check_restore()
{
    HWND source = source_window();
    HTHUMBNAIL thumb = nullptr;
    attach(source, kRegion, kDest, &thumb);
    // Alt+Tab goes back to the window used last, so the source has to be the active one before the
    // desktop is shown.
    SetForegroundWindow(source);
    settle(300);
    press({VK_LWIN, 'D'});
    settle(1500);
    bool iconic = IsIconic(source) != FALSE;
    press({VK_MENU, VK_TAB});
    settle(1500);
    // Win+D can put the mirror away as well. It must be visible and on top again before its pixels
    // are read, or the screen would show something else in its place.
    if (IsIconic(mirror)) {
        ShowWindow(mirror, SW_SHOWNOACTIVATE);
    }
    SetWindowPos(mirror, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    settle(600);
    // Both are asked for, since Alt+Tab may have picked another window.
    bool back = GetForegroundWindow() == source && !IsIconic(source);
    std::string again = verdict(shown(kRegion, kDest)) + ", " + live(source);
    // Released before attach runs again, because attach begins by clearing the handle and the old
    // registration could then no longer be removed.
    detach(thumb);
    attach(source, kRegion, kDest, &thumb);
    line("restore", std::string("Win+D ") + (iconic ? "minimized" : "did not minimize") +
                        " the source, Alt+Tab " +
                        (back ? "brought it back" : "did not bring it back") + ": " + again +
                        "; registered anew: " + verdict(shown(kRegion, kDest)));
    detach(thumb);
    DestroyWindow(source);
}

void check_cloaked()
{
    if (!dwm_has("DwmSetWindowAttribute")) {
        line("cloaked", "not checked: DwmSetWindowAttribute is not safe to call here");
        return;
    }
    HWND source = source_window();
    HTHUMBNAIL thumb = nullptr;
    attach(source, kRegion, kDest, &thumb);
    BOOL on = TRUE;
    HRESULT hr = DwmSetWindowAttribute(source, DWMWA_CLOAK, &on, sizeof on);
    settle(400);
    std::string state = cloaked_text(source);
    // Read before live() draws its mark into the source, so the mark cannot count against the
    // pattern.
    std::string seen = verdict(shown(kRegion, kDest));
    line("cloaked", "cloaked by itself (DWMWA_CLOAK " + hr_text(hr) + ", " + state + "): " + seen +
                        "; " + live(source));
    on = FALSE;
    DwmSetWindowAttribute(source, DWMWA_CLOAK, &on, sizeof on);
    detach(thumb);
    DestroyWindow(source);
}

// Another virtual desktop: the shell cloaks the source (DWMWA_CLOAKED 2). Its desktops are
// listed nowhere documented; the shell keeps their ids under Explorer's key.
void check_desktop()
{
    IVirtualDesktopManager* desktops = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_VirtualDesktopManager, nullptr, CLSCTX_ALL,
                                  IID_IVirtualDesktopManager, reinterpret_cast<void**>(&desktops));
    if (FAILED(hr)) {
        line("desktop", "not checked: no virtual desktop manager (" + hr_text(hr) + ")");
        line("mirror desktop", "not checked: no virtual desktop manager");
        return;
    }
    // Room for 16 desktops. A longer list makes the registry call fail rather than overrun the
    // array, and then no other desktop is looked for.
    GUID ids[16];
    DWORD size = sizeof ids;
    GUID here = {};
    desktops->GetWindowDesktopId(mirror, &here);
    LSTATUS status =
        RegGetValueA(HKEY_CURRENT_USER,
                     "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VirtualDesktops",
                     "VirtualDesktopIDs", RRF_RT_REG_BINARY, nullptr, ids, &size);
    const GUID* other = nullptr;
    // size now holds the bytes actually read, 16 for each id: 32 bytes are two desktops. The loop
    // stops at the first that is not the mirror's, and other then points into ids.
    for (DWORD i = 0; status == ERROR_SUCCESS && i < size / sizeof(GUID); ++i) {
        if (!IsEqualGUID(ids[i], here)) {
            other = &ids[i];
            break;
        }
    }
    if (!other) {
        line("desktop", "not checked: one virtual desktop only; add one (Win+Ctrl+D, then "
                        "Win+Ctrl+Left) and run again");
        line("mirror desktop", "not checked: one virtual desktop only");
        desktops->Release();
        return;
    }
    HWND source = source_window();
    HTHUMBNAIL thumb = nullptr;
    attach(source, kRegion, kDest, &thumb);
    // MoveWindowToDesktop works on the calling process's own windows, which both the source and
    // the mirror are.
    hr = desktops->MoveWindowToDesktop(source, *other);
    settle(600);
    std::string state = cloaked_text(source);
    std::string seen = verdict(shown(kRegion, kDest));
    line("desktop", "on another virtual desktop (MoveWindowToDesktop " + hr_text(hr) + ", " +
                        state + "): " + seen + "; " + live(source));
    // The source comes back first, so that in the second half only the mirror is away.
    desktops->MoveWindowToDesktop(source, here);
    settle(600);
    // The mirror sent away and brought back: cloaked meanwhile, and live again by itself?
    hr = desktops->MoveWindowToDesktop(mirror, *other);
    settle(600);
    state = cloaked_text(mirror);
    // The mirror has to return before anything else is read: on another desktop it is not on the
    // screen, and the checks after this one need it there.
    desktops->MoveWindowToDesktop(mirror, here);
    settle(600);
    line("mirror desktop",
         "the mirror on another virtual desktop (MoveWindowToDesktop " + hr_text(hr) + ", " +
             state + "), then back: " + verdict(shown(kRegion, kDest)) + ", " + live(source) +
             "; \"Show this window on all desktops\" has no documented call: "
             "set it in Task View on the mirror of --pick and switch desktops "
             "during the watch");
    desktops->Release();
    detach(thumb);
    DestroyWindow(source);
}

void check_fullscreen()
{
    MONITORINFO monitor = {};
    monitor.cbSize = sizeof monitor;
    // The source is given rcMonitor and not the work area, so that it covers the taskbar's place
    // too, as a full-screen window does.
    GetMonitorInfoA(MonitorFromWindow(mirror, MONITOR_DEFAULTTOPRIMARY), &monitor);
    HWND source =
        make_window("windows_check full screen", kPattern, monitor.rcMonitor, true, false, false);
    // Raises the mirror again after the source was created, since a new window may be stacked
    // above it.
    SetWindowPos(mirror, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    HTHUMBNAIL thumb = nullptr;
    attach(source, kRegion, kDest, &thumb);
    // The source itself where the mirror should be: it was stacked above the topmost mirror.
    std::vector<DWORD> pixels = read_dest(kDest);
    int itself = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
        int px = 0;
        int py = 0;
        // Works out which pattern pixel would lie here if the source itself were seen. With the
        // monitor at (0, 0) and dest_origin at (28, 91), the first pixel would show pattern (28,
        // 91), whereas the thumbnail shows (100, 100) there. Decoding alone would not tell them
        // apart.
        int x = dest_origin.x + static_cast<int>(i) % kDest.right - monitor.rcMonitor.left;
        int y = dest_origin.y + static_cast<int>(i) / kDest.right - monitor.rcMonitor.top;
        // The pattern repeats after 1024 pixels, so the expected position is wrapped before
        // comparing: x 1100 shows pattern column 76.
        itself += pattern_decode(pixels[i], &px, &py) && px == (x & 1023) && py == (y & 1023);
    }
    std::string seen = itself * 2 > static_cast<int>(pixels.size())
                           ? "not checked: the full-screen source covers the topmost mirror"
                           : verdict(shown(kRegion, kDest));
    line("fullscreen", "a borderless window over the whole monitor: " + seen +
                           "; exclusive full-screen (Direct3D) only in --pick, on a game");
    detach(thumb);
    DestroyWindow(source);
}

std::string foreground_text(HWND hwnd)
{
    char cls[128] = "";
    GetClassNameA(hwnd, cls, sizeof cls);
    if (std::strcmp(cls, "ConsoleWindowClass") == 0) {
        return "conhost";
    }
    if (std::strcmp(cls, "CASCADIA_HOSTING_WINDOW_CLASS") == 0) {
        return "Windows Terminal";
    }
    return std::string("a window of class ") + cls;
}

// Which ways of showing a new window of a console program leave the focus in the terminal, so
// that the program still reads its keys. Peephole's is the no-activate style with SW_SHOWNA.
void check_focus()
{
    // Without a window to return the focus to, no trial could start from a known state.
    if (!console) {
        line("focus", "not checked: no foreground window at the start");
        return;
    }
    struct Way {
        const char* name;
        DWORD ex_style;
        int show;
    };
    const Way ways[] = {
        {"SW_SHOW", 0, SW_SHOW},
        {"SW_SHOWNOACTIVATE", 0, SW_SHOWNOACTIVATE},
        {"WS_EX_NOACTIVATE with SW_SHOWNA (Peephole's)", WS_EX_NOACTIVATE, SW_SHOWNA}};
    std::string text = "from " + foreground_text(console) + ":";
    for (const Way& way : ways) {
        // Each trial starts with the terminal in front again, otherwise a window that took the
        // focus would spoil the result of the next one.
        SetForegroundWindow(console);
        settle(300);
        // Created without WS_VISIBLE, so it first appears through ShowWindow and the way under
        // test decides about the focus.
        HWND shown_window =
            CreateWindowExA(WS_EX_TOPMOST | way.ex_style, "STATIC", "windows_check focus",
                            WS_OVERLAPPEDWINDOW | SS_BITMAP, 20, 400, 300, 200, nullptr, nullptr,
                            GetModuleHandleA(nullptr), nullptr);
        ShowWindow(shown_window, way.show);
        settle(500);
        HWND now = GetForegroundWindow();
        text += std::string(" ") + way.name +
                (now == console        ? " keeps it;"
                 : now == shown_window ? " takes it;"
                                       : " moves it elsewhere;");
        DestroyWindow(shown_window);
    }
    SetForegroundWindow(console);
    // Drops the semicolon that the last trial left at the end.
    text.pop_back();
    line("focus", text);
}

// A source whose thread stops reading its messages: after 5 s the system counts it hung and
// shows its ghost window in its place.
DWORD WINAPI hung_source(void* hang)
{
    // Created on this thread because a window's messages go to the thread that made it. When this
    // thread stops reading them, only this window hangs and the main thread can go on measuring.
    HWND source = source_window();
    // The second event tells check_hung that the window exists. The first one is the sign in the
    // other direction, that the thumbnail has been set up.
    SetEvent(reinterpret_cast<HANDLE*>(hang)[1]);
    WaitForSingleObject(reinterpret_cast<HANDLE*>(hang)[0], INFINITE);
    // Longer than the 6 s check_hung waits after its signal, so the window is still hung when the
    // thumbnail is read. No messages are read during this sleep.
    Sleep(7000);
    settle(500);
    // Destroyed here because DestroyWindow works only from the thread that created the window.
    DestroyWindow(source);
    return 0;
}

void check_hung()
{
    // The thread gets a pointer to this local array, so the function must stay until the thread
    // has done with it, which the wait near the end is for.
    HANDLE events[2] = {CreateEventA(nullptr, TRUE, FALSE, nullptr),
                        CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    HANDLE thread = CreateThread(nullptr, 0, hung_source, events, 0, nullptr);
    // Without this wait the search by title could run before the thread has made its window.
    WaitForSingleObject(events[1], 10000);
    HWND source = FindWindowA(nullptr, "windows_check source");
    HTHUMBNAIL thumb = nullptr;
    std::string failed = source ? attach(source, kRegion, kDest, &thumb) : "no source";
    // Given even when no source was found, because the thread waits for it without a time limit.
    SetEvent(events[0]);
    // Input it cannot read, so that the system sees it waiting.
    PostMessageA(source, WM_MOUSEMOVE, 0, 0);
    settle(6000);
    bool hung = source && IsHungAppWindow(source);
    HWND ghost = FindWindowA("Ghost", nullptr);
    std::string seen = failed.empty() ? verdict(shown(kRegion, kDest)) : "not checked: " + failed;
    line("hung",
         std::string("a source that stopped reading its messages 6 s ago (IsHungAppWindow ") +
             (hung ? "yes" : "no") + (ghost ? ", a ghost window shown" : ", no ghost window") +
             "): " + seen);
    // The thread needs about 7.5 s after its signal, so 15 s leaves room. The events are closed
    // only after this.
    WaitForSingleObject(thread, 15000);
    detach(thumb);
    CloseHandle(thread);
    CloseHandle(events[0]);
    CloseHandle(events[1]);
}

// Each step runs only if the one before worked, and a process whose token cannot be read counts as
// not elevated. The token is closed whether or not the query succeeded.
bool elevated_process(HANDLE process)
{
    HANDLE token = nullptr;
    TOKEN_ELEVATION elevation = {};
    DWORD size = 0;
    bool yes = OpenProcessToken(process, TOKEN_QUERY, &token) &&
               GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
               elevation.TokenIsElevated;
    if (token) {
        CloseHandle(token);
    }
    return yes;
}

void check_elevated(bool asked)
{
    // From an elevated program the source would have the same rights as the mirror, and the case
    // in question, a source above the mirror's level, could not be set up.
    if (elevated_process(GetCurrentProcess())) {
        line("elevated", "not checked: this program runs elevated itself; run it from a terminal "
                         "without administrator rights");
        return;
    }
    if (!asked) {
        line("elevated", "not checked: give --elevated (it asks for administrator rights for one "
                         "source window), or pick an elevated window in --pick");
        return;
    }
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    const char* title = "windows_check elevated source";
    SHELLEXECUTEINFOA run = {};
    run.cbSize = sizeof run;
    // Asks for the process handle, which then belongs to this program and is closed at the end.
    run.fMask = SEE_MASK_NOCLOSEPROCESS;
    run.lpVerb = "runas";
    run.lpFile = self;
    // The quoted text has to stay the same as title above, since the new window is found by that
    // exact title.
    run.lpParameters = "--source \"windows_check elevated source\"";
    run.nShow = SW_SHOWNOACTIVATE;
    if (!ShellExecuteExA(&run)) {
        line("elevated", "not checked: the elevated source did not start (error " +
                             std::to_string(GetLastError()) + ")");
        return;
    }
    HWND source = nullptr;
    // Ends as soon as the window is found. If it does not turn up in 600 rounds of 100 ms, source
    // stays null and the line says there is no window.
    for (int i = 0; i < 600 && !source; ++i) { // a minute for the prompt
        settle(100);
        source = FindWindowA(nullptr, title);
    }
    HTHUMBNAIL thumb = nullptr;
    std::string failed = source ? attach(source, kRegion, kDest, &thumb) : "no window";
    line("elevated", failed.empty() ? "an elevated source: " + verdict(shown(kRegion, kDest))
                                    : "an elevated source: " + failed);
    detach(thumb);
    // It cannot be told to close (messages do not reach up an integrity level): it ends itself.
    if (run.hProcess) {
        CloseHandle(run.hProcess);
    }
}

void check_unregister_and_close()
{
    HWND source = source_window();
    HTHUMBNAIL thumb = nullptr;
    attach(source, kRegion, kDest, &thumb);
    HRESULT hr = detach(thumb);
    settle(400);
    // Shows whether the thumbnail's picture goes away with its registration or stays behind on the
    // mirror.
    line("unregister", hr_text(hr) + "; then " + verdict(shown(kRegion, kDest)));

    attach(source, kRegion, kDest, &thumb);
    // Destroyed while the thumbnail is still registered, which is the case this part is about. The
    // update and the unregistering that follow are done for the codes they return.
    DestroyWindow(source);
    settle(400);
    std::string seen = verdict(shown(kRegion, kDest));
    hr = thumb_show(thumb, kRegion, kDest, true);
    HRESULT gone = detach(thumb);
    settle(400);
    line("closed", "the source destroyed: " + seen + "; an update then " + hr_text(hr) +
                       ", unregister " + hr_text(gone));
}

} // namespace

// Returns 1 only if the mirror could not be created. What the checks find is printed and does not
// change the return value.
int run_checks(bool elevated)
{
    // check_desktop creates a COM object on this thread, which needs COM started first.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Taken before the program makes a window of its own, which might come to the front.
    console = GetForegroundWindow();
    mirror =
        make_window("windows_check mirror", kBackground, at(20, 60, 400, 300), false, false, true);
    if (!mirror) {
        std::printf("windows_check: cannot create its windows (error %lu)\n", GetLastError());
        return 1;
    }
    BOOL composed = FALSE;
    if (dwm_has("DwmIsCompositionEnabled")) {
        HRESULT hr = DwmIsCompositionEnabled(&composed);
        line("composition", std::string("DwmIsCompositionEnabled ") + hr_text(hr) + ", " +
                                (composed ? "TRUE" : "FALSE") +
                                " (Peephole does not decide by it)");
    } else {
        line("composition", "not checked: DwmIsCompositionEnabled is not safe to call here");
    }
    // Has to run before the other thumbnail checks: it finds dest_origin, which their screen
    // reading depends on, and sets no_thumbnail if they cannot run.
    check_thumbnail();
    if (no_thumbnail.empty()) {
        check_gdi();
        check_edge();
        check_shrunk();
        check_menu();
        check_dpi();
        check_scaled_sources();
        check_minimized();
        check_restore();
        check_cloaked();
        check_desktop();
        check_fullscreen();
        check_hung();
    } else {
        // The report keeps the same lines when no thumbnail works. There are more names here than
        // checks above because check_scaled_sources and check_desktop print two lines each.
        for (const char* name :
             {"gdi", "edge", "shrunk", "menu", "dpi", "system-aware", "monitor", "minimized",
              "restore", "cloaked", "desktop", "mirror desktop", "fullscreen", "hung"}) {
            line(name, "not checked: " + no_thumbnail);
        }
    }
    // Needs no thumbnail, so it runs in either case.
    check_focus();
    line("occluded",
         "not checked: needs a UWP app, which the system suspends while it is covered or "
         "minimized; use --pick on Calculator or Settings and cover it during the watch");
    line("browser",
         "not checked: needs a browser playing a video; use --pick on it (Chrome, Edge, or an "
         "Electron app such as VS Code) and cover it wholly during the watch (0 pixels changed: "
         "frozen), then again with the browser started with "
         "--disable-backgrounding-occluded-windows, or with "
         "--disable-features=CalculateNativeWinOcclusion, or under the WindowOcclusionEnabled "
         "policy set to disabled");
    // These come last because check_elevated can wait a minute for the prompt, and the final check
    // destroys its source on purpose.
    if (no_thumbnail.empty()) {
        check_elevated(elevated);
        check_unregister_and_close();
    } else {
        for (const char* name : {"elevated", "unregister", "closed"}) {
            line(name, "not checked: " + no_thumbnail);
        }
    }
    DestroyWindow(mirror);
    CoUninitialize();
    return 0;
}
