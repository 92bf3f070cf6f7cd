#include "control/options.h"

#include "control/version.h"

#include <cstdio>
#include <cstring>

namespace peephole {

namespace {

constexpr int STATUS_USAGE = 2; // a command line the program does not take, as getopt tools do

constexpr char USAGE[] =
    "Usage: peephole [--help | --version]\n"
    "\n"
    "Mirrors part of another window, live. Run it in a terminal, move the mouse over a\n"
    "window without clicking it and press the space bar: a small always-on-top window\n"
    "\"Hello, there!\" then shows a 640 x 360 region of that window until you press q in\n"
    "the terminal.\n"
    "\n"
    "Keys, typed in the terminal:\n"
    "  space   pick the window under the position shown\n"
    "  q       quit (lower case only)\n"
    "  Ctrl+C  end at once\n"
    "\n"
    "Options:\n"
    "  -h, --help, /?  print this help and exit\n"
    "  --version       print the version and exit\n"
    "\n"
    "The manual: man peephole on Linux, README.txt beside peephole.exe on Windows.\n";

// The argument as typed, but with control characters spelled out, so that the message stays
// one line whatever was passed.
void PrintArgument(const char* text)
{
    for (const char* c = text; *c; c++) {
        auto byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte == 0x7f) {
            std::fprintf(stderr, "\\x%02x", byte);
        } else {
            std::fputc(byte, stderr);
        }
    }
}

} // namespace

CommandLine ParseCommandLine(int argc, char** argv, const char** unknown)
{
    if (argc < 2) {
        return RUN_PROGRAM;
    }
    const char* first = argv[1];
    // "/?" is how Windows programs are asked; taking it everywhere keeps the builds alike.
    if (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0 ||
        std::strcmp(first, "/?") == 0) {
        return SHOW_HELP;
    }
    if (std::strcmp(first, "--version") == 0) {
        return SHOW_VERSION;
    }
    *unknown = first;
    return UNKNOWN_ARGUMENT;
}

bool AnswerCommandLine(int argc, char** argv, int* status)
{
    const char* unknown = nullptr;
    switch (ParseCommandLine(argc, argv, &unknown)) {
    case RUN_PROGRAM:
        return false;
    case SHOW_HELP:
        std::fputs(USAGE, stdout);
        *status = 0;
        return true;
    case SHOW_VERSION:
        std::printf("peephole %s\n", PROGRAM_VERSION);
        *status = 0;
        return true;
    case UNKNOWN_ARGUMENT:
        std::fputs("peephole: unknown argument \"", stderr);
        PrintArgument(unknown);
        std::fputs("\"; try peephole --help\n", stderr);
        *status = STATUS_USAGE;
        return true;
    }
    return false;
}

} // namespace peephole
