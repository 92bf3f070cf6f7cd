// The test double: a small model desktop behind the same operations as the real backends.
// Windows have rectangles, frames and pixels; WindowFromPoint is computed from them; Sleep
// advances a clock; keys and cursor positions are scripted. Tests assert what a user would see.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace peephole::fake {

// Frame of a window made with WS_OVERLAPPEDWINDOW: borders and a caption around the client.
constexpr int FRAME_BORDER = 8;
constexpr int FRAME_CAPTION = 23;

// What a static control paints when it repaints itself.
constexpr std::uint32_t STATIC_BACKGROUND = 0x00F0F0F0;

// Fresh desktop: a primary screen of this size at (0, 0), no windows, clock at 0, no keys.
void Reset(int screenWidth = 1920, int screenHeight = 1080);

// Another monitor, in screen coordinates: negative left of or above the primary one. The
// desktop window spans every monitor; a point on none of them has no window at all.
void AddScreen(int x, int y, int width, int height);

// The desktop window that WindowFromPoint gives where no other window is.
HWND Desktop();

// A window whose client area is at (x, y) in screen coordinates (or in the parent's client
// coordinates for a child), added above every window made before it. Its pixels encode their
// own client coordinates: see PatternPixel.
HWND AddWindow(int x, int y, int width, int height, HWND parent = nullptr);
std::uint32_t PatternPixel(HWND window, int x, int y);

// Changes to the desktop. Each takes effect at once, or, with atMs ahead of the clock, when
// Sleep brings the clock there (between two passes of a loop).
void MoveWindowTo(HWND window, int x, int y, DWORD atMs = 0);
void SetVisible(HWND window, bool visible, DWORD atMs = 0);
void FillRect(HWND window, int x, int y, int width, int height, std::uint32_t value,
              DWORD atMs = 0);
// Part of the client area needs repainting (as after being uncovered): the next UpdateWindow
// has the static control paint it STATIC_BACKGROUND.
void Invalidate(HWND window, int x, int y, int width, int height, DWORD atMs = 0);

// A client pixel of a window (0 outside its client area).
std::uint32_t Pixel(HWND window, int x, int y);
void SetPixel(HWND window, int x, int y, std::uint32_t value);
int ClientWidth(HWND window);
int ClientHeight(HWND window);

// Each GetCursorPos takes the next entry; an empty entry is a failed read. After the last entry
// the cursor stays where the last good read put it.
void ScriptCursor(std::vector<std::optional<POINT>> path);

// Key codes (-1 is a failed read) that become waiting once the clock reaches atMs. They are
// read in the order typed: a code typed for later holds back those typed after it.
void TypeKeys(const std::vector<int>& codes, DWORD atMs = 0);

// Milliseconds that Sleep has advanced the clock since Reset.
DWORD Now();

// The next CreateWindowExA is refused (returns null).
void RefuseNextWindow();

// OpenDesktop fails with this cause.
void FailOpen(const char* cause);

// Every parameter of the last CreateWindowExA, and the window it made (null: refused).
struct CreateCall {
    DWORD exStyle;
    std::string className;
    std::string title;
    DWORD style;
    int x, y, width, height;
    HWND parent;
    HMENU menu;
    HINSTANCE instance;
    void* param;
    HWND made;
};
const std::optional<CreateCall>& LastCreate();
bool IsShown(HWND window);

// Drawing contexts taken and not yet given back.
int OpenContexts();

// The operations called since Reset, in order, each as its name and its arguments, for example
// "BitBlt(dc2,0,0,640,360,dc1,100,150,CC0020)"; windows are "w1" (the desktop), "w2", ... in
// the order made, contexts "dc1", ... by slot. PollKey stands as "_kbhit" and "_getch".
const std::vector<std::string>& Calls();

// Each call of the named operations is also printed to standard output, in brackets, as it is
// made: "[ShowWindow(w3,5)]". The captured output then shows where it fell among the messages.
void ShowInOutput(std::vector<std::string> operations);

} // namespace peephole::fake
