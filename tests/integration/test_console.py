"""The console in a real pseudo-terminal: keys without echo, one per pass in the order typed,
the terminal's settings put back on every way out, and output to a terminal, a file, a closed
pipe, or with no terminal at all."""

import os
import re
import resource
import select
import signal
import sys
import tempfile
import termios
import time
import unittest

import harness
import xclients

SIZE_LINE = re.compile(rb"wx:-?\d+,wy:-?\d+\n")
PROMPT = b"Select window and Hit Spacekey.\n\n"
ON_TERMINAL_PROMPT = PROMPT.replace(b"\n", b"\r\n")  # output processing is left as found
READOUT = re.compile(rb" *-?\d+: *-?\d+\r")
QUIT_HINT = b"\n\nq: quit\n"
# Space ends the pick; q then ends mirroring, or is left unread if no mirror window opens.
END_KEYS = b" q"
MARK = b"<mark>"
NO_TERMINAL = (b"peephole: no terminal, so no key can be read from it; a signal ends the program "
               b"(kill %d)\n")

# The program as a job of a job-control shell: its own process group, with a parent in the same
# session, so that a stop really stops it (the kernel drops an orphaned group's stop). "fg" starts
# it in the foreground; "bg" starts it in the background and, once it has stopped there on
# setting the terminal, brings it to the foreground as fg does.
AS_JOB = """
import os, signal, sys
mode, args = sys.argv[1], sys.argv[2:]
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    if mode == "fg":
        signal.signal(signal.SIGTTOU, signal.SIG_IGN)
        os.tcsetpgrp(os.open("/dev/tty", os.O_RDWR), os.getpid())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execv(args[0], args)
if mode == "bg":
    _, status = os.waitpid(pid, os.WUNTRACED)
    if not os.WIFSTOPPED(status) or os.WSTOPSIG(status) != signal.SIGTTOU:
        os._exit(99)
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.tcsetpgrp(os.open("/dev/tty", os.O_RDWR), pid)
    os.killpg(pid, signal.SIGCONT)
_, status = os.waitpid(pid, 0)
os._exit(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))
"""

# As nohup starts it: SIGHUP ignored, which the program keeps.
NO_HUP = """
import os, signal, sys
signal.signal(signal.SIGHUP, signal.SIG_IGN)
os.execv(sys.argv[1], sys.argv[1:])
"""


def setUpModule():
    # SIGQUIT's default action dumps core; keep the source tree clean.
    _, hard = resource.getrlimit(resource.RLIMIT_CORE)
    resource.setrlimit(resource.RLIMIT_CORE, (0, hard))


def keyed(term):
    """True once the program has the terminal in its key mode."""
    lflag = term.attrs()[3]
    return not lflag & (termios.ECHO | termios.ICANON)


def process_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def writes(pid):
    """The write calls a process has made so far."""
    with open(f"/proc/{pid}/io") as io:
        return next(int(line.split()[1]) for line in io if line.startswith("syscw"))


def readouts(data):
    return len(READOUT.findall(data))


def read_at_least(fd, count, timeout=20.0):
    """Reads from fd until count bytes have come, or fails at the deadline."""
    data = bytearray()
    deadline = time.monotonic() + timeout
    while len(data) < count:
        left = deadline - time.monotonic()
        ready, _, _ = select.select([fd], [], [], max(0.0, left))
        chunk = os.read(fd, 65536) if ready else b""
        if not chunk:
            raise AssertionError(f"{len(data)} of {count} bytes before the deadline or end")
        data += chunk
    return bytes(data)


def drain(fd):
    while select.select([fd], [], [], 0)[0] and os.read(fd, 65536):
        pass


def readout_rate(fd):
    """Readouts per second over the next two pipe buffers' worth of output."""
    drain(fd)
    start = time.monotonic()
    data = read_at_least(fd, 8192)
    return readouts(data) / (time.monotonic() - start)


class ConsoleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = harness.XServer()
        cls.env = cls.x.env

    @classmethod
    def tearDownClass(cls):
        cls.x.close()

    def start(self, *args, **kw):
        term = harness.Terminal([*args, harness.PEEPHOLE], self.env, **kw)
        self.addCleanup(term.close)
        return term

    def wait_keyed(self, term):
        harness.wait_until(lambda: keyed(term), 10, "the terminal in key mode")

    def settle(self, term):
        """Waits until everything the program has written so far has been read."""
        os.write(term.slave, MARK)
        term.wait_for(MARK)

    def test_keys_one_per_pass_in_order_without_echo(self):
        term = self.start()
        term.wait_for(ON_TERMINAL_PROMPT)
        self.wait_keyed(term)
        # Each readout reaches the terminal by itself, as it is printed.
        harness.wait_until(lambda: readouts(term.text()) >= 3, 10, "three readouts")
        self.assertTrue(term.text().endswith(b"\r"), term.text()[-40:])

        # Typed while the program cannot poll, so all of it waits at once.
        pid = term.proc.pid
        os.kill(pid, signal.SIGSTOP)
        harness.wait_until(lambda: process_state(pid) == "T", 10, "the program stopped")
        self.settle(term)
        # a, b, the three bytes of cursor down, c: six codes, six passes, then the space.
        term.type(b"ab\x1b[Bc" + END_KEYS)
        os.kill(pid, signal.SIGCONT)
        self.assertEqual(term.wait(), 0)
        self.settle(term)

        after = term.text().split(MARK)[1]
        # Six passes, one a code; a stop that fell between a pass's empty poll and its readout
        # lets that readout follow too.
        self.assertIn(readouts(after), (6, 7), after)
        for echo in (b"a", b"b", b"c", b"[B", b"^["):
            self.assertNotIn(echo, after)
        self.assertEqual(term.attrs(), term.initial_attrs)

    def test_keys_from_terminal_with_stdin_from_dev_null_and_output_to_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out")
            term = self.start(stdin="/dev/null", stdout=out)
            self.wait_keyed(term)
            term.type(END_KEYS)
            self.assertEqual(term.wait(), 0)
            with open(out, "rb") as f:
                written = f.read()
        # All of it is in the file at the end, though never flushed by the program itself. The
        # keys may already wait at the first poll, before any readout.
        self.assertRegex(written, rb"^wx:-?\d+,wy:-?\d+\n" + re.escape(PROMPT) +
                         rb"(" + READOUT.pattern + rb")*(" + re.escape(QUIT_HINT) + rb")?\Z")
        self.assertEqual(term.attrs(), term.initial_attrs)

    def test_signal_ends_it_by_that_signal_and_puts_terminal_back(self):
        # A readout on the line is ended first, so that what the shell prints next ("Quit",
        # "Terminated") does not cover it; after the quit hint the line is a fresh one already.
        after_readout = READOUT.pattern + rb"\r\n\Z"
        after_hint = re.escape(QUIT_HINT.replace(b"\n", b"\r\n")) + rb"\Z"
        cases = [
            ("Ctrl+C typed", lambda t: t.type(b"\x03"), signal.SIGINT, after_readout),
            ("SIGINT", lambda t: os.kill(t.proc.pid, signal.SIGINT), signal.SIGINT, after_readout),
            ("SIGTERM", lambda t: os.kill(t.proc.pid, signal.SIGTERM), signal.SIGTERM,
             after_readout),
            ("SIGHUP", lambda t: os.kill(t.proc.pid, signal.SIGHUP), signal.SIGHUP, after_readout),
            ("SIGQUIT", lambda t: os.kill(t.proc.pid, signal.SIGQUIT), signal.SIGQUIT,
             after_readout),
            ("SIGTERM while mirroring", lambda t: os.kill(t.proc.pid, signal.SIGTERM),
             signal.SIGTERM, after_hint),
        ]
        for name, send, sig, ending in cases:
            with self.subTest(name):
                term = self.start()
                term.wait_for(ON_TERMINAL_PROMPT)
                self.wait_keyed(term)
                harness.wait_until(lambda: readouts(term.text()) >= 1, 10, "a readout")
                if ending == after_hint:
                    term.type(b" ")
                    term.wait_for(b"q: quit\r\n")
                send(term)
                self.assertEqual(term.wait(), -sig)
                self.assertEqual(term.attrs(), term.initial_attrs)
                self.settle(term)
                self.assertRegex(term.text().split(MARK)[0], ending)

    def test_crash_puts_terminal_back_and_dies_of_its_signal(self):
        # The sanitizers' own handlers would report a signal sent from outside as a crash of
        # theirs and exit with their own status; without them the signal acts as in a release
        # build.
        env = dict(self.env, ASAN_OPTIONS="handle_segv=0:handle_sigbus=0:handle_sigfpe=0:"
                   "handle_sigill=0:handle_abort=0")
        for sig in (signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGABRT):
            with self.subTest(sig.name):
                term = harness.Terminal([harness.PEEPHOLE], env)
                self.addCleanup(term.close)
                term.wait_for(ON_TERMINAL_PROMPT)
                self.wait_keyed(term)
                os.kill(term.proc.pid, sig)
                self.assertEqual(term.wait(), -sig)
                self.assertEqual(term.attrs(), term.initial_attrs)

    def test_stop_puts_terminal_back_and_continue_takes_it_again(self):
        term = self.start(sys.executable, "-c", AS_JOB, "fg")
        term.wait_for(ON_TERMINAL_PROMPT)
        self.wait_keyed(term)
        pid = os.tcgetpgrp(term.master)
        term.type(b"\x1a")
        harness.wait_until(lambda: process_state(pid) == "T", 10, "the program stopped")
        self.assertEqual(term.attrs(), term.initial_attrs)

        os.kill(pid, signal.SIGCONT)
        self.wait_keyed(term)
        self.settle(term)
        term.type(b"zz" + END_KEYS)
        self.assertEqual(term.wait(), 0)
        self.settle(term)
        self.assertNotIn(b"z", term.text().split(MARK)[1])
        self.assertEqual(term.attrs(), term.initial_attrs)

    def test_started_in_background_takes_keys_once_in_foreground(self):
        term = self.start(sys.executable, "-c", AS_JOB, "bg")
        term.wait_for(ON_TERMINAL_PROMPT)
        self.wait_keyed(term)
        term.type(END_KEYS)
        self.assertEqual(term.wait(), 0)
        self.assertEqual(term.attrs(), term.initial_attrs)

    def test_closed_pipe_does_not_end_it(self):
        # As with | head -c 20: the reader takes the start of the output and goes away.
        read_end, write_end = os.pipe()
        term = self.start(stdout=f"/proc/self/fd/{write_end}")
        os.close(write_end)
        try:
            head = read_at_least(read_end, 20)
        finally:
            os.close(read_end)
        self.assertRegex(head, rb"^wx:-?\d+,wy:-?\d+\n")
        self.wait_keyed(term)
        # What is still buffered is written at the end, into the closed pipe.
        term.type(END_KEYS)
        self.assertEqual(term.wait(), 0)
        self.assertEqual(term.attrs(), term.initial_attrs)

    def test_closed_standard_streams_change_nothing(self):
        # As a shell starts it with >&- or 2>&-: no file or connection may take their numbers.
        with xclients.PatternWindow(self.x, "--at", "500,100", "--title", "target") as target:
            _, (cx, cy, cw, ch) = xclients.frame(self.x, target.id)
            self.x.run(["xdotool", "mousemove", str(cx + cw // 2), str(cy + ch // 2)])
            for closing in (">&-", "2>&-", ">&- 2>&-", "<&- >&- 2>&-"):
                with self.subTest(closing):
                    term = self.start("sh", "-c", f'exec "$0" {closing}')
                    self.wait_keyed(term)
                    # Enough passes that stdio has written out a buffer of readouts: into the
                    # X connection, had it taken descriptor 1. Each pass writes one query.
                    start = writes(term.proc.pid)
                    harness.wait_until(lambda: writes(term.proc.pid) >= start + 600, 20,
                                       "600 passes")
                    term.type(b" ")
                    mirror = xclients.find_mirror(self.x)
                    xclients.wait_for_mirror_content(self.x, mirror)
                    xclients.quit_with_q(term)
                    self.assertEqual(term.attrs(), term.initial_attrs)
                    # Gone with the program, so the next case finds only its own.
                    harness.wait_until(
                        lambda: not self.x.run(["xdotool", "search", "--name",
                                                f"^{xclients.MIRROR_TITLE}$"], check=False),
                        10, "the mirror window gone")

    def test_without_a_terminal_a_line_on_stderr_says_no_key_can_be_read(self):
        # As setsid, a service or a desktop launcher starts it: no controlling terminal.
        term = self.start(tty=False)
        err = term.proc.stderr.fileno()
        line = b""
        while not line.endswith(b"\n"):
            line += read_at_least(err, 1)
        self.assertEqual(line, NO_TERMINAL % term.proc.pid)
        # Then it runs as it would with a terminal that never sends a key. A space pressed on
        # the X display still picks; only q cannot come.
        self.assertRegex(read_at_least(term.proc.stdout.fileno(), 200),
                         rb"^wx:-?\d+,wy:-?\d+\n" + re.escape(PROMPT) + READOUT.pattern)
        self.x.run(["xdotool", "key", "space"])
        xclients.find_mirror(self.x)
        harness.end_process(term.proc)
        self.assertEqual(term.wait(), -signal.SIGTERM)
        self.assertEqual(term.proc.stderr.read(), b"")
        term.proc.stdout.close()
        term.proc.stderr.close()

    def test_loop_keeps_its_pace_without_a_terminal_to_read(self):
        # A loop that sleeps 3 ms a pass makes a few hundred readouts a second; one that spins
        # makes tens of thousands, one that waits for a key makes none.
        with self.subTest("no terminal, keys on stdin"):
            with tempfile.TemporaryDirectory() as tmp:
                keys = os.path.join(tmp, "keys")
                with open(keys, "wb") as f:
                    f.write(END_KEYS)
                term = self.start(tty=False, stdin=keys)
                rate = readout_rate(term.proc.stdout.fileno())
                # stdin is not the keyboard: its space never picked.
                self.assertIsNone(term.proc.poll())
                harness.end_process(term.proc)
                self.assertEqual(term.wait(), -signal.SIGTERM)
                self.assertEqual(term.proc.stderr.read(), NO_TERMINAL % term.proc.pid)
                term.proc.stdout.close()
                term.proc.stderr.close()
            self.assertTrue(30 < rate < 1000, f"{rate:.0f} readouts a second")

        with self.subTest("terminal hung up, SIGHUP ignored"):
            read_end, write_end = os.pipe()
            self.addCleanup(os.close, read_end)
            term = self.start(sys.executable, "-c", NO_HUP, stdout=f"/proc/self/fd/{write_end}")
            os.close(write_end)
            self.wait_keyed(term)
            # Closing the master hangs the terminal up. The harness's reader holds the master
            # while it waits in a read; a byte from the slave side lets it go.
            master, term.master = term.master, -1
            os.close(master)
            os.write(term.slave, b".")

            def hung_up():
                try:
                    term.attrs()
                    return False
                except termios.error:
                    return True

            harness.wait_until(hung_up, 10, "the terminal hung up")
            rate = readout_rate(read_end)
            self.assertIsNone(term.proc.poll())
            harness.end_process(term.proc)
            self.assertEqual(term.wait(), -signal.SIGTERM)
            self.assertTrue(30 < rate < 1000, f"{rate:.0f} readouts a second")


if __name__ == "__main__":
    unittest.main()
