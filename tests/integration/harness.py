"""Real parts for the integration tests: a private X server with a window manager, and the
program run in a real pseudo-terminal. Every wait is for a condition with a deadline."""

import os
import select
import signal
import subprocess
import tempfile
import termios
import threading
import time

BUILD = os.environ.get("PEEPHOLE_BUILD", "")
PEEPHOLE = os.environ.get("PEEPHOLE_EXE", os.path.join(BUILD, "peephole"))
FIXTURES = os.environ.get("PEEPHOLE_FIXTURES", os.path.join(BUILD, "tests", "fixtures"))


def wait_until(condition, timeout=10.0, what="condition", interval=0.005):
    """Polls condition() until it returns something truthy, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.1f} s waiting for {what}")
        time.sleep(interval)


def read_line(stream, timeout, what):
    """One line from a pipe, read without blocking past the deadline."""
    deadline = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([stream], [], [], max(0.0, deadline - time.monotonic()))
        chunk = os.read(stream.fileno(), 1) if ready else b""
        if not chunk:
            raise AssertionError(f"no line from {what} within {timeout:.0f} s (got {line!r})")
        line += chunk
    return line.decode().strip()


def end_process(proc, sig=signal.SIGTERM, timeout=5.0):
    """Ends a process this test started, by its id, and reaps it."""
    if proc is None or proc.poll() is not None:
        return
    try:
        proc.send_signal(sig)
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Stutter:
    """Runs a process of this test's by fits, as a busy machine runs it: stopped for `stopped`
    seconds, then let run for `running`, over and over until the block ends, when it runs on."""

    def __init__(self, proc, stopped=0.02, running=0.002):
        self.proc, self.stopped, self.running = proc, stopped, running
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.done.is_set() and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGSTOP)
            time.sleep(self.stopped)
            self.proc.send_signal(signal.SIGCONT)
            time.sleep(self.running)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)


# A session bus that starts no services: with the desktop portals installed, a plain session bus
# would start them on the first call, and a desktop without a portal could not be had.
BARE_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def bare_session_bus(folder, env, prefix=()):
    """A session bus without service activation, its config in folder, run by prefix (such as
    setpriv for another user); returns the process and its address."""
    config = os.path.join(folder, "bare-bus.conf")
    with open(config, "w") as f:
        f.write(BARE_BUS_CONFIG)
    os.chmod(config, 0o644)
    bus = subprocess.Popen([*prefix, "dbus-daemon", "--nofork", "--print-address",
                            f"--config-file={config}"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    address = read_line(bus.stdout, 10, "dbus-daemon")
    bus.stdout.close()
    return bus, address


def openbox_command(started):
    """openbox, making the file started once its start-up is over: it runs its --startup command
    then. Its name and its work area on the root come earlier, and a window mapped in between
    may stay unmapped until some later event."""
    return ["openbox", "--sm-disable", "--startup", f"touch '{started}'"]


def openbox_started(proc, started):
    if proc.poll() is not None:
        raise AssertionError(f"openbox exited with {proc.returncode} while starting")
    return os.path.exists(started)


class XServer:
    """Xvfb on a display number it picks itself, optionally with openbox managing it."""

    def __init__(self, width=1280, height=800, depth=24, wm=True, extra_args=()):
        self.procs = []
        self.tmp = tempfile.TemporaryDirectory(prefix="peephole-x-")
        read_fd, write_fd = os.pipe()
        args = ["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                f"{width}x{height}x{depth}", "-nolisten", "tcp", "-noreset",
                "+extension", "Composite", "+extension", "RANDR", *extra_args]
        self.xvfb = subprocess.Popen(args, pass_fds=(write_fd,), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(self.xvfb)
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_fd], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(read_fd, 16) if ready else b""
            if not chunk:
                os.close(read_fd)
                self.close()
                raise AssertionError("Xvfb did not report a display number")
            number += chunk
        os.close(read_fd)
        self.display = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display, HOME=self.tmp.name,
                        XDG_CONFIG_HOME=os.path.join(self.tmp.name, "config"))
        self.env.pop("XAUTHORITY", None)
        self.wm = None
        if wm:
            self.start_wm()

    def start_wm(self):
        started = os.path.join(self.tmp.name, "openbox-started")
        self.wm = self.spawn(openbox_command(started))
        wait_until(lambda: openbox_started(self.wm, started), 15, "openbox to finish starting")

    def spawn(self, args, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(args, env=kw.pop("env", self.env), **kw)
        self.procs.append(proc)
        return proc

    def run(self, args, check=True, timeout=20):
        """Runs a short X client to its end and returns its standard output."""
        res = subprocess.run(args, env=self.env, capture_output=True, text=True,
                             timeout=timeout, stdin=subprocess.DEVNULL)
        if check and res.returncode != 0:
            raise AssertionError(f"{args[0]} failed ({res.returncode}): {res.stderr.strip()}")
        return res.stdout

    def close(self):
        for proc in reversed(self.procs):
            end_process(proc)
        self.procs = []
        self.tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Terminal:
    """The program in a real pseudo-terminal that is its controlling terminal.

    tty=False runs it with no terminal at all (a new session that never opens one).
    stdin: None for the terminal itself, or a path such as /dev/null.
    stdout, stderr: None for the terminal, or a path of a file to write.
    """

    def __init__(self, args, env, tty=True, stdin=None, stdout=None, stderr=None, rows=24,
                 cols=80):
        self.master, slave = os.openpty()
        self.slave_name = os.ttyname(slave)
        attrs = termios.tcgetattr(slave)
        self.initial_attrs = attrs
        import fcntl
        import struct
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.output = bytearray()
        self.lock = threading.Lock()
        slave_name = self.slave_name

        def become_session():
            os.setsid()
            if tty:
                # Opening the terminal by name after setsid makes it the controlling one.
                fd = os.open(slave_name, os.O_RDWR)
                os.close(fd)

        in_f = open(stdin, "rb") if stdin else (slave if tty else subprocess.DEVNULL)
        out_f = open(stdout, "wb") if stdout else (slave if tty else subprocess.PIPE)
        err_f = open(stderr, "wb") if stderr else (slave if tty else subprocess.PIPE)
        self.proc = subprocess.Popen(args, env=env, stdin=in_f, stdout=out_f, stderr=err_f,
                                     preexec_fn=become_session, close_fds=True)
        for f in (in_f, out_f, err_f):
            if hasattr(f, "close"):
                f.close()
        self.slave = slave  # kept open so the terminal outlives the program for inspection
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.output += chunk

    def text(self):
        with self.lock:
            return bytes(self.output)

    def wait_for(self, needle, timeout=10.0):
        if isinstance(needle, str):
            needle = needle.encode()
        return wait_until(lambda: needle in self.text(), timeout, f"{needle!r} on the terminal")

    def type(self, keys):
        if isinstance(keys, str):
            keys = keys.encode()
        os.write(self.master, keys)

    def attrs(self):
        return termios.tcgetattr(self.slave)

    def wait(self, timeout=10.0):
        """The exit status as the shell shows it: the code, or -N for death by signal N."""
        return self.proc.wait(timeout)

    def close(self):
        end_process(self.proc, signal.SIGKILL)
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
