// The desktop operations over the real USER32, GDI32 and KERNEL32, and the runtime's console
// keyboard. Our handle types are distinct from the system's, so every handle crosses by a cast;
// the values themselves are the system's own.
#include <windows.h>

#include <conio.h>
#include <mmsystem.h>

#include <cstdlib>

// <windows.h> defines these as macros, which would rewrite the seam's own declarations. Their
// system values are kept to check the seam's copies against.
constexpr int SYS_SM_CXSCREEN = SM_CXSCREEN;
constexpr int SYS_SM_CYSCREEN = SM_CYSCREEN;
constexpr int SYS_SW_SHOW = SW_SHOW;
constexpr DWORD SYS_WS_EX_TOPMOST = WS_EX_TOPMOST;
constexpr DWORD SYS_WS_VISIBLE = WS_VISIBLE;
constexpr DWORD SYS_WS_OVERLAPPEDWINDOW = WS_OVERLAPPEDWINDOW;
constexpr DWORD SYS_SS_BITMAP = SS_BITMAP;
constexpr DWORD SYS_SRCCOPY = SRCCOPY;
#undef FALSE
#undef TRUE
#undef SM_CXSCREEN
#undef SM_CYSCREEN
#undef SW_SHOW
#undef WS_EX_TOPMOST
#undef WS_VISIBLE
#undef WS_OVERLAPPEDWINDOW
#undef SS_BITMAP
#undef SRCCOPY
#undef OpenDesktop

#include "platform/platform.h"
#include "platform/win32/win32.h"

static_assert(peephole::SM_CXSCREEN == SYS_SM_CXSCREEN && peephole::SM_CYSCREEN == SYS_SM_CYSCREEN);
static_assert(peephole::SW_SHOW == SYS_SW_SHOW);
static_assert(peephole::WS_EX_TOPMOST == SYS_WS_EX_TOPMOST &&
              peephole::WS_VISIBLE == SYS_WS_VISIBLE);
static_assert(peephole::WS_OVERLAPPEDWINDOW == SYS_WS_OVERLAPPEDWINDOW);
static_assert(peephole::SS_BITMAP == SYS_SS_BITMAP && peephole::SRCCOPY == SYS_SRCCOPY);

namespace peephole {

namespace {

constexpr UINT TIMER_RESOLUTION_MS = 1;

::HWND Sys(HWND hWnd)
{
    return reinterpret_cast<::HWND>(hWnd);
}

::HDC Sys(HDC hdc)
{
    return reinterpret_cast<::HDC>(hdc);
}

void RestoreTimerResolution()
{
    timeEndPeriod(TIMER_RESOLUTION_MS);
}

} // namespace

bool OpenDesktop(const char** /*cause*/)
{
    // Per-monitor DPI awareness comes from the embedded manifest, which takes effect before
    // any code runs. At the default tick of about 15.6 ms, Sleep(3) would pace both loops at
    // 64 passes a second; 1 ms lets a 3 ms pause last about 3 ms, for this process's run.
    if (timeBeginPeriod(TIMER_RESOLUTION_MS) == TIMERR_NOERROR) {
        std::atexit(RestoreTimerResolution);
    }
    win32::TakeConsole();
    return true;
}

int GetSystemMetrics(int nIndex)
{
    return ::GetSystemMetrics(nIndex);
}

BOOL GetCursorPos(POINT* lpPoint)
{
    ::POINT p;
    BOOL ok = ::GetCursorPos(&p);
    if (ok) {
        lpPoint->x = p.x;
        lpPoint->y = p.y;
    }
    return ok;
}

HWND WindowFromPoint(POINT Point)
{
    return reinterpret_cast<HWND>(::WindowFromPoint(::POINT{Point.x, Point.y}));
}

HINSTANCE GetModuleHandleA(const char* lpModuleName)
{
    return reinterpret_cast<HINSTANCE>(::GetModuleHandleA(lpModuleName));
}

HWND CreateWindowExA(DWORD dwExStyle, const char* lpClassName, const char* lpWindowName,
                     DWORD dwStyle, int X, int Y, int nWidth, int nHeight, HWND hWndParent,
                     HMENU hMenu, HINSTANCE hInstance, void* lpParam)
{
    // The mirror, the one top-level window made, never takes the keyboard from the console,
    // where q is read, as on X11: not at its opening (a window made visible is activated at
    // its creation, so it is made hidden and shown without that), nor when the user moves or
    // sizes it. The no-activate style would drop its taskbar button, which is asked back.
    bool mirror = !hWndParent && (dwStyle & SYS_WS_VISIBLE);
    ::HWND hwnd =
        ::CreateWindowExA(mirror ? dwExStyle | WS_EX_NOACTIVATE | WS_EX_APPWINDOW : dwExStyle,
                          lpClassName, lpWindowName, mirror ? dwStyle & ~SYS_WS_VISIBLE : dwStyle,
                          X, Y, nWidth, nHeight, Sys(hWndParent), reinterpret_cast<::HMENU>(hMenu),
                          reinterpret_cast<::HINSTANCE>(hInstance), lpParam);
    if (hwnd && mirror) {
        ::ShowWindow(hwnd, SW_SHOWNA);
    }
    return reinterpret_cast<HWND>(hwnd);
}

BOOL ShowWindow(HWND hWnd, int nCmdShow)
{
    // Shown again, the mirror leaves the focus where it is, in the console.
    return ::ShowWindow(Sys(hWnd), nCmdShow == SYS_SW_SHOW ? SW_SHOWNA : nCmdShow);
}

HDC GetDC(HWND hWnd)
{
    return reinterpret_cast<HDC>(::GetDC(Sys(hWnd)));
}

int ReleaseDC(HWND hWnd, HDC hDC)
{
    return ::ReleaseDC(Sys(hWnd), Sys(hDC));
}

BOOL BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop)
{
    // The copier's one copy a pass, from the picked window into the mirror: made by the
    // compositor where it can (win32/mirror_copy.cpp). From a context of no window, plainly.
    return win32::MirrorCopy(Sys(hdc), Sys(hdcSrc), x, y, cx, cy, x1, y1, rop);
}

BOOL UpdateWindow(HWND hWnd)
{
    // The logic has no event loop, and a window whose thread leaves its queue unserviced for
    // a few seconds is shown as "Not Responding" and cannot be moved. Servicing it here keeps
    // the frame working: a close through it destroys the mirror, after which the passes fail
    // on the stale handle and change nothing until q. Dragging or sizing the frame runs the
    // system's modal loop inside DispatchMessageA, so copies and the key poll wait for it.
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return ::UpdateWindow(Sys(hWnd));
}

void Sleep(DWORD dwMilliseconds)
{
    ::Sleep(dwMilliseconds);
}

int _kbhit()
{
    return ::_kbhit();
}

int _getch()
{
    return ::_getch();
}

namespace win32 {

void Notice(const char* text)
{
    DesktopNotice(text);
}

} // namespace win32

} // namespace peephole
