// The compositor's thumbnail of the picked window's root, drawn into the mirror 1:1. The
// compositor composes it itself, so it reaches windows that draw with the GPU, which a copy from
// a drawing context shows black, and it costs the program nothing per pass.
//
// Only the register, update and unregister calls are made, and the latter two only once a
// register succeeded: Wine's dwmapi ends the process on a function it does not implement.
#include "platform/win32/win32.h"

#include <dwmapi.h>

#include <cstdlib>

namespace peephole::win32 {

namespace {

HTHUMBNAIL thumbnail = nullptr;

HRESULT Place(const Placement& placement)
{
    DWM_THUMBNAIL_PROPERTIES p = {};
    p.dwFlags = DWM_TNP_RECTDESTINATION | DWM_TNP_RECTSOURCE | DWM_TNP_OPACITY | DWM_TNP_VISIBLE |
                DWM_TNP_SOURCECLIENTAREAONLY;
    p.rcDestination = placement.dest;
    p.rcSource = placement.source;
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
    if (FAILED(Place(placement))) {
        EndThumbnail();
        return false;
    }
    std::atexit(EndAtExit);
    return true;
}

void MoveThumbnail(const Placement& placement)
{
    if (thumbnail) {
        // A refusal leaves the thumbnail as it was; the next change tries again.
        Place(placement);
    }
}

void EndThumbnail()
{
    if (thumbnail) {
        DwmUnregisterThumbnail(thumbnail);
        thumbnail = nullptr;
    }
}

} // namespace peephole::win32
