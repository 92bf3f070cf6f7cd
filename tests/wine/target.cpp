// A top-level test window with no child windows whose every client pixel encodes its own
// client coordinates: red = x & 255, green = y & 255, blue = (x >> 8) | (y >> 8) << 4.
// Usage: target TITLE X Y WIDTH HEIGHT (the client area's screen position and size).
#include <windows.h>

#include <cstdlib>
#include <vector>

namespace {

std::vector<DWORD> pixels;
int width = 0;
int height = 0;

LRESULT CALLBACK TargetProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_PAINT) {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(hwnd, &paint);
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        SetDIBitsToDevice(dc, 0, 0, static_cast<DWORD>(width), static_cast<DWORD>(height), 0, 0, 0,
                          static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS);
        EndPaint(hwnd, &paint);
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(hwnd, message, wparam, lparam);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        return 2;
    }
    // Physical pixels whatever the desktop's DPI, so the pattern is never scaled.
    SetProcessDPIAware();
    int x = std::atoi(argv[2]);
    int y = std::atoi(argv[3]);
    width = std::atoi(argv[4]);
    height = std::atoi(argv[5]);
    pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            DWORD blue = static_cast<DWORD>((col >> 8) | (row >> 8) << 4);
            pixels[static_cast<size_t>(row * width + col)] =
                static_cast<DWORD>((col & 255) << 16 | (row & 255) << 8) | blue;
        }
    }

    WNDCLASSA wc = {};
    wc.lpfnWndProc = TargetProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "PeepholeTarget";
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    RegisterClassA(&wc);
    DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
    RECT outer = {x, y, x + width, y + height};
    AdjustWindowRect(&outer, style, FALSE);
    HWND hwnd = CreateWindowExA(0, wc.lpszClassName, argv[1], style | WS_VISIBLE, outer.left,
                                outer.top, outer.right - outer.left, outer.bottom - outer.top,
                                nullptr, nullptr, wc.hInstance, nullptr);
    if (!hwnd) {
        return 1;
    }
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return 0;
}
