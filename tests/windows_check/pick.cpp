// Pick mode: the window under the pointer when space is pressed, mirrored through a thumbnail
// and compared with the screen's own pixels of it, then watched for ten seconds.
#include "check.h"

#include <conio.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The counts overlap: an exact pixel is also counted as similar, and black looks only at the
// picture under test, so a black pixel that ought to be black counts in all three.
struct Match {
    int exact = 0;
    int similar = 0; // every channel within 16, as colour management or HDR may leave it
    int black = 0;
};

// Pixels are paired by index up to the shorter length. The largest difference of the three colour
// channels decides: 0x102030 against 0x10222A differs by 0, 2 and 6, so it is similar but not
// exact.
Match compare(const std::vector<DWORD>& got, const std::vector<DWORD>& want)
{
    Match m;
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        int worst = 0;
        for (int shift = 0; shift < 24; shift += 8) {
            int d = std::abs(static_cast<int>(got[i] >> shift & 255) -
                             static_cast<int>(want[i] >> shift & 255));
            worst = d > worst ? d : worst;
        }
        m.exact += worst == 0 ? 1 : 0;
        m.similar += worst <= 16 ? 1 : 0;
        m.black += got[i] == 0 ? 1 : 0;
    }
    return m;
}

std::string match_text(const Match& m, size_t total)
{
    char text[120];
    std::snprintf(text, sizeof text, "exact %d, within 16 %d, black %d of %zu", m.exact, m.similar,
                  m.black, total);
    return text;
}

// What BitBlt from the window's own drawing context gives: Peephole's plain copy.
std::vector<DWORD> copy_from_window(HWND hwnd, RECT region)
{
    HDC dc = GetDC(hwnd);
    // Passing the region as both the buffer's bounds and the part to copy fills the whole buffer
    // from the window's client coordinates.
    std::vector<DWORD> pixels = read_context(dc, region, region, SRCCOPY);
    ReleaseDC(hwnd, dc);
    return pixels;
}

// Everything reported belongs to the root window; hit serves only to tell whether the pointer was
// over the root itself or over a child.
std::string describe(HWND hit, HWND root)
{
    char title[128] = "";
    char cls[128] = "";
    GetWindowTextA(root, title, sizeof title);
    GetClassNameA(root, cls, sizeof cls);
    DWORD pid = 0;
    GetWindowThreadProcessId(root, &pid);
    char exe[MAX_PATH] = "?";
    const char* elevated = "unknown";
    // The limited right is enough for the image path and the token, and is granted for more
    // processes than full query access. If opening fails, the text keeps "?" and "unknown".
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process) {
        // The size goes in as the buffer's capacity and comes back as the length written.
        DWORD size = MAX_PATH;
        QueryFullProcessImageNameA(process, 0, exe, &size);
        HANDLE token = nullptr;
        TOKEN_ELEVATION elevation = {};
        DWORD got = 0;
        if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
            if (GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &got)) {
                elevated = elevation.TokenIsElevated ? "yes" : "no";
            }
            CloseHandle(token);
        }
        CloseHandle(process);
    }
    DWORD cloaked = 0;
    // This keeps a failed or skipped query apart from a real value of 0, which means not cloaked.
    std::string cloak = "unread";
    if (dwm_has("DwmGetWindowAttribute") &&
        SUCCEEDED(DwmGetWindowAttribute(root, DWMWA_CLOAKED, &cloaked, sizeof cloaked))) {
        cloak = std::to_string(cloaked);
    }
    char text[600];
    std::snprintf(
        text, sizeof text,
        "window: \"%s\" class %s, %s, process %lu %s, elevated %s, DWMWA_CLOAKED %s, minimized %s",
        title, cls, hit == root ? "top-level" : "a child's root", pid, exe, elevated, cloak.c_str(),
        IsIconic(root) ? "yes" : "no");
    return text;
}

// Waiting keys other than q are thrown away, so a space pressed during the watch does not start
// another pick afterwards.
bool quit_pressed()
{
    while (_kbhit()) {
        if (_getch() == 'q') {
            return true;
        }
    }
    return false;
}

