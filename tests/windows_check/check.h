// The check program's shared pieces: guarded DWM calls, its own windows with known pixels, and
// reading the screen back.
#pragma once

#include <windows.h>

#include <dwmapi.h>

#include <string>
#include <vector>

// Wine's version, or nullptr on Windows.
const char* wine_version();
// Whether a dwmapi function may be called: on Windows whenever dwmapi exports it; under Wine
// only if the loaded dwmapi implements it (Wine's own aborts the process on a stub).
bool dwm_has(const char* name);
// Which dwmapi is loaded: "Windows", "Wine's own" or "a native one beside the program".
const char* dwm_kind();
// What a guarded call returns when it was not made.
constexpr HRESULT kSkipped = static_cast<HRESULT>(0x8007007FUL); // ERROR_PROC_NOT_FOUND
constexpr HRESULT kCompositionDisabled = static_cast<HRESULT>(0x80263001UL);
constexpr HRESULT kInvalidWindow = static_cast<HRESULT>(0x80070578UL);
// "0x80004001 (not implemented)" and the like.
std::string hr_text(HRESULT hr);
// Shows a registered thumbnail: the source rectangle 1:1 at dest, visible and opaque.
HRESULT thumb_show(HTHUMBNAIL thumb, RECT source, RECT dest, bool client_only);

// What the program's windows show: the coordinate pattern, four coloured quadrants of 100 x 100
// (in the window's own, possibly logical, pixels), or the mirror's background.
enum Paint { kPattern, kQuadrants, kBackground };

constexpr DWORD kMagenta = 0xFF00FF; // the mirror's background
constexpr DWORD kGreen = 0x00FF00;   // a mark drawn into a source
constexpr DWORD kCyan = 0x00FFFF;    // GDI drawing of the mirror
constexpr DWORD kQuadrant[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};

// The pattern's pixel at client (x, y), 0x00RRGGBB: red and green the low bytes, blue 0x80 plus
// the high bits (x and y below 1024), so black, white and the marks above are no pattern pixel.
DWORD pattern_pixel(int x, int y);
// The client point a pattern pixel encodes; false for any other colour.
bool pattern_decode(DWORD pixel, int* x, int* y);

// A top-level window whose client area is at (x, y) and w x h: captioned (with a menu bar if
// asked), or a popup without a frame; shown, pumped and painted before it returns.
HWND make_window(const char* title, Paint paint, RECT client, bool popup, bool menu, bool topmost);
void resize_client(HWND hwnd, int w, int h);
// Lets the windows paint and the compositor draw: messages pumped, DwmFlush when it is safe.
void settle(DWORD ms);
// Screen pixels 0x00RRGGBB, row by row, as GDI reads the composed desktop.
// The header of a 32-bit image w x h, its first row on top.
BITMAPINFO top_down_32(int w, int h);
// The pixels of r in dc (0x00RRGGBB), of which only part (within r) is copied; black elsewhere.
std::vector<DWORD> read_context(HDC dc, RECT r, RECT part, DWORD rop);
std::vector<DWORD> read_screen(RECT r);
RECT client_on_screen(HWND hwnd);
RECT work_area();

// What a destination rectangle shows against the pattern region starting at (sx, sy).
struct Seen {
    int exact = 0;      // the region 1:1
    int pattern = 0;    // the pattern, elsewhere or scaled
    int background = 0; // the mirror's background
    int black = 0;
    int other = 0;
    int total = 0;
    double scale_x = 0; // fitted from the middle row and column; 0 without enough pattern
    double scale_y = 0;
};
Seen look(const std::vector<DWORD>& pixels, int w, int h, int sx, int sy);
std::string seen_text(const Seen& seen);

// A USER32 function of a newer Windows than the oldest the program runs on, or nullptr.
template <typename F> F user32_function(const char* name)
{
    FARPROC proc = GetProcAddress(GetModuleHandleA("user32.dll"), name);
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(proc));
}

// The target's DPI awareness and DPI: "per-monitor aware, 144 dpi" and the like.
std::string awareness_text(HWND root);
// Peephole's region of the window hit, as Peephole places it: (100, 150) 640 x 360 of hit's
// client area, cut by that area and each ancestor's, in root's client coordinates, all counted
// in the target's own DPI context. Empty where nothing of it shows.
RECT peephole_region(HWND hit, HWND root);

int run_checks(bool elevated);
int run_pick();
int run_source(const char* title);
