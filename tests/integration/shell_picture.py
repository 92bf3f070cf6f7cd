"""Takes the shell's own picture of the focused window through org.gnome.Shell.Screenshot, its
whole buffer with any shadow, and writes its pixels.

Run by the system's Python (the D-Bus and GdkPixbuf bindings) as the session's user:
    shell_picture.py FILE
The shell writes a PNG to FILE (removed again); standard output gets "W H\\n" and then the
pixels, W * H * 4 bytes of RGBA, row after row.
"""

import os
import sys

import dbus
import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402


def main():
    path = sys.argv[1]
    bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    # The shell serves its screenshots to its own tools only, by their bus names.
    bus.request_name("org.gnome.Screenshot")
    shot = dbus.Interface(bus.get_object("org.gnome.Shell.Screenshot",
                                         "/org/gnome/Shell/Screenshot"),
                          "org.gnome.Shell.Screenshot")
    done, _ = shot.ScreenshotWindow(True, False, False, path)
    if not done:
        print("the shell took no picture", file=sys.stderr)
        return 1
    picture = GdkPixbuf.Pixbuf.new_from_file(path)
    os.unlink(path)
    if not picture.get_has_alpha():
        picture = picture.add_alpha(False, 0, 0, 0)
    width, height, stride = picture.get_width(), picture.get_height(), picture.get_rowstride()
    pixels = picture.get_pixels()
    out = sys.stdout.buffer
    out.write(f"{width} {height}\n".encode())
    for y in range(height):
        out.write(pixels[y * stride:y * stride + width * 4])
    return 0


if __name__ == "__main__":
    sys.exit(main())
