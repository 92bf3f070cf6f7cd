"""The keyboard and the terminal in the situations every terminal user meets, each driven as a
user would through a real pseudo-terminal (with a job-control shell where it matters) beside a
real xterm on an X server with openbox: a stop, a background start, a second instance, Ctrl+S,
and what a SIGSTOP from outside or a SIGKILL leaves to the next reader of the terminal."""

import os
import signal
import time
import unittest

import harness
from test_console import READOUT, keyed, process_state

PROMPT = "ready> "  # the shells' prompt, from PS1
PICKED = b"q: quit"
NOTICE = (b"peephole: another program holds the space bar on this display: press space in this "
          b"terminal\r\n")
# Long enough for a few hundred passes, each of which would pick on a waiting space.
NO_PICK_WINDOW = 0.5


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(p) for p in f.read().split()]


class Witness:
    """An xterm in which each typed byte reaches a file at once: a space typed there arrives only
    while no other client holds the space bar."""

    def __init__(self, x):
        self.x = x
        self.out = os.path.join(x.tmp.name, "witness")
        open(self.out, "wb").close()
        x.spawn(["xterm", "-T", "witness", "-geometry", "30x4+700+40", "-e", "sh", "-c",
                 f"stty -icanon -echo; exec cat > '{self.out}'"])
        self.id = harness.wait_until(
            lambda: self.x.run(["xdotool", "search", "--name", "^witness$"], check=False).split(),
            15, "the xterm's window")[0]
        # cat runs once stty is done: a byte typed before would be echoed, not written.
        harness.wait_until(self._typing_arrives, 15, "the xterm taking keys")

    def _typing_arrives(self):
        return self.typed(".", timeout=0.5) == b"."

    def focus(self):
        self.x.run(["xdotool", "windowactivate", "--sync", self.id])

    def typed(self, text, timeout=10.0):
        """Types text into the xterm and returns what reached it, the final '.' included."""
        assert text.endswith(".")
        with open(self.out, "rb") as f:
            start = len(f.read())
        self.focus()
        self.x.run(["xdotool", "type", "--delay", "20", text])

        def arrived():
            with open(self.out, "rb") as f:
                got = f.read()[start:]
            return got if got.endswith(b".") else None

        try:
            return harness.wait_until(arrived, timeout, "the typing in the xterm")
        except AssertionError:
            return None


class TerminalSituations(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = harness.XServer()
        cls.env = dict(cls.x.env, PS1=PROMPT)
        cls.witness = Witness(cls.x)

    @classmethod
    def tearDownClass(cls):
        cls.x.close()

    def term(self, args):
        term = harness.Terminal(args, self.env)
        self.addCleanup(term.close)
        return term

    def shell(self, *args):
        term = self.term(list(args))
        term.wait_for(PROMPT)
        return term

    def picking(self, term, pid):
        """Waits until the program in term is picking in the foreground with its key mode on."""
        harness.wait_until(lambda: keyed(term) and process_state(pid) in "RS", 10,
                           "the program picking")
        start = len(READOUT.findall(term.text()))
        harness.wait_until(lambda: len(READOUT.findall(term.text())) > start + 2, 10,
                           "readouts going on")

    def assert_no_pick(self, term):
        time.sleep(NO_PICK_WINDOW)
        self.assertNotIn(PICKED, term.text())

    def quit(self, term, after):
        term.wait_for(PICKED)
        term.type(b"q")
        term.wait_for(after)

    def test_a_stopped_or_background_program_leaves_the_space_bar_alone(self):
        # Ctrl+Z while picking, and a start with &: while stopped, the space bar is the display's
        # again; fg takes it back, and picks nothing by itself.
        for name, command, stop in (("Ctrl+Z while picking", "", b"\x1a"),
                                    ("started with &", " &", None)):
            with self.subTest(name):
                term = self.shell("bash", "--norc", "--noprofile", "--noediting", "-i")
                term.type(f"'{harness.PEEPHOLE}'{command}\r")
                pid = harness.wait_until(lambda: children(term.proc.pid), 10, "the program")[0]
                if stop:
                    self.picking(term, pid)
                    term.type(stop)
                harness.wait_until(lambda: process_state(pid) == "T", 10, "the program stopped")
                self.assertEqual(self.witness.typed("a b c."), b"a b c.")

                term.type(b"fg\r")
                self.picking(term, pid)
                self.assert_no_pick(term)
                # Held again: a space pressed in the xterm picks, and the xterm never sees it.
                self.witness.focus()
                self.x.run(["xdotool", "key", "space"])
                self.quit(term, PROMPT)
                self.assertEqual(self.witness.typed("d."), b"d.")

    def test_a_stop_from_outside_leaves_the_terminal_readable(self):
        # The next reader of the terminal waits for input, as after less or vim: dash's own
        # prompt after a SIGSTOP, a script's read after a SIGKILL.
        with self.subTest("SIGSTOP, then fg"):
            term = self.shell("dash", "-i")
            term.type(f"'{harness.PEEPHOLE}'\r")
            pid = harness.wait_until(lambda: children(term.proc.pid), 10, "the program")[0]
            self.picking(term, pid)
            os.kill(pid, signal.SIGSTOP)
            term.wait_for(b"Stopped")
            time.sleep(0.3)
            self.assertIsNone(term.proc.poll(), "dash ended on the terminal's settings")
            term.type(b"echo alive\r")
            term.wait_for(b"alive")
            # The key was held through the stop: spaces pressed meanwhile are not for fg.
            self.x.run(["xdotool", "key", "space"])
            term.type(b"fg\r")
            self.picking(term, pid)
            self.assert_no_pick(term)
            term.type(b" ")
            self.quit(term, PROMPT)

        with self.subTest("SIGKILL, then read"):
            term = self.term(["dash", "-c", '"$0"; read line; echo "read $? $line"',
                              harness.PEEPHOLE])
            pid = harness.wait_until(lambda: children(term.proc.pid), 10, "the program")[0]
            self.picking(term, pid)
            os.kill(pid, signal.SIGKILL)
            time.sleep(0.3)
            self.assertNotIn(b"read", term.text())
            term.type(b"hello\r")
            term.wait_for(b"read 0 hello")

    def test_two_instances_each_pick_with_their_own_space(self):
        first = self.term([harness.PEEPHOLE])
        self.picking(first, first.proc.pid)
        second = self.term([harness.PEEPHOLE])
        second.wait_for(NOTICE)
        self.picking(second, second.proc.pid)
        self.assertNotIn(b"another program", first.text())

        second.type(b" ")
        second.wait_for(PICKED)
        self.assert_no_pick(first)
        # The first holds the space bar on the display.
        self.x.run(["xdotool", "key", "space"])
        first.wait_for(PICKED)
        for term in (first, second):
            term.type(b"q")
            self.assertEqual(term.wait(), 0)
            self.assertEqual(term.attrs(), term.initial_attrs)

    def test_ctrl_s_is_an_ordinary_key(self):
        term = self.term([harness.PEEPHOLE])
        self.picking(term, term.proc.pid)
        term.type(b"\x13")
        self.picking(term, term.proc.pid)
        term.type(b" ")
        term.wait_for(PICKED)
        term.type(b"q")
        self.assertEqual(term.wait(), 0)
        self.assertEqual(term.attrs(), term.initial_attrs)


if __name__ == "__main__":
    unittest.main()
