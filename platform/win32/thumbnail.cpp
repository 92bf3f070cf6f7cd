// The compositor's thumbnail of the picked window's root, drawn into the mirror 1:1. The
// compositor composes it itself, so it reaches windows that draw with the GPU, which a copy from
// a drawing context shows black, and it costs the program nothing per pass.
//
// Only the register, update, unregister, source size and window attribute calls are made, and
// all but the first only once a register succeeded: Wine's dwmapi ends the process on a function it
// does not implement.
#include "platform/win32/win32.h"

#include <dwmapi.h>

#include <cstdlib>

namespace peephole::win32 {

namespace {

HTHUMBNAIL thumbnail = nullptr;
bool endsAtExit = false; // a registered thumbnail is unregistered when the program ends

// The source rectangle as the compositor counts it. The region is in the target's own pixels,
// which are the physical ones for a per-monitor-aware target (every current browser, Electron
// and WinUI program), as documented. For a DPI-unaware or system-aware target on a scaled
// monitor the units are not documented: windows_check's `dpi` line tells them, and a
// `physical` there means scaling this by the target's DPI over the program's, here alone.
RECT SourceRect(const RECT& source)
{
    return source;
}

HRESULT Update(const Placement& placement)
{
    DWM_THUMBNAIL_PROPERTIES p = {};
    p.dwFlags = DWM_TNP_RECTDESTINATION | DWM_TNP_RECTSOURCE | DWM_TNP_OPACITY | DWM_TNP_VISIBLE |
                DWM_TNP_SOURCECLIENTAREAONLY;
    p.rcDestination = placement.dest;
    p.rcSource = SourceRect(placement.source);
    p.opacity = 255;
    // Nothing of the region in the picked window's client area: the mirror shows its own
    // background, as a plain copy leaves it.
    p.fVisible = !IsRectEmpty(&placement.dest);
    p.fSourceClientAreaOnly = 1;
    return DwmUpdateThumbnailProperties(thumbnail, &p);
}

void EndAtExit()
{
    EndThumbnail();
}

} // namespace

bool StartThumbnail(HWND mirror, HWND root, const Placement& placement)
{
    // Any refusal (not implemented, composition off, an argument the system does not take)
    // decides for the plain copy. DwmIsCompositionEnabled is not asked: its answer depends on
    // the manifest, and a system may say TRUE and then refuse.
    if (FAILED(DwmRegisterThumbnail(mirror, root, &thumbnail))) {
        thumbnail = nullptr;
        return false;
    }
    if (FAILED(Update(placement))) {
        EndThumbnail();
        return false;
    }
    if (!endsAtExit) {
        endsAtExit = true;
        std::atexit(EndAtExit);
    }
    return true;
}

bool MoveThumbnail(const Placement& placement)
{
    return thumbnail && Update(placement) == S_OK;
}

void EndThumbnail()
{
    if (thumbnail) {
        DwmUnregisterThumbnail(thumbnail);
        thumbnail = nullptr;
    }
}

bool ThumbnailAlive()
{
    SIZE size = {};
    return thumbnail && SUCCEEDED(DwmQueryThumbnailSourceSize(thumbnail, &size));
}

DWORD Cloaked(HWND hwnd)
{
    DWORD cloaked = 0;
    if (FAILED(DwmGetWindowAttribute(hwnd, DWMWA_CLOAKED, &cloaked, sizeof cloaked))) {
        return 0;
    }
    return cloaked;
}

} // namespace peephole::win32
