// The desktop operations the program uses, by their Win32 names and with their Win32 meaning.
// Each backend (win32/, x11/, fake/) provides all of this; the build picks exactly one.
// Everything lives in namespace peephole so that it never clashes with the real <windows.h>.
#pragma once

#include <cstdint>

namespace peephole {

using BOOL = int;
using UINT = unsigned int;
using DWORD = std::uint32_t;
using LONG = std::int32_t;

struct POINT {
    LONG x;
    LONG y;
};

// Opaque handles: distinct pointer types, null when absent, passed by copy.
struct HWND__;
struct HDC__;
struct HINSTANCE__;
struct HMENU__;
using HWND = HWND__*;
using HDC = HDC__*;
using HINSTANCE = HINSTANCE__*;
using HMENU = HMENU__*;

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;

constexpr int SW_SHOW = 5;

constexpr DWORD WS_EX_TOPMOST = 0x00000008;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
constexpr DWORD SS_BITMAP = 0x0000000E;

constexpr DWORD SRCCOPY = 0x00CC0020;

// USER32, GDI32, KERNEL32
int GetSystemMetrics(int nIndex);
BOOL GetCursorPos(POINT* lpPoint);
HWND WindowFromPoint(POINT Point);
HINSTANCE GetModuleHandleA(const char* lpModuleName);
HWND CreateWindowExA(DWORD dwExStyle, const char* lpClassName, const char* lpWindowName,
                     DWORD dwStyle, int X, int Y, int nWidth, int nHeight, HWND hWndParent,
                     HMENU hMenu, HINSTANCE hInstance, void* lpParam);
BOOL ShowWindow(HWND hWnd, int nCmdShow);
HDC GetDC(HWND hWnd);
int ReleaseDC(HWND hWnd, HDC hDC);
BOOL BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop);
BOOL UpdateWindow(HWND hWnd);
void Sleep(DWORD dwMilliseconds);

// The runtime's console keyboard: is a keystroke waiting (never blocks), and read one code
// without echo (-1 on failure). Keys come from the console device, not from standard input.
int _kbhit();
int _getch();

// Not Win32: connects to the desktop and prepares the console before the first operation.
// On failure returns false with *cause naming what is missing; the program prints it.
bool OpenDesktop(const char** cause);

// Provided by the program, called by a backend when the desktop connection is lost for good
// (the X server went away). Never returns.
[[noreturn]] void DesktopLost(const char* cause);

// Provided by the program, called by a backend for something the user must know and that does
// not end the run (a limit of this desktop, a key that could not be taken). One line each.
void DesktopNotice(const char* text);

// Provided by the program: whether its console line holds a cursor readout, which ends in a
// carriage return. A backend ends that line when a signal ends the program, so that what the
// shell prints next does not cover it. Only reads a flag: safe in a signal handler.
bool ReadoutOnLine();

} // namespace peephole
