// The Windows backend's own parts behind the seam's BitBlt: the mirror's copy of the picked
// window, made by the compositor's thumbnail where the desktop composes, else by a plain copy.
// Its types are the system's, spelled in full: desktop.cpp also sees the seam's of the same names.
#pragma once

#include <windows.h>

namespace peephole::win32 {

// Where the region lies this pass. The region is in the picked window's client coordinates;
// it is clipped to that client area and to the mirror's, and taken from the root's client area,
// which holds the picked window's pixels also where the picked window is a child.
struct Placement {
    ::RECT dest;   // in the mirror's client area; empty when nothing of the region is there
    ::RECT source; // the same size, in the root's client area
};

// BitBlt from the picked window's context into the mirror, as the copier asks for each pass.
::BOOL MirrorCopy(::HDC dest, ::HDC source, int x, int y, int cx, int cy, int x1, int y1,
                  ::DWORD rop);

// The thumbnail of the root drawn into the mirror: registered and given its first placement,
// or false with nothing left registered (then the plain copy serves for the rest of the run).
bool StartThumbnail(::HWND mirror, ::HWND root, const Placement& placement);
void MoveThumbnail(const Placement& placement);
// Unregisters it, once; also when the program ends.
void EndThumbnail();

} // namespace peephole::win32
