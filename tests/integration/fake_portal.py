"""A ScreenCast portal of our own on a session bus, which answers as the desktop's does or in one
of the ways a buggy or dying portal may: the program's peer for the tests of what it takes from
the bus. Run by the system's Python (dbus-python and GLib):

    fake_portal.py [--types N] [--node N] [--remote socket|devnull|none]
                   [--fault STEP:KIND]...

It owns org.freedesktop.portal.Desktop on $DBUS_SESSION_BUS_ADDRESS and prints "ready" once it
does, then a line for each call it takes ("call METHOD"; "call Close request" for a request
closed before its Response) and each fault it commits ("fault STEP KIND"). The steps are the
calls in their order: types (the AvailableSourceTypes property), create, select, start, remote
(OpenPipeWireRemote). Faults:
    wrong-type     the Response signal carries (s) instead of (ua{sv})
    wrong-results  the Response signal carries (ua{ss})
    error          the method call fails with a D-Bus error
    silent         the call is never answered: no Response (types, remote: no reply)
    vanish         the portal ends with the request open, once the call has returned the
                   request's object (types, remote: before the reply)
    cancel         the Response is 1 (cancelled)
    closed         the session's Closed signal instead of the Response
--node is the PipeWire node that Start names (default 4242); --remote what OpenPipeWireRemote
hands over: a socket connected to PipeWire's ($PIPEWIRE_REMOTE, else pipewire-0 in
$XDG_RUNTIME_DIR), /dev/null, or no fd at all. Ends on SIGTERM.
"""

import argparse
import os
import signal
import socket

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SCREEN_CAST = "org.freedesktop.portal.ScreenCast"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
STEPS = ("types", "create", "select", "start", "remote")
KINDS = ("wrong-type", "wrong-results", "error", "silent", "vanish", "cancel", "closed")


def say(*words):
    print(*words, flush=True)


def sender_part(sender):
    return sender[1:].replace(".", "_")


