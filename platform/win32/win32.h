// The Windows backend's own parts behind the seam's BitBlt: the mirror's copy of the picked
// window, made by the compositor's thumbnail where the desktop composes, else by a plain copy.
// Its types are the system's, spelled in full: desktop.cpp also sees the seam's of the same names.
#pragma once

#include <windows.h>

namespace peephole::win32 {

// Where the region lies this pass, as LayOutRegion (platform/placement.h) lays it out. The region
// is in the picked window's client coordinates; it is clipped to that client area, to each
// ancestor's and to the mirror's, and taken from the root's client area, which holds the picked
// window's pixels also where it is a child.
struct Placement {
    ::RECT dest;   // in the mirror's client area; empty when nothing of the region is there
    ::RECT source; // the same size, in the root's client area
    // The rest of the region's place in the mirror, where the mirror's background shows; empty
    // strips are none.
    ::RECT fill[4];
};

// What the system says of where things are, read once a pass. Everything but room counts in
// the target's own pixels, as its drawing context has them.
struct Layout {
    ::RECT region;  // the region, in the picked window's client coordinates
    ::POINT at;     // where the region's top-left goes in the mirror's client area
    ::POINT origin; // the picked window's client origin in the root's client area
    // The part of the root's client area through which the picked window's client area shows:
    // its own client area cut by each ancestor's, in the root's client coordinates.
    ::RECT visible;
    ::RECT room; // the mirror's client area
};

// Where the picked window is this pass.
enum class Presence { GONE, MINIMIZED, PLACED };

// The DPI context of root's windows, fixed for their life; null where the system has none to
// tell (before Windows 10 1607 every window has the program's).
::DPI_AWARENESS_CONTEXT ContextOf(::HWND root);
// Reads where the picked window, its ancestors and the mirror are, the first two in the
// target's DPI context. layout's region and at are the caller's; the rest is filled in when
// the window is placed.
Presence Locate(::HWND picked, ::HWND root, ::DPI_AWARENESS_CONTEXT context, ::HWND mirror,
                Layout* layout);
// The placement a layout gives: the rule alone, no call to the system.
Placement Place(const Layout& layout);

// BitBlt from the picked window's context into the mirror, as the copier asks for each pass.
::BOOL MirrorCopy(::HDC dest, ::HDC source, int x, int y, int cx, int cy, int x1, int y1,
                  ::DWORD rop);

// The thumbnail of the root drawn into the mirror: registered and given its first placement,
// or false with nothing left registered (then the plain copy serves for the rest of the run).
bool StartThumbnail(::HWND mirror, ::HWND root, const Placement& placement);
// Tells the compositor the new placement (hidden where dest is empty); false where it refused.
bool MoveThumbnail(const Placement& placement);
// Unregisters it, once; also when the program ends.
void EndThumbnail();
// Whether the compositor still knows the thumbnail: after it restarted, no handle it gave out
// is valid. One question, its answer the source's size.
bool ThumbnailAlive();
// DWMWA_CLOAKED of a window: 0 where it is shown (or the compositor does not say), else why
// the compositor hides it (DWM_CLOAKED_SHELL: on another virtual desktop).
::DWORD Cloaked(::HWND hwnd);

// Turns the console's QuickEdit off for the run; its mode comes back on every way out.
void TakeConsole();

// One line on standard error, through the program's DesktopNotice.
void Notice(const char* text);

} // namespace peephole::win32
