// The program's own windows with known pixels, and what the screen shows of them.
#include "check.h"

#include <cstdio>
#include <cstdlib>

namespace {

void paint(HWND hwnd, HDC dc)
{
    RECT client;
    GetClientRect(hwnd, &client);
    // make_window stores the kind in the window's user data before showing it, so it is there for
    // the first paint.
    auto kind = static_cast<Paint>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (kind == kPattern) {
        int w = client.right;
        int h = client.bottom;
        std::vector<DWORD> pixels(static_cast<size_t>(w) * static_cast<size_t>(h));
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                pixels[static_cast<size_t>(y * w + x)] = pattern_pixel(x, y);
            }
        }
        // The top-down layout puts row 0 first, matching the y * w + x index used to fill the
        // buffer.
        BITMAPINFO info = top_down_32(w, h);
        SetDIBitsToDevice(dc, 0, 0, static_cast<DWORD>(w), static_cast<DWORD>(h), 0, 0, 0,
                          static_cast<UINT>(h), pixels.data(), &info, DIB_RGB_COLORS);
        return;
    }
    auto fill = [dc](RECT r, DWORD rgb) {
        // The colours here are 0xRRGGBB, but GDI's COLORREF keeps red in the lowest byte, so the
        // channels are taken apart and passed through RGB.
        HBRUSH brush = CreateSolidBrush(RGB(rgb >> 16, rgb >> 8 & 255, rgb & 255));
        FillRect(dc, &r, brush);
        DeleteObject(brush);
    };
    if (kind == kBackground) {
        fill(client, kMagenta);
        return;
    }
    // The order is top left, top right, bottom left, bottom right: q = 2 gives x = 0 and y = 100.
    for (int q = 0; q < 4; ++q) {
        int x = q % 2 * 100;
        int y = q / 2 * 100;
        fill(RECT{x, y, x + 100, y + 100}, kQuadrant[q]);
    }
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_PAINT) {
        PAINTSTRUCT ps;
        // BeginPaint also validates the window; without it WM_PAINT would keep coming and the
        // message loop in settle would not run dry.
        HDC dc = BeginPaint(hwnd, &ps);
        paint(hwnd, dc);
        EndPaint(hwnd, &ps);
        return 0;
    }
    if (message == WM_ERASEBKGND) {
        // Claiming the background is erased keeps any default fill from showing between two
        // paints.
        return 1;
    }
    // Closing is left to the default handling, which destroys the window; run_source notices that
    // through IsWindow.
    return DefWindowProcA(hwnd, message, wparam, lparam);
}

} // namespace

// Red and green hold the low eight bits of x and y, and blue holds bits 8 and 9 of both under a
// fixed high nibble of 8. For (300, 520) this gives 0x2C0889. The pattern repeats every 1024
// pixels and never contains black.
DWORD pattern_pixel(int x, int y)
{
    auto blue = static_cast<DWORD>(0x80 | (x >> 8 & 3) | (y >> 8 & 3) << 2);
    return static_cast<DWORD>((x & 255) << 16 | (y & 255) << 8) | blue;
}

// Undoes pattern_pixel: 0x2C0889 gives 0x2C + 256 = 300 and 8 + 512 = 520. The results lie in 0 to
// 1023, and the outputs are left untouched when the marker nibble is missing.
bool pattern_decode(DWORD pixel, int* x, int* y)
{
    DWORD blue = pixel & 255;
    if ((blue & 0xF0) != 0x80) {
        return false;
    }
    *x = static_cast<int>((pixel >> 16 & 255) | (blue & 3) << 8);
    *y = static_cast<int>((pixel >> 8 & 255) | (blue >> 2 & 3) << 8);
    return true;
}

