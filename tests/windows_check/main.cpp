// windows_check: what the desktop compositor's thumbnails do on this system, where their
// documentation is silent. Run on real Windows 10 and 11 (see docs/DEVELOPING.md); it is no
// part of Peephole and is never installed.
#include "check.h"

#include <cstdio>
#include <cstring>

namespace {

const char* const kUsage = "usage: windows_check [--elevated | --pick]\n";

void print_system()
{
    // This plain name remains in the report if the version cannot be read.
    char version[64] = "Windows";
    using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    // RtlGetVersion gives the real version, while GetVersionEx answers according to what the
    // program's manifest declares.
    FARPROC proc = GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlGetVersion");
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof info;
    if (proc && reinterpret_cast<GetVersion>(reinterpret_cast<void (*)()>(proc))(&info) == 0) {
        std::snprintf(version, sizeof version, "Windows %lu.%lu.%lu", info.dwMajorVersion,
                      info.dwMinorVersion, info.dwBuildNumber);
    }
    const char* wine = wine_version();
    std::printf("system: %s%s%s, screen %dx%d\n", version, wine ? ", Wine " : "", wine ? wine : "",
                GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    std::string skipped;
    for (const char* name :
         {"DwmIsCompositionEnabled", "DwmRegisterThumbnail", "DwmUpdateThumbnailProperties",
          "DwmUnregisterThumbnail", "DwmQueryThumbnailSourceSize", "DwmFlush",
          "DwmGetWindowAttribute", "DwmSetWindowAttribute"}) {
        if (!dwm_has(name)) {
            // The first name gets only a space because the format ends in "not called:" directly
            // before it; later names are parted by commas.
            skipped += skipped.empty() ? " " : ", ";
            skipped += name;
        }
    }
    std::printf("dwmapi: %s; not called:%s\n", dwm_kind(),
                skipped.empty() ? " none" : skipped.c_str());
    // The system lines get out before the checks start, even when stdout is a buffered pipe and a
    // later call ends the process.
    std::fflush(stdout);
}

// Physical pixels, as Peephole's manifest asks (per monitor, version 2).
void dpi_aware()
{
    using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
    FARPROC proc = GetProcAddress(GetModuleHandleA("user32.dll"), "SetProcessDpiAwarenessContext");
    // The call can be absent on older systems or be refused, for instance when the awareness is
    // already set; the older system-wide awareness is then asked for instead.
    if (!proc || !reinterpret_cast<SetContext>(reinterpret_cast<void (*)()>(proc))(
                     DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
        SetProcessDPIAware();
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Awareness has to be settled before the first window or screen measurement, in source mode as
    // well.
    dpi_aware();
    // This mode returns before print_system, so it shows its window without a report.
    if (argc == 3 && std::strcmp(argv[1], "--source") == 0) {
        return run_source(argv[2]);
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("%s", kUsage);
        return 0;
    }
    bool pick = argc == 2 && std::strcmp(argv[1], "--pick") == 0;
    bool elevated = argc == 2 && std::strcmp(argv[1], "--elevated") == 0;
    // No argument at all passes this test with both flags false and leads to run_checks(false).
    if (argc > 2 || (argc == 2 && !pick && !elevated)) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    print_system();
    return pick ? run_pick() : run_checks(elevated);
}
