#include "platform/platform.h"
#include "platform/x11/console.h"
// Placeholder until the Xlib layer lands.
namespace peephole {
int GetSystemMetrics(int) { return 0; }
BOOL GetCursorPos(POINT*) { return FALSE; }
HWND WindowFromPoint(POINT) { return nullptr; }
HINSTANCE GetModuleHandleA(const char*) { return nullptr; }
HWND CreateWindowExA(DWORD, const char*, const char*, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, void*) { return nullptr; }
BOOL ShowWindow(HWND, int) { return FALSE; }
HDC GetDC(HWND) { return nullptr; }
int ReleaseDC(HWND, HDC) { return 0; }
BOOL BitBlt(HDC, int, int, int, int, HDC, int, int, DWORD) { return FALSE; }
BOOL UpdateWindow(HWND) { return FALSE; }
bool OpenDesktop(const char**) { OpenConsole(); return true; }
}
