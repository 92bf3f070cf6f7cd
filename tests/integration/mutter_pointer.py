"""Moves a headless mutter's pointer through its RemoteDesktop D-Bus interface.

Run by the system's Python, which has the D-Bus bindings, on the session bus that mutter uses
(DBUS_SESSION_BUS_ADDRESS). Reads lines "X Y" from standard input and answers each with "ok" once
mutter has the motion. The session lives as long as this process: mutter ends it when its client
leaves the bus.

Without a screen cast (which needs PipeWire) mutter takes only relative motion. Virtual devices
have no acceleration, and the pointer is held inside the monitors, so a long move towards the
top-left corner puts it at (0, 0); from there every position is a known distance away.
"""

import os
import sys

import dbus

BUS_NAME = "org.gnome.Mutter.RemoteDesktop"
FAR = 100000.0


def main():
    bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    desktop = dbus.Interface(bus.get_object(BUS_NAME, "/org/gnome/Mutter/RemoteDesktop"),
                             "org.gnome.Mutter.RemoteDesktop")
    path = desktop.CreateSession()
    session = dbus.Interface(bus.get_object(BUS_NAME, path), BUS_NAME + ".Session")
    session.Start()
    session.NotifyPointerMotionRelative(-FAR, -FAR)
    x, y = 0, 0
    print("ready", flush=True)
    for line in sys.stdin:
        to_x, to_y = (int(word) for word in line.split())
        session.NotifyPointerMotionRelative(float(to_x - x), float(to_y - y))
        x, y = to_x, to_y
        print("ok", flush=True)
    session.Stop()


if __name__ == "__main__":
    main()
