"""Drives a headless mutter's (or GNOME Shell's) input through its RemoteDesktop D-Bus interface.

Run by the system's Python, which has the D-Bus bindings, on the session bus that mutter uses
(DBUS_SESSION_BUS_ADDRESS). Reads commands from standard input and answers each with "ok" once
mutter has it:
    X Y  or  move X Y    the pointer to (X, Y)
    key KEYSYM...        keys pressed in order and released in reverse (a chord: 0xffe1 0xff09
                         is Shift+Tab)
    button N             pointer button N (1 left, 2 middle, 3 right) pressed and released
The session lives as long as this process: mutter ends it when its client leaves the bus.

Without a screen cast (which needs PipeWire) mutter takes only relative motion. Virtual devices
have no acceleration, and the pointer is held inside the monitors, so a long move towards the
top-left corner puts it at (0, 0); from there every position is a known distance away.
"""

import os
import sys

import dbus

BUS_NAME = "org.gnome.Mutter.RemoteDesktop"
FAR = 100000.0
BUTTONS = {1: 0x110, 2: 0x112, 3: 0x111}  # evdev's BTN_LEFT, BTN_MIDDLE, BTN_RIGHT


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
        words = line.split()
        if words and words[0] == "key":
            keys = [dbus.UInt32(int(word, 0)) for word in words[1:]]
            for key in keys:
                session.NotifyKeyboardKeysym(key, True)
            for key in reversed(keys):
                session.NotifyKeyboardKeysym(key, False)
        elif words and words[0] == "button":
            session.NotifyPointerButton(BUTTONS[int(words[1])], True)
            session.NotifyPointerButton(BUTTONS[int(words[1])], False)
        else:
            to_x, to_y = (int(word) for word in words[-2:])
            session.NotifyPointerMotionRelative(float(to_x - x), float(to_y - y))
            x, y = to_x, to_y
        print("ok", flush=True)
    session.Stop()


if __name__ == "__main__":
    main()