// The rectangle is where the client area should lie on the screen, not the outer frame. The result
// is null if the window cannot be created.
HWND make_window(const char* title, Paint paint, RECT client, bool popup, bool menu, bool topmost)
{
    static ATOM atom = 0;
    // The class is registered once for all windows; after a failure the atom is still 0, so the
    // next call tries again.
    if (!atom) {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = window_proc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
        wc.lpszClassName = "WindowsCheck";
        atom = RegisterClassA(&wc);
    }
    DWORD style = popup ? WS_POPUP : WS_OVERLAPPEDWINDOW;
    DWORD ex = topmost ? WS_EX_TOPMOST : 0;
    HMENU bar = nullptr;
    if (menu) {
        bar = CreateMenu();
        AppendMenuA(bar, MF_STRING, 1, "&File");
        AppendMenuA(bar, MF_STRING, 2, "&Edit");
    }
    RECT outer = client;
    AdjustWindowRectEx(&outer, style, bar != nullptr, ex);
    HWND hwnd = CreateWindowExA(ex, "WindowsCheck", title, style, outer.left, outer.top,
                                outer.right - outer.left, outer.bottom - outer.top, nullptr, bar,
                                GetModuleHandleA(nullptr), nullptr);
    if (!hwnd) {
        return nullptr;
    }
    // This must precede ShowWindow, since painting reads the kind from here.
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, paint);
    // A menu bar wraps or the frame differs from the estimate: set the client size exactly.
    resize_client(hwnd, client.right - client.left, client.bottom - client.top);
    // The window appears without taking the focus from whatever is active.
    ShowWindow(hwnd, SW_SHOWNOACTIVATE);
    UpdateWindow(hwnd);
    settle(300);
    return hwnd;
}

void resize_client(HWND hwnd, int w, int h)
{
    RECT outer;
    RECT client;
    GetWindowRect(hwnd, &outer);
    GetClientRect(hwnd, &client);
    // A client rectangle starts at 0, so its right and bottom are its size. An outer size of 416 x
    // 339 around a 400 x 300 client means a frame of 16 x 39, and asking for 640 x 360 then sets
    // 656 x 399.
    int frame_w = outer.right - outer.left - client.right;
    int frame_h = outer.bottom - outer.top - client.bottom;
    SetWindowPos(hwnd, nullptr, 0, 0, w + frame_w, h + frame_h,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Waits at least the given time while the program's windows stay alive: each pass handles all
// waiting messages, lets the compositor catch up and sleeps. One pass is made even for 0 ms.
void settle(DWORD ms)
{
    DWORD start = GetTickCount();
    do {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (dwm_has("DwmFlush")) {
            DwmFlush();
        }
        Sleep(16);
    } while (GetTickCount() - start < ms);
}

BITMAPINFO top_down_32(int w, int h)
{
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    // A negative height makes the first row in memory the top one.
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    return info;
}

// The buffer covers r, but only part is copied, at its own offset, and the rest stays 0. With r
// from x = -10 and part from x = 0, the copy starts in column 10.
std::vector<DWORD> read_context(HDC dc, RECT r, RECT part, DWORD rop)
{
    int w = r.right - r.left;
    int h = r.bottom - r.top;
    std::vector<DWORD> pixels(static_cast<size_t>(w) * static_cast<size_t>(h));
    BITMAPINFO info = top_down_32(w, h);
    void* bits = nullptr;
    HDC memory = CreateCompatibleDC(dc);
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    // Without a bitmap the result still has the full size but is all zero, which callers count as
    // black.
    if (bitmap) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        if (!IsRectEmpty(&part)) {
            BitBlt(memory, part.left - r.left, part.top - r.top, part.right - part.left,
                   part.bottom - part.top, dc, part.left, part.top, rop);
        }
        // GDI may batch its drawing, so the copy has to be finished before the bitmap's memory is
        // read directly.
        GdiFlush();
        const auto* src = static_cast<const DWORD*>(bits);
        for (size_t i = 0; i < pixels.size(); ++i) {
            // The top byte of such a pixel has no defined meaning; clearing it allows plain
            // comparison with 0xRRGGBB values.
            pixels[i] = src[i] & 0xFFFFFF;
        }
        // A bitmap still selected into a context cannot be deleted, so the old one is put back
        // first.
        SelectObject(memory, old);
        DeleteObject(bitmap);
    }
    DeleteDC(memory);
    return pixels;
}

std::vector<DWORD> read_screen(RECT r)
{
    // Only what lies on the screen: X servers refuse a read that reaches past it.
    RECT desktop = {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN), 0, 0};
    desktop.right = desktop.left + GetSystemMetrics(SM_CXVIRTUALSCREEN);
    desktop.bottom = desktop.top + GetSystemMetrics(SM_CYVIRTUALSCREEN);
    RECT part;
    // With no overlap the part becomes empty, and read_context then skips the copy.
    IntersectRect(&part, &r, &desktop);
    HDC screen = GetDC(nullptr);
    // CAPTUREBLT includes layered windows lying on top, so the picture is closer to what the user
    // sees.
    std::vector<DWORD> pixels = read_context(screen, r, part, SRCCOPY | CAPTUREBLT);
    ReleaseDC(nullptr, screen);
    return pixels;
}

