"""The window chooser against a ScreenCast portal that fails as a buggy or dying one may
(fake_portal.py, on headless mutter with PipeWire and WirePlumber; portal_desktop.py): answers of
the wrong type, a portal or a bus that goes away, calls that are never answered, a remote that
gives no stream. Each gives exactly one failure line, closes the session it opened, and
picking goes on: the next space opens the chooser again, an X11 window is then picked, and q
ends the program with 0. The chooser itself may stay open as long as the user likes. One desktop
serves every case; each case has a session bus and a portal of its own."""

import contextlib
import os
import re
import signal
import tempfile
import time
import unittest

import harness
import test_wayland
import xclients
from portal_desktop import PortalDesktop, SessionBus
from xclients import PatternWindow

START_LINE = (b"peephole: on XWayland, X11 windows are picked by pointing at them; elsewhere a "
              b"space opens the desktop's window chooser where the desktop has one\n")
CHOOSER = (b"peephole: no X11 window is under the pointer: choose the window to mirror in the "
           b"desktop's window chooser\n")
CANCELLED = b"peephole: the window chooser was cancelled; point at a window and press space\n"
MALFORMED = b"the portal's answer is malformed"
GONE = b"the portal went away"
NO_ANSWER = b"the portal did not answer"
BUS_CLOSED = b"the connection to the session bus closed"
BUS_SILENT = b"the session bus did not answer"
# How long a call that needs no user may go unanswered before it has failed.
ANSWER_TIMEOUT = 5.0
OFF_X_WINDOWS = (300, 200)  # the bare desktop: XWayland has no window there

# The portal's arguments, the cause in the failure line, and whether a session was opened.
CASES = [
    (["--fault", "types:wrong-type"], MALFORMED, False),
    (["--fault", "create:wrong-type"], MALFORMED, True),
    (["--fault", "select:wrong-type"], MALFORMED, True),
    (["--fault", "start:wrong-type"], MALFORMED, True),
    (["--fault", "start:wrong-results"], MALFORMED, True),
    (["--fault", "types:vanish"], GONE, False),
    (["--fault", "create:vanish"], GONE, False),
    (["--fault", "start:vanish"], GONE, False),
    (["--fault", "types:silent"], NO_ANSWER, False),
    (["--fault", "create:silent"], NO_ANSWER, True),
    (["--fault", "select:silent"], NO_ANSWER, True),
    (["--fault", "remote:silent"], NO_ANSWER, True),
    (["--remote", "devnull"], b"the portal's PipeWire remote closed the connection", True),
]


def failed(cause):
    return (b"peephole: the desktop's window chooser failed (" + cause +
            b"); point at a window and press space to try again\n")


def glib_threads(pid):
    """(name, blocked signals) of the process's GLib threads: GDBus's, and its pool's."""
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/status") as f:
            status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        if status["Name"].startswith(("gdbus", "gmain", "pool")):
            found.append((status["Name"], int(status["SigBlk"], 16)))
    assert found, "no GLib thread"
    return found


def stderr_of(path):
    with open(path, "rb") as f:
        return f.read()


def stderr_is(path, expected, timeout=10.0):
    try:
        harness.wait_until(lambda: stderr_of(path) == expected, timeout,
                           f"standard error to be {expected!r}")
    except AssertionError as e:
        raise AssertionError(f"{e}; it is {stderr_of(path)!r}") from None