// Returns false when q was pressed during the watch.
bool pick_once()
{
    POINT pointer;
    GetCursorPos(&pointer);
    HWND hit = WindowFromPoint(pointer);
    HWND root = hit ? GetAncestor(hit, GA_ROOT) : nullptr;
    // Returning true here, as for a region off the screen, only abandons this pick; run_pick goes
    // on waiting for keys.
    if (!root) {
        std::printf("window: none under the pointer\n");
        return true;
    }
    std::printf("%s\n", describe(hit, root).c_str());
    // Peephole's region: (100, 150) 640 x 360 of the window under the pointer, a child too,
    // cut by its client area and each ancestor's, in the target's own DPI context, and taken
    // from the root's client area; else the root's top-left 640 x 360.
    std::printf("dpi: %s\n", awareness_text(root).c_str());
    RECT region = peephole_region(hit, root);
    // A client rectangle starts at (0, 0), so a 500 x 300 client gives {0, 0, 500, 300}. If the
    // client area is empty too, the region stays empty and the screen test below turns it away.
    if (IsRectEmpty(&region)) {
        RECT client;
        GetClientRect(root, &client);
        region = RECT{0, 0, 640, 360};
        IntersectRect(&region, &region, &client);
    }
    RECT on_screen = region;
    MapWindowPoints(root, nullptr, reinterpret_cast<POINT*>(&on_screen), 2);
    // The virtual screen spans all monitors, and its origin is negative when one lies left of or
    // above the primary, so right and bottom must be counted from that origin.
    RECT desktop = {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN), 0, 0};
    desktop.right = desktop.left + GetSystemMetrics(SM_CXVIRTUALSCREEN);
    desktop.bottom = desktop.top + GetSystemMetrics(SM_CYVIRTUALSCREEN);
    RECT visible;
    // The intersection equals the region only when all of it is on the desktop; read_screen copies
    // nothing from beyond, which would spoil the comparison.
    if (!IntersectRect(&visible, &on_screen, &desktop) || !EqualRect(&visible, &on_screen)) {
        std::printf("region: not checked: the client region is not wholly on the screen\n");
        return true;
    }
    int w = region.right - region.left;
    int h = region.bottom - region.top;
    std::printf("region: client (%ld,%ld) %dx%d\n", region.left, region.top, w, h);
    // The reference picture must be taken before the mirror is made, since that topmost window
    // could cover the target.
    std::vector<DWORD> want = read_screen(on_screen);
    std::printf("bitblt: %s against the screen\n",
                match_text(compare(copy_from_window(root, region), want), want.size()).c_str());

    // In the work area's corner away from the window, so that both stay in sight.
    RECT area = work_area();
    // Comparing the sums of the edges compares the centres without dividing. A window from 100 to
    // 740 in an area from 0 to 1920 gives 840 < 1920, so the mirror goes to the right, at x = 1920
    // - 640 - 40 = 1240.
    bool right = on_screen.left + on_screen.right < area.left + area.right;
    bool below = on_screen.top + on_screen.bottom < area.top + area.bottom;
    int x = right ? area.right - w - 40 : area.left + 40;
    int y = below ? area.bottom - h - 40 : area.top + 60;
    // This is the client rectangle; make_window puts the frame outside it, within the margins left
    // above.
    RECT place = {x, y, x + w, y + h};
    HWND mirror = make_window("windows_check mirror", kBackground, place, false, false, true);
    HTHUMBNAIL thumb = nullptr;
    HRESULT hr =
        dwm_has("DwmRegisterThumbnail") ? DwmRegisterThumbnail(mirror, root, &thumb) : kSkipped;
    // The region is in the root's client coordinates, hence the client-only flag. Source and
    // destination have the same size, so the thumbnail is unscaled and can be compared pixel by
    // pixel.
    HRESULT update = SUCCEEDED(hr) ? thumb_show(thumb, region, RECT{0, 0, w, h}, true) : kSkipped;
    SIZE size = {0, 0};
    HRESULT queried = kSkipped;
    if (SUCCEEDED(hr) && dwm_has("DwmQueryThumbnailSourceSize")) {
        queried = DwmQueryThumbnailSourceSize(thumb, &size);
    }
    std::printf("register: %s; update: %s; source size %s %ldx%ld\n", hr_text(hr).c_str(),
                hr_text(update).c_str(), hr_text(queried).c_str(), size.cx, size.cy);
    bool go_on = true;
    if (SUCCEEDED(update)) {
        // The compositor needs some time to show the thumbnail before the screen is read.
        settle(500);
        std::vector<DWORD> before = read_screen(client_on_screen(mirror));
        std::printf("thumbnail: %s against the screen\n",
                    match_text(compare(before, want), want.size()).c_str());
        std::printf("watch: 10 s; cover, minimize or restore the window now (q ends)\n");
        std::fflush(stdout);
        for (int second = 1; second <= 10 && go_on; ++second) {
            settle(1000);
            std::vector<DWORD> now = read_screen(client_on_screen(mirror));
            // This compares with the previous second, while the text below compares with the
            // reference picture. Of 230400 pixels, 230000 exact ones mean that 400 changed.
            Match changed = compare(now, before);
            std::printf("watch %2d s: %s against the first picture, %zu pixels changed in the last "
                        "second\n",
                        second, match_text(compare(now, want), want.size()).c_str(),
                        now.size() - static_cast<size_t>(changed.exact));
            std::fflush(stdout);
            before = now;
            // Keys are looked at once a second, after the line is printed; a q ends the watch and,
            // through the return value, pick mode itself.
            go_on = !quit_pressed();
        }
    }
    // The thumbnail is released while its destination window still exists; the handle is null if
    // registration failed or was skipped.
    if (thumb && dwm_has("DwmUnregisterThumbnail")) {
        DwmUnregisterThumbnail(thumb);
    }
    DestroyWindow(mirror);
    std::fflush(stdout);
    return go_on;
}

} // namespace

int run_pick()
{
    std::printf("pick: point at a window and press space; q quits\n");
    std::fflush(stdout);
    for (;;) {
        // _getch blocks when no key is waiting, so _kbhit is asked first.
        int key = _kbhit() ? _getch() : 0;
        if (key == 'q') {
            return 0;
        }
        if (key == ' ' && !pick_once()) {
            return 0;
        }
        // Besides handling messages, this sleeps on each turn and so keeps the loop from using a
        // whole processor.
        settle(10);
    }
}

int run_source(const char* title)
{
    RECT area = work_area();
    // The client area is 400 x 300, placed relative to the work area's corner.
    RECT client = {area.left + 480, area.top + 60, area.left + 880, area.top + 360};
    HWND hwnd = make_window(title, kPattern, client, false, false, false);
    // Nothing of a lower integrity level can close it: it ends itself after two minutes.
    for (int i = 0; i < 1200 && IsWindow(hwnd); ++i) {
        settle(100);
    }
    // If the window could not be made, IsWindow is false at once and the status is 1; being closed
    // early still counts as success.
    return hwnd ? 0 : 1;
}
