/*
 * Checks for a waiting key first, so the read never blocks.
 */
#include "control/console.h"

#include "platform/platform.h"

namespace peephole {

std::optional<int> PollKey()
{
    if (!_kbhit()) {
        return std::nullopt;
    }
    return _getch();
}

} // namespace peephole
