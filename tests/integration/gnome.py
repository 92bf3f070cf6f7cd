"""Headless GNOME Shell with its XWayland, PipeWire and the ScreenCast portal, for the tests of
native Wayland windows; every part it starts ends with it.

Run as root (as CI runs), the session runs as nobody, like a desktop user's: on a private system
bus (the shell aborts without one) and a session bus of its own, in a runtime directory and a
home of its own. Its session bus lets root in too, so X and Wayland probes may stay root; the
portal serves callers of the session's own user only (as_user). Input goes through
org.gnome.Mutter.RemoteDesktop (mutter_pointer.py), the chooser through the accessibility bus
(gnome_chooser.py).

By hand: `python3 tests/integration/gnome.py shell` starts a session, prints the environment to
run clients with, and keeps it until interrupted.
"""

import glob
import os
import pwd
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SYSTEM_PYTHON = "/usr/bin/python3"  # the one with the D-Bus bindings
INPUT_HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mutter_pointer.py")
CHOOSER_HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gnome_chooser.py")
NATIVE_WINDOW = os.path.join(harness.FIXTURES, "native_window")
WIDTH, HEIGHT = 1920, 1080
WAYLAND_NAME = "wayland-peephole"
DIALOG_TITLE = "Screen Share"
PORTAL = ("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop")
# Keysyms for the chooser.
KEYS = {"Escape": "0xff1b", "Tab": "0xff09", "Shift+Tab": "0xffe1 0xff09", "space": "0x20"}

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>/usr/share/dbus-1/session.conf</include>
  <policy context="default">
    <allow user="root"/>
  </policy>