class Faults(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.desktop = PortalDesktop()
        cls.target = cls.pointer = None
        try:
            cls.target = PatternWindow(cls.desktop, "--at", "1100,100")
            tree = cls.desktop.run(["xwininfo", "-children", "-id", cls.target.id])
            cls.target_frame = int(re.search(r"Parent window id: (0x[0-9a-f]+)", tree).group(1), 16)
            cls.pointer = test_wayland.Pointer(
                cls.desktop, [test_wayland.SYSTEM_PYTHON, test_wayland.POINTER_HELPER])
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for part in (cls.pointer, cls.target, cls.desktop):
            if part:
                part.close()

    def over_target(self):
        """Whether XWayland has the pointer over the X target (the frame mutter gave it)."""
        status, out = xclients.probe(self.desktop, "pointer")
        assert status == 0, out
        return int(out.split()[3], 16) == self.target_frame

    def start(self, stack, *portal_args):
        """A bus with the fake portal on it, and the program on that bus, picking with the
        pointer off X11 windows; returns (bus, portal, terminal, stderr's path)."""
        tmp = stack.enter_context(tempfile.TemporaryDirectory())
        bus = SessionBus(tmp)
        stack.callback(bus.end)
        portal = self.desktop.start_portal(*portal_args, bus=bus)
        stack.callback(portal.end)
        self.pointer.move(*OFF_X_WINDOWS)
        harness.wait_until(lambda: not self.over_target(), 10,
                           "XWayland to see the pointer off the X target")
        err = os.path.join(tmp, "stderr")
        term = harness.Terminal([harness.PEEPHOLE],
                                dict(self.desktop.env, DBUS_SESSION_BUS_ADDRESS=bus.address),
                                stderr=err)
        stack.callback(term.close)
        term.wait_for(b"Select window and Hit Spacekey.")
        stderr_is(err, START_LINE)
        return bus, portal, term, err

    def chooser_again_then_pick_and_quit(self, bus, term, err, before):
        """Picking goes on: with a sound portal the next space opens the chooser, whose cancel
        is one line; then the X target is picked, and q ends the program with 0."""
        portal = self.desktop.start_portal("--fault", "start:cancel", bus=bus)
        term.type(" ")
        stderr_is(err, before + CHOOSER + CANCELLED)
        portal.wait_for("call Close")
        inside = (1500, 400)
        self.pointer.move(*inside)
        harness.wait_until(self.over_target, 10, "XWayland to see the pointer over the X target")
        xclients.pick(self.desktop, term, inside)
        xclients.quit_with_q(term)
        self.assertEqual(stderr_of(err), before + CHOOSER + CANCELLED)
        portal.end()

    def test_each_fault_gives_one_line_closes_the_session_and_picking_goes_on(self):
        for args, cause, session in CASES:
            with self.subTest(portal=" ".join(args)), contextlib.ExitStack() as stack:
                bus, portal, term, err = self.start(stack, *args)
                term.type(" ")
                # The chooser is announced once the portal has said that it offers windows.
                lines = START_LINE + (b"" if args[1].startswith("types:") else CHOOSER)
                lines += failed(cause)
                stderr_is(err, lines, ANSWER_TIMEOUT + 5)
                self.assertIsNone(term.proc.poll())
                if session:
                    portal.wait_for("call Close")
                # A portal that goes away while no chooser is open says nothing.
                portal.end()
                self.chooser_again_then_pick_and_quit(bus, term, err, lines)

    def test_open_chooser_waits_for_the_user_and_ends_with_its_bus(self):
        with contextlib.ExitStack() as stack:
            bus, portal, term, err = self.start(stack, "--fault", "start:silent")
            term.type(" ")
            stderr_is(err, START_LINE + CHOOSER)
            portal.wait_for("fault start silent")
            # Past the deadline of the calls that need no user, the chooser is still open and
            # takes no further space.
            term.type("  ")
            until = time.monotonic() + ANSWER_TIMEOUT + 1
            while time.monotonic() < until:
                self.assertEqual(stderr_of(err), START_LINE + CHOOSER)
                time.sleep(0.05)
            self.assertEqual(portal.lines.count("call CreateSession"), 1)
            # Killed, it says nothing more to anyone: not even that the portal has gone.
            bus.end(signal.SIGKILL)
            lines = START_LINE + CHOOSER + failed(BUS_CLOSED)
            stderr_is(err, lines)
            self.assertIsNone(term.proc.poll())
            # The session's bus back at its address: the next space connects again.
            bus.start()
            self.chooser_again_then_pick_and_quit(bus, term, err, lines)

    def test_a_stopped_bus_is_named_in_time_and_the_next_space_after_it_resumes_works(self):
        # Stopped before the first space (the connection itself is not answered), and once
        # connected (a call is not answered).
        for connected in (False, True):
            with self.subTest(connected=connected), contextlib.ExitStack() as stack:
                bus, portal, term, err = self.start(stack, "--fault", "start:cancel")
                lines = START_LINE
                if connected:
                    term.type(" ")
                    lines += CHOOSER + CANCELLED
                    stderr_is(err, lines)
                    portal.wait_for("call Close")
                os.kill(bus.proc.pid, signal.SIGSTOP)
                try:
                    term.type(" ")
                    shown = len(term.text())
                    lines += failed(BUS_SILENT)
                    stderr_is(err, lines, ANSWER_TIMEOUT + 3)
                    # The readout went on all the while, and q is still read.
                    self.assertGreater(len(term.text()), shown + 1000)
                    self.assertIsNone(term.proc.poll())
                finally:
                    os.kill(bus.proc.pid, signal.SIGCONT)
                portal.end()
                self.chooser_again_then_pick_and_quit(bus, term, err, lines)

    def test_space_over_an_x11_window_while_the_chooser_is_out_picks_it_and_closes_it(self):
        with contextlib.ExitStack() as stack:
            bus, portal, term, err = self.start(stack, "--fault", "start:silent")
            term.type(" ")
            stderr_is(err, START_LINE + CHOOSER)
            portal.wait_for("fault start silent")
            # GDBus's threads block every signal: the handlers run on the main thread only.
            for name, blocked in glib_threads(term.proc.pid):
                self.assertTrue(blocked >> (signal.SIGINT - 1) & 1, f"{name} takes SIGINT")
            inside = (1500, 400)
            self.pointer.move(*inside)
            harness.wait_until(self.over_target, 10, "XWayland to see the pointer over the X target")
            mirror = xclients.pick(self.desktop, term, inside)
            # The desktop takes its dialog down with the request, and the session goes too.
            portal.wait_for("call Close request")
            portal.wait_for("call Close")
            xclients.wait_for_mirror_content(self.desktop, mirror)
            xclients.quit_with_q(term)
            self.assertEqual(stderr_of(err), START_LINE + CHOOSER)


if __name__ == "__main__":
    unittest.main()
