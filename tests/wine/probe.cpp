// Reports where a top-level window is on the screen, as Win32 sees it, or acts on it through
// Win32 as its user would.
// Usage: probe TITLE; prints the client area's "left top width height" in screen coordinates,
// then the outer rectangle's "left top right bottom", then, for a window with a child, the
// child's client area as the first. Exits 1 while no such window is shown.
//        probe TITLE own                 the client area's size in the window's own DPI context
//        probe TITLE pixel X Y               the pixel at X Y of its drawing context, as BitBlt
//                                        from a per-monitor-aware program reads it, 0xRRGGBB
//        probe TITLE size WIDTH HEIGHT   sizes the client area
//        probe TITLE child X Y           moves the first child to X Y of the client area
//        probe TITLE minimize | restore | close
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void PrintClient(HWND hwnd)
{
    RECT client;
    GetClientRect(hwnd, &client);
    POINT origin = {0, 0};
    ClientToScreen(hwnd, &origin);
    std::printf(" %ld %ld %ld %ld", origin.x, origin.y, client.right, client.bottom);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return 2;
    }
    SetProcessDPIAware();
    HWND hwnd = FindWindowA(nullptr, argv[1]);
    if (!hwnd || !IsWindowVisible(hwnd)) {
        return 1;
    }
    HWND child = FindWindowExA(hwnd, nullptr, nullptr, nullptr);
    if (argc == 2) {
        RECT outer;
        GetWindowRect(hwnd, &outer);
        PrintClient(hwnd);
        std::printf(" %ld %ld %ld %ld", outer.left, outer.top, outer.right, outer.bottom);
        if (child) {
            PrintClient(child);
        }
        std::printf("\n");
        return 0;
    }
    const char* action = argv[2];
    if (std::strcmp(action, "pixel") == 0 && argc == 5) {
        SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
        HDC from = GetDC(hwnd);
        HDC memory = CreateCompatibleDC(from);
        HBITMAP bitmap = CreateCompatibleBitmap(from, 1, 1);
        HGDIOBJ old = SelectObject(memory, bitmap);
        BitBlt(memory, 0, 0, 1, 1, from, std::atoi(argv[3]), std::atoi(argv[4]), SRCCOPY);
        COLORREF pixel = GetPixel(memory, 0, 0);
        SelectObject(memory, old);
        DeleteObject(bitmap);
        DeleteDC(memory);
        ReleaseDC(hwnd, from);
        std::printf("0x%02x%02x%02x\n", GetRValue(pixel), GetGValue(pixel), GetBValue(pixel));
        return 0;
    }
    if (std::strcmp(action, "own") == 0) {
        DPI_AWARENESS_CONTEXT before =
            SetThreadDpiAwarenessContext(GetWindowDpiAwarenessContext(hwnd));
        RECT client;
        GetClientRect(hwnd, &client);
        SetThreadDpiAwarenessContext(before);
        std::printf("%ld %ld\n", client.right, client.bottom);
        return 0;
    }
    if (std::strcmp(action, "size") == 0 && argc == 5) {
        RECT outer = {0, 0, std::atoi(argv[3]), std::atoi(argv[4])};
        AdjustWindowRectEx(&outer, static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE)), FALSE,
                           static_cast<DWORD>(GetWindowLongA(hwnd, GWL_EXSTYLE)));
        return SetWindowPos(hwnd, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
                            SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE)
                   ? 0
                   : 1;
    }
    if (std::strcmp(action, "child") == 0 && argc == 5 && child) {
        return SetWindowPos(child, nullptr, std::atoi(argv[3]), std::atoi(argv[4]), 0, 0,
                            SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE)
                   ? 0
                   : 1;
    }
    if (std::strcmp(action, "minimize") == 0) {
        ShowWindow(hwnd, SW_MINIMIZE);
        return IsIconic(hwnd) ? 0 : 1;
    }
    if (std::strcmp(action, "restore") == 0) {
        ShowWindow(hwnd, SW_RESTORE);
        return IsIconic(hwnd) ? 1 : 0;
    }
    if (std::strcmp(action, "close") == 0) {
        return PostMessageA(hwnd, WM_CLOSE, 0, 0) ? 0 : 1;
    }
    return 2;
}