</busconfig>
"""


def dbus_get(env, dest, path, interface, prop, bus="--session"):
    """A D-Bus property as dbus-send prints it (e.g. "variant uint32 3"), or None."""
    res = subprocess.run(["dbus-send", bus, "--print-reply", f"--dest={dest}", path,
                          "org.freedesktop.DBus.Properties.Get", f"string:{interface}",
                          f"string:{prop}"], env=env, capture_output=True, text=True,
                         timeout=20, stdin=subprocess.DEVNULL)
    if res.returncode != 0:
        return None
    return " ".join(res.stdout.split("\n", 1)[1].split()) if "\n" in res.stdout else ""


def signal_all(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


class Gnome(harness.XServer):
    """A headless GNOME Shell session with its portals.

    spawn and run talk to its XWayland and its session bus (env); native clients get
    WAYLAND_DISPLAY from env too. user_env is what runs as the session's own user."""

    def __init__(self):
        self.procs = []
        self.input = None
        self.tmp = tempfile.TemporaryDirectory(prefix="peephole-gnome-")
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def as_user(self, args):
        if os.getuid() != 0:
            return list(args)
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups",
                "--", *args]

    def reachable(self, path):
        """PATH as the session's user can run it. A checkout may lie where only root can read
        (a fresh clone in a 0700 temporary folder), so a copy in the session's folder stands in."""
        if os.getuid() != 0:
            return path
        bin_dir = os.path.join(self.tmp.name, "bin")
        os.makedirs(bin_dir, mode=0o755, exist_ok=True)
        copy = os.path.join(bin_dir, os.path.basename(path))
        if not os.path.exists(copy):
            shutil.copy2(path, copy)
            os.chmod(copy, 0o755)
        return copy

    def log(self, name):
        return os.path.join(self.tmp.name, name + ".log")

    def start_user(self, name, args, env=None):
        """A part of the session, run as its user, with its output in NAME.log."""
        with open(self.log(name), "wb") as log:
            proc = subprocess.Popen(self.as_user(args), env=env or self.user_env,
                                    cwd=self.home, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT)
        self.procs.append(proc)
        return proc

    def start_bus(self, name, config):
        address = f"unix:path={self.runtime}/{name}"
        bus = subprocess.Popen(self.as_user(["dbus-daemon", "--nofork", "--print-address",
                                             f"--config-file={config}", f"--address={address}"]),
                               env=self.user_env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.procs.append(bus)
        address = harness.read_line(bus.stdout, 10, f"the {name} dbus-daemon")
        bus.stdout.close()
        return address

    def _start(self):
        os.chmod(self.tmp.name, 0o755)
        self.home = os.path.join(self.tmp.name, "home")
        self.runtime = os.path.join(self.tmp.name, "runtime")
        os.mkdir(self.home)
        os.mkdir(self.runtime, 0o700)
        user = pwd.getpwnam("nobody") if os.getuid() == 0 else pwd.getpwuid(os.getuid())
        self.user, self.uid, self.gid = user.pw_name, user.pw_uid, user.pw_gid
        for path in (self.home, self.runtime):
            os.chown(path, self.uid, self.gid)
        config = os.path.join(self.tmp.name, "session-bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG)

        drop = ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                "DBUS_SYSTEM_BUS_ADDRESS", "SWAYSOCK", "XDG_SESSION_ID", "SESSION_MANAGER")
        env = {k: v for k, v in os.environ.items() if k not in drop}
        env.update(HOME=self.home, USER=self.user, LOGNAME=self.user,
                   XDG_RUNTIME_DIR=self.runtime, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   XDG_CURRENT_DESKTOP="GNOME", XDG_SESSION_TYPE="wayland",
                   XDG_SESSION_DESKTOP="gnome", GSK_RENDERER="cairo")
        self.user_env = env
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.start_bus(
            "system_bus", "/usr/share/dbus-1/session.conf")
        env["DBUS_SESSION_BUS_ADDRESS"] = self.start_bus("bus", config)
        # Without hot corners a pointer at (0, 0), where the input helper starts it, does not
        # bring the overview back.
        subprocess.run(self.as_user(["gsettings", "set", "org.gnome.desktop.interface",
                                     "enable-hot-corners", "false"]),
                       env=env, cwd=self.home, check=True, timeout=20,
                       stdin=subprocess.DEVNULL, capture_output=True)

        self.start_user("pipewire", ["pipewire"])
        self.start_user("wireplumber", ["wireplumber"])
        shell = self.start_user("gnome-shell", [
            "gnome-shell", "--headless", "--wayland", f"--wayland-display={WAYLAND_NAME}",
            "--virtual-monitor", f"{WIDTH}x{HEIGHT}"])

        def started():
            if shell.poll() is not None:
                raise AssertionError(f"gnome-shell ended ({shell.returncode}): "
                                     f"{self.log_tail('gnome-shell')}")
            with open(self.log("gnome-shell"), "rb") as f:
                text = f.read()
            found = re.search(rb"Using public X11 display (:\d+)", text)
            auth = glob.glob(os.path.join(self.runtime, ".mutter-Xwaylandauth.*"))
            return b"GNOME Shell started" in text and found and auth and \
                (found.group(1).decode(), auth[0])

        self.display, auth = harness.wait_until(started, 60, "GNOME Shell to start")
        env.update(WAYLAND_DISPLAY=WAYLAND_NAME, DISPLAY=self.display, XAUTHORITY=auth)
        # The portal's dialog, started by D-Bus activation, finds the display through this.
        subprocess.run(self.as_user(["dbus-update-activation-environment", "WAYLAND_DISPLAY",
                                     "DISPLAY", "XAUTHORITY", "XDG_CURRENT_DESKTOP",
                                     "XDG_SESSION_TYPE", "GSK_RENDERER"]),
                       env=env, check=True, timeout=20, stdin=subprocess.DEVNULL,
                       capture_output=True)
        self.env = dict(env)
        self.start_user("portal-gnome", ["/usr/libexec/xdg-desktop-portal-gnome"])
        self.start_user("portal", ["/usr/libexec/xdg-desktop-portal"])
        harness.wait_until(lambda: self.source_types() is not None, 30, "the ScreenCast portal")
        harness.wait_until(lambda: "window id #" in self.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False), 20,
            "the shell to manage XWayland's screen")

        self.input = Input(self)
        # The shell starts in the overview; the pointer is first put somewhere harmless.
        self.input.move(WIDTH // 2, HEIGHT // 2)
        self.leave_overview()

    def log_tail(self, name, lines=15):
        try:
            with open(self.log(name), "rb") as f:
                return b"\n".join(f.read().splitlines()[-lines:]).decode(errors="replace")
        except OSError:
            return ""

    def source_types(self):
        """The ScreenCast portal's AvailableSourceTypes, or None while there is none."""
        value = dbus_get(self.env, *PORTAL, "org.freedesktop.portal.ScreenCast",
                         "AvailableSourceTypes")
        return int(value.split()[-1]) if value else None

    def overview_active(self):
        value = dbus_get(self.env, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell",
                         "OverviewActive")
        return value is None or value.endswith("true")

    def leave_overview(self):
        def left():
            if not self.overview_active():
                return True
            self.input.key("Escape")
            time.sleep(0.2)
            return not self.overview_active()
        harness.wait_until(left, 20, "the shell to leave the overview", interval=0.1)

    def screenshot(self, path):
        """The whole screen into a PNG file, for looking at a failure. The shell lets only its
        own tools take one: the caller takes one of their names."""
        script = ("import dbus, os, sys; bus = dbus.bus.BusConnection(os.environ["
                  "'DBUS_SESSION_BUS_ADDRESS']); bus.request_name('org.gnome.Screenshot'); "
                  "bus.get_object('org.gnome.Shell.Screenshot', '/org/gnome/Shell/Screenshot')"
                  ".Screenshot(False, False, sys.argv[1], "
                  "dbus_interface='org.gnome.Shell.Screenshot')")
        inside = os.path.join(self.home, "screenshot.png")
        subprocess.run(self.as_user([SYSTEM_PYTHON, "-c", script, inside]), env=self.env,
                       check=True, timeout=20, stdin=subprocess.DEVNULL, capture_output=True)
        os.replace(inside, path)

    def active_window(self):
        """XWayland's _NET_ACTIVE_WINDOW: an X window, 0 while a native window has the focus."""
        out = self.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], check=False)
        found = re.search(r"window id # (0x[0-9a-f]+)", out)
        return int(found.group(1), 16) if found else None

    def native_window(self, *args):
        return NativeWindow(self, *args)

    def chooser(self, *args, timeout=20):
        """gnome_chooser.py with args (share TITLE, cancel, wait): through the accessibility
        bus, which takes only the session's user."""
        res = subprocess.run(self.as_user([SYSTEM_PYTHON, self.reachable(CHOOSER_HELPER), *args,
                                           str(timeout)]),
                             env=self.env, capture_output=True, text=True, timeout=timeout + 10,
                             stdin=subprocess.DEVNULL)
        if res.returncode != 0:
            raise AssertionError(f"the chooser: {res.stdout.strip()} {res.stderr.strip()}")

    def choose(self, row, delay=0.15):
        """Chooses row ROW (from 0, in the order the windows were made) in the open chooser and
        presses Share, or with row None presses Cancel, by keys once the dialog is open and has the
        focus. The dialog without persistence: the first
        Tab lands on Cancel and the next ones on the rows, selecting them; Share, then sensitive,
        lies before the rows."""
        self.chooser("wait")
        keys = ["Tab"] if row is None else ["Tab"] * (row + 2) + ["Shift+Tab"] * (row + 1)
        for key in keys + ["space"]:
            self.input.key(key)
            time.sleep(delay)

    def leftovers(self):
        """Processes that the session's buses started for it (activated services), found by
        the runtime directory in their environment."""
        mark = f"XDG_RUNTIME_DIR={self.runtime}".encode()
        found = []
        for entry in os.listdir("/proc"):
            try:
                if entry.isdigit() and os.stat(f"/proc/{entry}").st_uid == self.uid:
                    with open(f"/proc/{entry}/environ", "rb") as f:
                        if mark in f.read().split(b"\0"):
                            found.append(int(entry))
            except OSError:
                pass
        return found

    def close(self):
        if self.input:
            self.input.close()
            self.input = None
        if not hasattr(self, "runtime"):
            return super().close()
        signal_all(self.leftovers(), signal.SIGTERM)
        super().close()
        try:
            harness.wait_until(lambda: not self.leftovers(), 5, "the session's services to end")
        except AssertionError:
            signal_all(self.leftovers(), signal.SIGKILL)


