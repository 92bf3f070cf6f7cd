// A top-level test window whose every client pixel encodes its own client coordinates:
// red = x & 255, green = y & 255, blue = (x >> 8) | (y >> 8) << 4. With a child, the child's
// pixels encode the child's own client coordinates the same way and are then inverted, so a
// mirror pixel tells which window and which point it was copied from.
// Usage: target TITLE X Y WIDTH HEIGHT [CHILD_X CHILD_Y CHILD_WIDTH CHILD_HEIGHT]
// (the client area's screen position and size; the child's place in that client area).
// With PEEPHOLE_TARGET_DPI_UNAWARE=1 it is DPI-unaware, as many older programs are: on a scaled
// desktop it draws in its own logical pixels, X Y WIDTH HEIGHT among them, and the system
// stretches them.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::vector<DWORD> pixels;

void PaintPattern(HWND hwnd)
{
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd, &paint);
    RECT client;
    GetClientRect(hwnd, &client);
    int width = client.right;
    int height = client.bottom;
    DWORD invert = GetParent(hwnd) ? 0xFFFFFF : 0;
    pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            DWORD blue = static_cast<DWORD>((col >> 8) | (row >> 8) << 4);
            pixels[static_cast<size_t>(row * width + col)] =
                (static_cast<DWORD>((col & 255) << 16 | (row & 255) << 8) | blue) ^ invert;
        }
    }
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
}

LRESULT CALLBACK TargetProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_PAINT) {
        PaintPattern(hwnd);
        return 0;
    }
    if (message == WM_ERASEBKGND) {
        return 1; // the pattern covers every pixel
    }
    if (message == WM_DESTROY && !GetParent(hwnd)) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(hwnd, message, wparam, lparam);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6 && argc != 10) {
        return 2;
    }
    // Otherwise physical pixels whatever the desktop's DPI, so the pattern is never scaled.
    const char* unaware = std::getenv("PEEPHOLE_TARGET_DPI_UNAWARE");
    if (!unaware || std::strcmp(unaware, "1") != 0) {
        SetProcessDPIAware();
    }
    int x = std::atoi(argv[2]);
    int y = std::atoi(argv[3]);
    int width = std::atoi(argv[4]);
    int height = std::atoi(argv[5]);

    WNDCLASSA wc = {};
    // Sized anew, a window paints its pattern whole again.
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = TargetProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "PeepholeTarget";
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    RegisterClassA(&wc);
    // Resizable, so that a test can size it through Win32 as a user would through its frame.
    DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX;
    RECT outer = {x, y, x + width, y + height};
    AdjustWindowRect(&outer, style, FALSE);
    HWND hwnd = CreateWindowExA(0, wc.lpszClassName, argv[1], style | WS_VISIBLE | WS_CLIPCHILDREN,
                                outer.left, outer.top, outer.right - outer.left,
                                outer.bottom - outer.top, nullptr, nullptr, wc.hInstance, nullptr);
    if (!hwnd) {
        return 1;
    }
    if (argc == 10 && !CreateWindowExA(0, wc.lpszClassName, "", WS_CHILD | WS_VISIBLE,
                                       std::atoi(argv[6]), std::atoi(argv[7]), std::atoi(argv[8]),
                                       std::atoi(argv[9]), hwnd, nullptr, wc.hInstance, nullptr)) {
        return 1;
    }
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return 0;
}
