// The limit for both of the program's loops: nothing in a pass but the same 3 ms pause through
// the same layer. Prints the passes made in the given number of seconds.
#include "control/constants.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

} // namespace

namespace peephole {

void DesktopLost(const char* cause)
{
    std::fprintf(stderr, "bare_loop: %s\n", cause);
    std::exit(1);
}

void DesktopNotice(const char* text)
{
    std::fprintf(stderr, "bare_loop: %s\n", text);
}

bool ReadoutOnLine()
{
    return false; // prints no readout
}

} // namespace peephole

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    long passes = 0;
    double start = Now();
    double end = start + seconds;
    double now = start;
    while (now < end) {
        peephole::Sleep(peephole::POLL_INTERVAL_MS);
        ++passes;
        now = Now();
    }
    std::printf("passes %ld seconds %.6f\n", passes, now - start);
    return 0;
}