class Input:
    """Keys, pointer moves and buttons through the shell's RemoteDesktop, by mutter_pointer.py,
    which answers "ready", then "ok" for each command."""

    def __init__(self, session):
        self.proc = subprocess.Popen([SYSTEM_PYTHON, INPUT_HELPER], env=session.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        status = harness.read_line(self.proc.stdout, 20, "the input helper")
        assert status == "ready", status

    def send(self, command):
        self.proc.stdin.write(f"{command}\n".encode())
        self.proc.stdin.flush()
        status = harness.read_line(self.proc.stdout, 10, "the input helper")
        assert status == "ok", status

    def move(self, x, y):
        self.send(f"move {x} {y}")

    def key(self, name):
        self.send(f"key {KEYS.get(name, name)}")

    def button(self, number=1):
        self.send(f"button {number}")

    def close(self):
        harness.end_process(self.proc)
        self.proc.stdin.close()
        self.proc.stdout.close()


class NativeWindow:
    """The native_window fixture: a Wayland window with the coordinate pattern. It prints
    "ready" once the compositor shows it; invert() flips it, close() ends it."""

    def __init__(self, session, *args, timeout=20.0):
        env = {k: v for k, v in session.env.items() if k != "DISPLAY"}
        self.proc = session.spawn([NATIVE_WINDOW, *args], env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        try:
            status = harness.read_line(self.proc.stdout, timeout, "native_window")
            assert status.startswith("ready"), status
            self.ready = status
        except BaseException:
            self.close()
            raise

    def command(self, line):
        self.proc.stdin.write(f"{line}\n".encode())
        self.proc.stdin.flush()
        return harness.read_line(self.proc.stdout, 10, "native_window")

    def invert(self):
        return self.command("invert")

    def close(self):
        harness.end_process(self.proc)
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def shell():
    session = Gnome()
    names = ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
             "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE")
    print("# GNOME Shell is running; for its clients:")
    for name in names:
        print(f"export {name}={shlex.quote(session.env[name])}")
    print(f"# The session runs as {session.user}; its portal takes callers of that user alone:")
    print(f"#   {shlex.join(session.as_user(['COMMAND']))}")
    print(f"# A native window: env -u DISPLAY {NATIVE_WINDOW} (lines: invert, rate HZ, close)")
    print(f"# Logs: {session.tmp.name}/*.log. Input: a line 'move X Y', 'key KEYSYM...' "
          f"(a chord) or 'button N' on this terminal. Ctrl+C ends it all.")
    sys.stdout.flush()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        for line in sys.stdin:
            if line.strip():
                try:
                    session.input.send(line.strip())
                    print("ok", flush=True)
                except AssertionError as e:
                    print(e, flush=True)
        signal.pause()
    except KeyboardInterrupt:
        pass
    finally:
        session.close()


if __name__ == "__main__":
    if sys.argv[1:] != ["shell"]:
        sys.exit("usage: gnome.py shell")
    shell()
