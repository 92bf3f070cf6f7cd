// Reports where a top-level window is on the screen, as Win32 sees it.
// Usage: probe TITLE; prints the client area's "left top width height" in screen coordinates,
// then the outer rectangle's "left top right bottom". Exits 1 while no such window is shown.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        return 2;
    }
    SetProcessDPIAware();
    HWND hwnd = FindWindowA(nullptr, argv[1]);
    if (!hwnd || !IsWindowVisible(hwnd)) {
        return 1;
    }
    RECT client;
    GetClientRect(hwnd, &client);
    POINT origin = {0, 0};
    ClientToScreen(hwnd, &origin);
    RECT outer;
    GetWindowRect(hwnd, &outer);
    std::printf("%ld %ld %ld %ld %ld %ld %ld %ld\n", origin.x, origin.y, client.right,
                client.bottom, outer.left, outer.top, outer.right, outer.bottom);
    return 0;
}
