#include "control/console.h"

#include "platform/platform.h"

#include <csignal>

namespace peephole {

namespace {

volatile std::sig_atomic_t readoutOnLine = 0; // read by a backend's signal handler

} // namespace

std::optional<int> PollKey()
{
    if (!_kbhit()) {
        return std::nullopt;
    }
    return _getch();
}

void SetReadoutOnLine(bool onLine)
{
    readoutOnLine = onLine ? 1 : 0;
}

bool ReadoutOnLine()
{
    return readoutOnLine != 0;
}

} // namespace peephole