class Portal(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, PATH)
        self.bus = bus
        self.args = args
        self.faults = dict(f.split(":", 1) for f in args.fault)
        self.sessions = {}

    def fault(self, step):
        """The step's fault; an error, and vanishing from a call that has no Response, are
        committed here."""
        kind = self.faults.get(step)
        if kind:
            say("fault", step, kind)
        if kind == "vanish" and step in ("types", "remote"):
            os._exit(0)
        if kind == "error":
            raise dbus.exceptions.DBusException("the fake portal fails here",
                                                name="org.freedesktop.portal.Error.Failed")
        return kind

    def respond(self, step, path, sender, results, session=None):
        """Answers the request at path as the step's fault says, a little later, as the real
        portal does once the call has returned."""
        kind = self.fault(step)
        request = Request(self.bus, path)

        def send():
            if kind == "silent" or request.closed:
                return False
            request.remove_from_connection()
            if kind == "vanish":
                os._exit(0)
            if kind == "closed" and session:
                msg = dbus.lowlevel.SignalMessage(session, SESSION, "Closed")
                msg.append(dbus.Dictionary({}, signature="sv"), signature="a{sv}")
            else:
                msg = dbus.lowlevel.SignalMessage(path, REQUEST, "Response")
                if kind == "wrong-type":
                    msg.append("nonsense", signature="s")
                elif kind == "wrong-results":
                    msg.append(dbus.UInt32(0), dbus.Dictionary({"x": "y"}, signature="ss"),
                               signature="ua{ss}")
                else:
                    code = 1 if kind == "cancel" else 0
                    msg.append(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"),
                               signature="ua{sv}")
            msg.set_destination(sender)
            self.bus.send_message(msg)
            return False

        GLib.timeout_add(20, send)
        return dbus.ObjectPath(path)

    def request_path(self, sender, options):
        token = str(options.get("handle_token", "t"))
        return f"{PATH}/request/{sender_part(sender)}/{token}"

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v",
                         async_callbacks=("reply", "fail"))
    def Get(self, interface, prop, reply, fail):
        say("call Get", prop)
        try:
            kind = self.fault("types")
        except dbus.exceptions.DBusException as e:
            fail(e)
            return
        if kind == "silent":
            return
        if kind == "wrong-type":
            reply(dbus.String("three"))
        elif prop == "AvailableSourceTypes":
            reply(dbus.UInt32(self.args.types, variant_level=1))
        elif prop == "version":
            reply(dbus.UInt32(4, variant_level=1))
        else:
            fail(dbus.exceptions.DBusException("no such property"))

    @dbus.service.method(SCREEN_CAST, in_signature="a{sv}", out_signature="o",
                         sender_keyword="sender")
    def CreateSession(self, options, sender):
        say("call CreateSession")
        token = str(options.get("session_handle_token", "s"))
        session = f"{PATH}/session/{sender_part(sender)}/{token}"
        self.sessions[session] = Session(self.bus, session)
        return self.respond("create", self.request_path(sender, options), sender,
                            {"session_handle": dbus.String(session)}, session)

    @dbus.service.method(SCREEN_CAST, in_signature="oa{sv}", out_signature="o",
                         sender_keyword="sender")
    def SelectSources(self, session, options, sender):
        say("call SelectSources", int(options.get("types", 0)),
            int(options.get("persist_mode", -1)))
        return self.respond("select", self.request_path(sender, options), sender, {}, session)

    @dbus.service.method(SCREEN_CAST, in_signature="osa{sv}", out_signature="o",
                         sender_keyword="sender")
    def Start(self, session, parent, options, sender):
        say("call Start")
        streams = dbus.Array([dbus.Struct((dbus.UInt32(self.args.node),
                                           dbus.Dictionary({}, signature="sv")))],
                             signature="(ua{sv})")
        return self.respond("start", self.request_path(sender, options), sender,
                            {"streams": streams}, session)

    @dbus.service.method(SCREEN_CAST, in_signature="oa{sv}", out_signature="h",
                         async_callbacks=("reply", "fail"))
    def OpenPipeWireRemote(self, session, options, reply, fail):
        say("call OpenPipeWireRemote")
        try:
            kind = self.fault("remote")
        except dbus.exceptions.DBusException as e:
            fail(e)
            return
        if kind == "silent":
            return
        if self.args.remote == "devnull":
            fd = os.open("/dev/null", os.O_RDWR)
        elif self.args.remote == "none":
            fail(dbus.exceptions.DBusException("no fd"))
            return
        else:
            path = os.environ.get("PIPEWIRE_REMOTE") or "pipewire-0"
            if not os.path.isabs(path):
                path = os.path.join(os.environ["XDG_RUNTIME_DIR"], path)
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(path)
            fd = sock.detach()
        reply(dbus.types.UnixFd(fd))
        os.close(fd)


class Request(dbus.service.Object):
    """A request's object, there until its Response is sent or it is closed."""

    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.closed = False

    @dbus.service.method(REQUEST, in_signature="", out_signature="")
    def Close(self):
        say("call Close request")
        self.closed = True
        self.remove_from_connection()


class Session(dbus.service.Object):
    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        say("call Close")
        self.remove_from_connection()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--types", type=int, default=3)
    parser.add_argument("--node", type=int, default=4242)
    parser.add_argument("--remote", choices=("socket", "devnull", "none"), default="socket")
    parser.add_argument("--fault", action="append", default=[],
                        help="STEP:KIND, with STEP one of %s and KIND one of %s"
                        % (", ".join(STEPS), ", ".join(KINDS)))
    args = parser.parse_args()
    for f in args.fault:
        step, _, kind = f.partition(":")
        if step not in STEPS or kind not in KINDS:
            parser.error(f"bad fault {f!r}")
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    portal = Portal(bus, args)
    bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    say("ready")
    loop.run()
    del portal


if __name__ == "__main__":
    main()
