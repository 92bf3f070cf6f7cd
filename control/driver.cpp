// Peephole prints the primary screen's size, lets the user point at a window and press space,
// then mirrors a fixed 640x360 region of that window into a small always-on-top window of its
// own until q is pressed in the console. One thread, no event loop, no state of its own beyond
// the two window handles below: start reading RunProgram().
#include "control/driver.h"

#include "control/console.h"
#include "mirror/mirror.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>

namespace peephole {

namespace {

// A readout ends in a carriage return. End its line where it was printed, so the readout stays
// readable even when standard error goes elsewhere.
void EndReadoutLine()
{
    if (ReadoutOnLine()) {
        std::fputs("\n", stdout);
        SetReadoutOnLine(false);
    }
    std::fflush(stdout);
}

} // namespace

void ReportScreenSize()
{
    int width = GetSystemMetrics(SM_CXSCREEN);
    int height = GetSystemMetrics(SM_CYSCREEN);
    std::printf(MSG_SCREEN_SIZE, width, height);
}

int RunProgram()
{
    const char* cause = nullptr;
    if (!OpenDesktop(&cause)) {
        std::fprintf(stderr, "peephole: %s\n", cause);
        return 1;
    }

    ReportScreenSize();
    HWND target = PickWindow();
    HWND mirror = CreateMirrorWindow();
    if (!mirror) {
        // Nothing would show the target: a failure of the run, not its end.
        EndReadoutLine();
        std::fprintf(stderr, "peephole: the desktop refused the mirror window\n");
        return 1;
    }
    RunMirror(target, mirror);
    return 0;
}

void DesktopLost(const char* cause)
{
    EndReadoutLine();
    std::fprintf(stderr, "peephole: %s\n", cause);
    std::exit(1);
}

void DesktopNotice(const char* text)
{
    // A readout ends in a carriage return, so this line starts at the left edge and covers it;
    // the next readout follows on the line below.
    std::fprintf(stderr, "peephole: %s\n", text);
}

} // namespace peephole
