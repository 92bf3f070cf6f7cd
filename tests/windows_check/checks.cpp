// One line per check of what the compositor's thumbnails do where the documentation is silent,
// each on windows of the program's own with known pixels, read back from the screen.
#include "check.h"

#include <shobjidl.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

namespace {

HWND mirror = nullptr;
POINT dest_origin = {0, 0}; // where rcDestination (0, 0) lands on the screen
std::string no_thumbnail;   // why no check can run, once the first thumbnail failed

constexpr RECT kRegion = {100, 100, 300, 250};
constexpr RECT kDest = {0, 0, 200, 150};

void line(const char* name, const std::string& text)
{
    std::printf("%s: %s\n", name, text.c_str());
    std::fflush(stdout);
}

RECT at(int x, int y, int w, int h)
{
    RECT area = work_area();
    return RECT{area.left + x, area.top + y, area.left + x + w, area.top + y + h};
}

HWND source_window(Paint paint = kPattern, bool menu = false)
{
    return make_window("windows_check source", paint, at(480, 60, 400, 300), false, menu, false);
}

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
        detach(*thumb);
        *thumb = nullptr;
        return "DwmUpdateThumbnailProperties " + hr_text(hr);
    }
    settle(400);
    return "";
}

std::vector<DWORD> read_dest(RECT dst)
{
    return read_screen(RECT{dest_origin.x + dst.left, dest_origin.y + dst.top,
                            dest_origin.x + dst.right, dest_origin.y + dst.bottom});
}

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

void fill(HWND hwnd, RECT r, DWORD rgb)
{
    HDC dc = GetDC(hwnd);
    HBRUSH brush = CreateSolidBrush(RGB(rgb >> 16, rgb >> 8 & 255, rgb & 255));
    FillRect(dc, &r, brush);
    DeleteObject(brush);
    ReleaseDC(hwnd, dc);
}

// Draws a mark into the source at the region's top-left and tells whether the mirror shows it.
std::string live(HWND source)
{
    fill(source, RECT{kRegion.left, kRegion.top, kRegion.left + 40, kRegion.top + 40}, kGreen);
    settle(400);
    int marked = count(read_dest(RECT{0, 0, 40, 40}), kGreen);
    InvalidateRect(source, nullptr, FALSE);
    return marked * 10 >= 1600 * 9 ? "live: a change drawn meanwhile shows"
                                   : "frozen: a change drawn meanwhile does not show (" +
                                         std::to_string(marked) + " of 1600 pixels)";
}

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
        no_thumbnail = "no thumbnail: " + failed;
        line("thumbnail", "failed: " + failed + "; Peephole would use its plain copy here");
        line("origin", "not checked: " + no_thumbnail);
        DestroyWindow(source);
        return;
    }
    // Where the pattern's (0, 0) lies: the offset most of the window's pixels agree on.
    RECT outer;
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
            ++offsets[{x - px, y - py}];
        }
    }
    std::pair<int, int> best = {0, 0};
    int votes = 0;
    for (const auto& [offset, n] : offsets) {
        if (n > votes) {
            best = offset;
            votes = n;
        }
    }
    RECT client = client_on_screen(mirror);
    dest_origin = {client.left, client.top};
    if (votes < 1000) {
        line("thumbnail", "registered, but " + verdict(shown(kRegion, kDest)));
        line("origin", "not found: no pattern in the mirror window");
    } else {
        dest_origin = {best.first + kRegion.left, best.second + kRegion.top};
        line("thumbnail", "registered and shown: " + verdict(shown(kRegion, kDest)));
        char text[200];
        int dx = dest_origin.x - client.left;
        int dy = dest_origin.y - client.top;
        RECT frame = outer;
        if (dwm_has("DwmGetWindowAttribute")) {
            DwmGetWindowAttribute(mirror, DWMWA_EXTENDED_FRAME_BOUNDS, &frame, sizeof frame);
        }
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
    int around = count(read_dest(RECT{kDest.right + 10, 0, kDest.right + 60, 50}), kCyan);
    std::string what = inside.exact * 100 >= inside.total * 98
                           ? "the thumbnail stays above the mirror's own GDI drawing"
                           : "the mirror's GDI drawing shows where the thumbnail is";
    line("gdi", what + " (inside: " + seen_text(inside) + "; beside it " + std::to_string(around) +
                    " of 2500 pixels drawn by GDI)");
    InvalidateRect(mirror, nullptr, FALSE);
    detach(thumb);
    DestroyWindow(source);
}

