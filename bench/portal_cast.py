"""Asks the ScreenCast portal of the session bus (DBUS_SESSION_BUS_ADDRESS) for one window, with
nothing kept beyond the run, and hands the stream to a command.

Usage: portal_cast.py [COMMAND ARG...]   (run by the system's Python, which has the bindings)
Prints "dialog" once the chooser has been asked for, then "stream NODE W H" for the chosen
window (or "cancelled" or "failed N"), and runs COMMAND with two more arguments, the file
descriptor of the PipeWire remote (inherited) and the node, until it ends (SIGTERM is passed
on); its status is ours.
"""

import os
import signal
import subprocess
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

PORTAL = ("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop")
WINDOW = 2


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    cast = dbus.Interface(bus.get_object(*PORTAL), "org.freedesktop.portal.ScreenCast")
    sender = bus.get_unique_name()[1:].replace(".", "_")
    loop = GLib.MainLoop()
    answer = {}
    count = [0]

    def request(method, *args, options):
        """Calls a method that answers with a Request's Response signal; returns its results."""
        count[0] += 1
        token = f"peephole{count[0]}"
        path = f"/org/freedesktop/portal/desktop/request/{sender}/{token}"

        def response(code, results):
            answer.update(code=int(code), results=results)
            loop.quit()

        match = bus.add_signal_receiver(response, "Response", "org.freedesktop.portal.Request",
                                        path=path)
        options = dict(options, handle_token=token)
        method(*args, dbus.Dictionary(options, signature="sv"))
        loop.run()
        match.remove()
        return answer["code"], answer["results"]

    code, results = request(cast.CreateSession,
                            options={"session_handle_token": "peephole"})
    if code != 0:
        print(f"failed {code}", flush=True)
        return 1
    session = results["session_handle"]
    code, _ = request(cast.SelectSources, session, options={
        "types": dbus.UInt32(WINDOW), "multiple": False, "persist_mode": dbus.UInt32(0)})
    if code != 0:
        print(f"failed {code}", flush=True)
        return 1
    print("dialog", flush=True)
    code, results = request(cast.Start, session, "", options={})
    if code == 1:
        print("cancelled", flush=True)
        return 1
    if code != 0 or not results.get("streams"):
        print(f"failed {code}", flush=True)
        return 1
    node, props = results["streams"][0]
    width, height = props.get("size", (0, 0))
    print(f"stream {int(node)} {int(width)} {int(height)}", flush=True)
    if len(sys.argv) < 2:
        return 0
    fd = cast.OpenPipeWireRemote(session, dbus.Dictionary({}, signature="sv")).take()
    proc = subprocess.Popen([*sys.argv[1:], str(fd), str(int(node))], pass_fds=(fd,))
    os.close(fd)
    # Ended, the command ends too, and the portal's session with us.
    signal.signal(signal.SIGTERM, lambda *_: proc.terminate())
    return proc.wait()


if __name__ == "__main__":
    sys.exit(main())
