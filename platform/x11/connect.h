// Opening the X connection with a cause that fits on one line.
#pragma once

#include <X11/Xlib.h>

namespace peephole {

// XOpenDisplay(name), but a server's reason for refusing the connection goes into *cause
// instead of onto standard error. On failure returns null with *cause naming the display, and
// the server's reason where it gave one.
Display* ConnectDisplay(const char* name, const char** cause);

} // namespace peephole