RECT client_on_screen(HWND hwnd)
{
    RECT r;
    GetClientRect(hwnd, &r);
    MapWindowPoints(hwnd, nullptr, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

RECT work_area()
{
    RECT r;
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &r, 0);
    return r;
}

namespace {

// The scale along a line of decoded pattern coordinates: from its first and last pixel.
double fit(const std::vector<int>& at, const std::vector<int>& value)
{
    // 0 stands for no scale, since one point or none gives no slope.
    if (at.size() < 2 || at.back() == at.front()) {
        return 0;
    }
    // At half size, output columns 0 to 99 show pattern columns 0 to 198, giving 2.0: source
    // pixels per pixel shown.
    return static_cast<double>(value.back() - value.front()) / (at.back() - at.front());
}

} // namespace

// Puts each pixel into one class, given that the picture's top left should show pattern position
// (sx, sy). The buffer must hold at least w * h pixels.
Seen look(const std::vector<DWORD>& pixels, int w, int h, int sx, int sy)
{
    Seen seen;
    std::vector<int> row_at, row_x, col_at, col_y;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            DWORD pixel = pixels[static_cast<size_t>(y * w + x)];
            int px = 0;
            int py = 0;
            ++seen.total;
            if (pattern_decode(pixel, &px, &py)) {
                // The expected position wraps at 1024 as the pattern does: with sx = 1000, column
                // 30 should decode to 6.
                if (px == ((sx + x) & 1023) && py == ((sy + y) & 1023)) {
                    ++seen.exact;
                } else {
                    ++seen.pattern;
                }
                // Only the middle row and the middle column are kept for measuring the scale.
                if (y == h / 2) {
                    row_at.push_back(x);
                    row_x.push_back(px);
                }
                if (x == w / 2) {
                    col_at.push_back(y);
                    col_y.push_back(py);
                }
            } else if (pixel == kMagenta) {
                ++seen.background;
            } else if (pixel == 0) {
                ++seen.black;
            } else {
                ++seen.other;
            }
        }
    }
    seen.scale_x = fit(row_at, row_x);
    seen.scale_y = fit(col_at, col_y);
    return seen;
}

std::string seen_text(const Seen& s)
{
    char text[160];
    std::snprintf(text, sizeof text,
                  "exact %d, pattern elsewhere %d, background %d, black %d, other %d of %d",
                  s.exact, s.pattern, s.background, s.black, s.other, s.total);
    std::string out = text;
    // A scale is of interest only when over a tenth of the pixels show the pattern in the wrong
    // place, for 10000 pixels more than 1000, and both directions could be measured.
    if (s.pattern > s.total / 10 && s.scale_x != 0 && s.scale_y != 0) {
        std::snprintf(text, sizeof text, "; scale %.2f x %.2f", s.scale_x, s.scale_y);
        out += text;
    }
    return out;
}
