// libxcb writes the reason of a refused connection ("Authorization required, but no
// authorization protocol specified") straight to descriptor 2, followed by a blank line, and
// then reports the same error as for a display that nobody serves. So while connecting,
// descriptor 2 is a pipe whose text becomes part of the one line the program prints.
#include "platform/x11/connect.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace peephole {

namespace {

// The server's reason is at most 255 bytes long.
constexpr std::size_t REASON_SIZE = 512;

char causeText[REASON_SIZE + 256];

// What was written into the pipe, made one line: control characters become spaces, and the
// blank line and spaces at the end go.
void ReadReason(int fd, char* reason)
{
    std::size_t length = 0;
    ssize_t got = 0;
    while (length < REASON_SIZE - 1 &&
           (got = read(fd, reason + length, REASON_SIZE - 1 - length)) > 0) {
        length += static_cast<std::size_t>(got);
    }
    for (std::size_t i = 0; i < length; i++) {
        if (static_cast<unsigned char>(reason[i]) < 0x20) {
            reason[i] = ' ';
        }
    }
    while (length > 0 && reason[length - 1] == ' ') {
        length--;
    }
    reason[length] = '\0';
}

} // namespace

Display* ConnectDisplay(const char* name, const char** cause)
{
    char reason[REASON_SIZE] = "";
    int pipeFds[2] = {-1, -1};
    int savedError = -1;
    // Non-blocking, so that a library writing more than a pipe holds loses text, not the run.
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) == 0) {
        savedError = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (savedError >= 0 && dup2(pipeFds[1], STDERR_FILENO) < 0) {
            close(savedError);
            savedError = -1;
        }
    }
    Display* display = XOpenDisplay(name);
    if (savedError >= 0) {
        dup2(savedError, STDERR_FILENO);
        close(savedError);
    }
    if (pipeFds[0] >= 0) {
        close(pipeFds[1]);
        ReadReason(pipeFds[0], reason);
        close(pipeFds[0]);
    }
    if (display) {
        return display;
    }
    if (*reason) {
        std::snprintf(causeText, sizeof causeText,
                      "cannot open X display \"%s\": the X server refused the connection: %s", name,
                      reason);
    } else {
        std::snprintf(causeText, sizeof causeText, "cannot open X display \"%s\"", name);
    }
    *cause = causeText;
    return nullptr;
}

} // namespace peephole
