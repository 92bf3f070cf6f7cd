// Guarded DWM calls. Wine's own dwmapi aborts the process when a stub is called, and a DLL that
// lacks an import the executable has aborts at its first call; so under Wine only what the
// loaded dwmapi really implements is called.
#include "check.h"

#include <cstdio>
#include <cstring>

namespace {

HMODULE dwmapi()
{
    static HMODULE module = LoadLibraryA("dwmapi.dll");
    return module;
}

// Wine marks its own PE modules right after the DOS header.
bool wine_builtin(HMODULE module)
{
    return module &&
           std::memcmp(reinterpret_cast<const char*>(module) + 0x40, "Wine builtin DLL", 16) == 0;
}

} // namespace

const char* wine_version()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    FARPROC proc = ntdll ? GetProcAddress(ntdll, "wine_get_version") : nullptr;
    if (!proc) {
        return nullptr;
    }
    auto get = reinterpret_cast<const char*(__cdecl*)()>(reinterpret_cast<void (*)()>(proc));
    return get();
}

const char* dwm_kind()
{
    if (!wine_version()) {
        return "Windows";
    }
    return wine_builtin(dwmapi()) ? "Wine's own" : "a native one beside the program";
}

bool dwm_has(const char* name)
{
    HMODULE module = dwmapi();
    if (!module || !GetProcAddress(module, name)) {
        return false;
    }
    if (!wine_version() || !wine_builtin(module)) {
        return true;
    }
    // Wine 8's dwmapi: these return (E_NOTIMPL where they do nothing); the rest are stubs.
    static const char* const implemented[] = {"DwmIsCompositionEnabled",
                                              "DwmRegisterThumbnail",
                                              "DwmUpdateThumbnailProperties",
                                              "DwmUnregisterThumbnail",
                                              "DwmFlush",
                                              "DwmGetWindowAttribute",
                                              "DwmSetWindowAttribute"};
    for (const char* known : implemented) {
        if (std::strcmp(known, name) == 0) {
            return true;
        }
    }
    return false;
}

std::string hr_text(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    const char* name = nullptr;
    switch (hr) {
    case S_OK:
        name = "ok";
        break;
    case E_NOTIMPL:
        name = "not implemented";
        break;
    case E_INVALIDARG:
        name = "invalid argument";
        break;
    case kCompositionDisabled:
        name = "composition disabled";
        break;
    case E_ACCESSDENIED:
        name = "access denied";
        break;
    case kInvalidWindow:
        name = "invalid window handle";
        break;
    case kSkipped:
        name = "not called: not safe here";
        break;
    default:
        break;
    }
    return name ? std::string(text) + " (" + name + ")" : std::string(text);
}

HRESULT thumb_show(HTHUMBNAIL thumb, RECT source, RECT dest, bool client_only)
{
    if (!dwm_has("DwmUpdateThumbnailProperties")) {
        return kSkipped;
    }
    DWM_THUMBNAIL_PROPERTIES props = {};
    props.dwFlags = DWM_TNP_RECTSOURCE | DWM_TNP_RECTDESTINATION | DWM_TNP_VISIBLE |
                    DWM_TNP_OPACITY | DWM_TNP_SOURCECLIENTAREAONLY;
    props.rcSource = source;
    props.rcDestination = dest;
    props.opacity = 255;
    props.fVisible = TRUE;
    props.fSourceClientAreaOnly = client_only ? TRUE : FALSE;
    return DwmUpdateThumbnailProperties(thumb, &props);
}
