// The test build: PEEPHOLE_TEST_HOLD_MS holds the stream's thread up for that long each time a
// link starts streaming, as a busy machine would, while the desktop sends its first frame.
#include "platform/screencast/screencast.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace peephole {

void HoldLoopAtStart()
{
    if (const char* ms = std::getenv("PEEPHOLE_TEST_HOLD_MS")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    }
}

} // namespace peephole