std::string past_edge()
{
    Seen whole = shown(kRegion, kDest);
    Seen past = shown(RECT{kRegion.left + 100, kRegion.top, 0, 0}, RECT{100, 0, 200, 150});
    Seen inside = shown(kRegion, RECT{0, 0, 100, 100});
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
    RECT src = {0, 0, 200, 150};
    attach(source, src, kDest, &thumb);
    Seen seen = shown(src, kDest);
    MENUBARINFO bar = {};
    bar.cbSize = sizeof bar;
    GetMenuBarInfo(source, OBJID_MENU, 0, &bar);
    std::string height =
        "the menu bar is " + std::to_string(bar.rcBar.bottom - bar.rcBar.top) + " rows";
    // The first row of the middle column that shows the pattern, and the row it shows.
    std::vector<DWORD> column = read_dest(RECT{100, 0, 101, 150});
    int first = -1;
    int shows = 0;
    for (int y = 0; y < 150 && first < 0; ++y) {
        int px = 0;
        if (pattern_decode(column[static_cast<size_t>(y)], &px, &shows)) {
            first = y;
        }
    }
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

template <typename F> F user32_function(const char* name)
{
    FARPROC proc = GetProcAddress(GetModuleHandleA("user32.dll"), name);
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(proc));
}

// Where along a row (or column) the first quadrant's colour gives way to the second's.
int boundary(const std::vector<DWORD>& line_pixels, DWORD from, DWORD to)
{
    auto distance = [](DWORD a, DWORD b) {
        int d = 0;
        for (int shift = 0; shift < 24; shift += 8) {
            d += std::abs(static_cast<int>(a >> shift & 255) - static_cast<int>(b >> shift & 255));
        }
        return d;
    };
    for (size_t i = 0; i < line_pixels.size(); ++i) {
        if (distance(line_pixels[i], to) < distance(line_pixels[i], from)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void check_dpi()
{
    using SetContext = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
    using GetDpi = UINT(WINAPI*)(HWND);
    auto set_context = user32_function<SetContext>("SetThreadDpiAwarenessContext");
    auto get_dpi = user32_function<GetDpi>("GetDpiForWindow");
    if (!set_context || !get_dpi) {
        line("dpi", "not checked: needs Windows 10 1607 or later (windows of mixed DPI awareness)");
        return;
    }
    UINT dpi = get_dpi(mirror);
    if (dpi == 96) {
        line("dpi", "not checked: the monitor is not scaled (96 dpi); set it to 125% or more in "
                    "Settings and run again");
        return;
    }
    // The quadrants are 100 x 100 of the unaware window's own pixels, each 100 * dpi / 96 of
    // the screen's.
    DPI_AWARENESS_CONTEXT old = set_context(DPI_AWARENESS_CONTEXT_UNAWARE);
    HWND source = source_window(kQuadrants);
    set_context(old);
    HTHUMBNAIL thumb = nullptr;
    RECT src = {0, 0, 200, 200};
    attach(source, src, RECT{0, 0, 200, 200}, &thumb);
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
    char text[300];
    std::snprintf(
        text, sizeof text,
        "at %u dpi a DPI-unaware source's rcSource is in %s: its 100-pixel quadrant ends at %d "
        "across and %d down (logical 100, physical %d); DwmQueryThumbnailSourceSize %ldx%ld",
        dpi, units, across, down, physical, size.cx, size.cy);
    line("dpi", text);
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
    bool iconic = IsIconic(source) != FALSE;
    ShowWindow(source, SW_SHOWNOACTIVATE);
    settle(1000);
    line("minimized", std::string(iconic ? "" : "(IsIconic says no) ") + minimized +
                          "; restored: " + verdict(shown(kRegion, kDest)));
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
        return;
    }
    GUID ids[16];
    DWORD size = sizeof ids;
    GUID here = {};
    desktops->GetWindowDesktopId(mirror, &here);
    LSTATUS status =
        RegGetValueA(HKEY_CURRENT_USER,
                     "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VirtualDesktops",
                     "VirtualDesktopIDs", RRF_RT_REG_BINARY, nullptr, ids, &size);
    const GUID* other = nullptr;
    for (DWORD i = 0; status == ERROR_SUCCESS && i < size / sizeof(GUID); ++i) {
        if (!IsEqualGUID(ids[i], here)) {
            other = &ids[i];
            break;
        }
    }
    if (!other) {
        line("desktop", "not checked: one virtual desktop only; add one (Win+Ctrl+D, then "
                        "Win+Ctrl+Left) and run again");
        desktops->Release();
        return;
    }
    HWND source = source_window();
    HTHUMBNAIL thumb = nullptr;
    attach(source, kRegion, kDest, &thumb);
    hr = desktops->MoveWindowToDesktop(source, *other);
    settle(600);
    std::string state = cloaked_text(source);
    std::string seen = verdict(shown(kRegion, kDest));
    line("desktop", "on another virtual desktop (MoveWindowToDesktop " + hr_text(hr) + ", " +
                        state + "): " + seen + "; " + live(source));
    desktops->MoveWindowToDesktop(source, here);
    desktops->Release();
    detach(thumb);
    DestroyWindow(source);
}

void check_fullscreen()
{
    MONITORINFO monitor = {};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoA(MonitorFromWindow(mirror, MONITOR_DEFAULTTOPRIMARY), &monitor);
    HWND source =
        make_window("windows_check full screen", kPattern, monitor.rcMonitor, true, false, false);
    SetWindowPos(mirror, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    HTHUMBNAIL thumb = nullptr;
    attach(source, kRegion, kDest, &thumb);
    // The source itself where the mirror should be: it was stacked above the topmost mirror.
    std::vector<DWORD> pixels = read_dest(kDest);
    int itself = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
        int px = 0;
        int py = 0;
        int x = dest_origin.x + static_cast<int>(i) % kDest.right - monitor.rcMonitor.left;
        int y = dest_origin.y + static_cast<int>(i) / kDest.right - monitor.rcMonitor.top;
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
    run.fMask = SEE_MASK_NOCLOSEPROCESS;
    run.lpVerb = "runas";
    run.lpFile = self;
    run.lpParameters = "--source \"windows_check elevated source\"";
    run.nShow = SW_SHOWNOACTIVATE;
    if (!ShellExecuteExA(&run)) {
        line("elevated", "not checked: the elevated source did not start (error " +
                             std::to_string(GetLastError()) + ")");
        return;
    }
    HWND source = nullptr;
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
    line("unregister", hr_text(hr) + "; then " + verdict(shown(kRegion, kDest)));

    attach(source, kRegion, kDest, &thumb);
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

int run_checks(bool elevated)
{
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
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
    check_thumbnail();
    if (no_thumbnail.empty()) {
        check_gdi();
        check_edge();
        check_menu();
        check_dpi();
        check_minimized();
        check_cloaked();
        check_desktop();
        check_fullscreen();
    } else {
        for (const char* name :
             {"gdi", "edge", "menu", "dpi", "minimized", "cloaked", "desktop", "fullscreen"}) {
            line(name, "not checked: " + no_thumbnail);
        }
    }
    line("occluded",
         "not checked: needs a UWP app, which the system suspends while it is covered or "
         "minimized; use --pick on Calculator or Settings and cover it during the watch");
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
