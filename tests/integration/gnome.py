"""Headless GNOME Shell with its XWayland, PipeWire and the ScreenCast portal, for the tests of
native Wayland windows; every part it starts ends with it.

Run as root (as CI runs), the session runs as nobody, like a desktop user's: on a private system
bus (the shell aborts without one) and a session bus of its own, in a runtime directory and a
home of its own. Its session bus lets root in too, so X and Wayland probes may stay root; the
portal serves callers of the session's own user only (as_user). desktop_session.py has what
this shares with the other desktops. Input goes through org.gnome.Mutter.RemoteDesktop
(mutter_pointer.py), the chooser through the accessibility bus (gnome_chooser.py).

By hand: `python3 tests/integration/gnome.py shell` starts a session, prints the environment to
run clients with, and keeps it until interrupted.
"""

import glob
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from desktop_session import (SYSTEM_PYTHON, DesktopSession, LineInput,  # noqa: E402
                             NativeWindow, dbus_get, serve_by_hand)

INPUT_HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mutter_pointer.py")
CHOOSER_HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gnome_chooser.py")
PICTURE_HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shell_picture.py")
NATIVE_WINDOW = os.path.join(harness.FIXTURES, "native_window")
WIDTH, HEIGHT = 1920, 1080
WAYLAND_NAME = "wayland-peephole"
# Keysyms for the chooser.
# The window's maximizing in the shell's JavaScript: mutter 50 dropped the flags of both
# directions for is_maximized() and maximize() without them.
MAXIMIZED = "(w.is_maximized ? w.is_maximized() : w.get_maximized() === Meta.MaximizeFlags.BOTH)"
MAXIMIZE = "(w.is_maximized ? w.maximize() : w.maximize(Meta.MaximizeFlags.BOTH))"
UNMAXIMIZE = "(w.is_maximized ? w.unmaximize() : w.unmaximize(Meta.MaximizeFlags.BOTH))"
KEYS = {"Escape": "0xff1b", "Tab": "0xff09", "Shift+Tab": "0xffe1 0xff09", "space": "0x20"}


class Gnome(DesktopSession):
    """A headless GNOME Shell session with its portals.

    spawn and run talk to its XWayland and its session bus (env); native clients get
    WAYLAND_DISPLAY from env too. user_env is what runs as the session's own user."""

    PREFIX = "peephole-gnome-"

    def _start(self):
        env = self.start_user_and_buses(XDG_CURRENT_DESKTOP="GNOME", XDG_SESSION_TYPE="wayland",
                                        XDG_SESSION_DESKTOP="gnome", GSK_RENDERER="cairo")
        # Without hot corners a pointer at (0, 0), where the input helper starts it, does not
        # bring the overview back.
        subprocess.run(self.as_user(["gsettings", "set", "org.gnome.desktop.interface",
                                     "enable-hot-corners", "false"]),
                       env=env, cwd=self.home, check=True, timeout=20,
                       stdin=subprocess.DEVNULL, capture_output=True)

        version = subprocess.run(["gnome-shell", "--version"], capture_output=True, text=True,
                                 timeout=20, stdin=subprocess.DEVNULL).stdout
        self.version = int(re.search(r"GNOME Shell (\d+)", version).group(1))
        # The chooser's title: GNOME 43's, and 48's.
        self.chooser_title = "Share Screen" if self.version >= 48 else "Screen Share"
        self.start_pipewire()
        if os.getuid() == 0:
            # XWayland's socket folder, as the system makes it at boot (tmpfiles): the shell,
            # running as the session's user, cannot.
            try:
                os.mkdir("/tmp/.X11-unix")
                os.chmod("/tmp/.X11-unix", 0o1777)
            except FileExistsError:
                pass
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
        self.update_activation_environment(env, ["WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY",
                                                 "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",
                                                 "GSK_RENDERER"])
        self.env = dict(env)
        self.start_portals("/usr/libexec/xdg-desktop-portal-gnome")
        harness.wait_until(lambda: "window id #" in self.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False), 20,
            "the shell to manage XWayland's screen")

        self.input = Input(self)
        # The shell starts in the overview; the pointer is first put somewhere harmless.
        self.input.move(WIDTH // 2, HEIGHT // 2)
        self.leave_overview()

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

    def native_window(self, *args):
        return NativeWindow(self, *args, exe=NATIVE_WINDOW)

    def chooser(self, command, *args, timeout=20):
        """The chooser through gnome_chooser.py: "share" TITLE (the row of that window, then
        Share), "cancel", or "wait" (until it is open and active). Through the accessibility
        bus, which takes only the session's user; where the rows take no choice over it (GTK
        4.18), by keys from the focused row."""
        if command == "cancel":
            command, args = "press", ("Cancel",)
        answer = self._chooser(command, *args, timeout=timeout)
        if answer.startswith("keys "):
            steps = int(answer.split()[1])
            for key in ["Tab" if steps > 0 else "Shift+Tab"] * abs(steps) + ["space"]:
                self.input.key(key)
            self._chooser("press", "Share", timeout=timeout)

    def _chooser(self, *args, timeout):
        res = subprocess.run(self.as_user([SYSTEM_PYTHON, self.reachable(CHOOSER_HELPER),
                                           self.chooser_title, *args, str(timeout)]),
                             env=self.env, capture_output=True, text=True, timeout=timeout + 10,
                             stdin=subprocess.DEVNULL)
        if res.returncode != 0:
            raise AssertionError(f"the chooser: {res.stdout.strip()} {res.stderr.strip()}")
        return res.stdout.strip()

    def start_app(self, name, args, settings=(), env=None):
        """An application as the session's user, native (without DISPLAY), with ENV added, its
        output in NAME.log; SETTINGS, (schema, key, value) triples, are set first, as that
        user's own settings."""
        for schema, key, value in settings:
            subprocess.run(self.as_user(["gsettings", "set", schema, key, value]),
                           env=self.user_env, cwd=self.home, check=True, timeout=20,
                           stdin=subprocess.DEVNULL, capture_output=True)
        app_env = {k: v for k, v in self.env.items() if k != "DISPLAY"}
        return self.start_user(name, args, dict(app_env, **(env or {})))

    def _eval(self, code):
        res = subprocess.run(["dbus-send", "--session", "--print-reply=literal",
                              "--dest=org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Eval",
                              f"string:{code}"], env=self.env, capture_output=True, text=True,
                             timeout=20, stdin=subprocess.DEVNULL)
        done, _, value = res.stdout.strip().partition("\n")
        return res.returncode == 0 and done.split() == ["boolean", "true"], value.strip()

    def shell_eval(self, code):
        """The value of JavaScript CODE run in the shell (org.gnome.Shell.Eval), through JSON.
        The shell takes Eval only in its unsafe mode, which its Looking Glass can turn on: the
        first call does that by keys (Alt+F2, "lg"), so it belongs before any window that the
        keys could reach instead."""
        if not getattr(self, "unsafe", False):
            def unsafe():
                if self._eval("true")[0]:
                    return True
                self.input.key("Escape")
                self.input.key("0xffe9 0xffbf")  # Alt+F2: the run dialog
                self.input.type("lg\n")
                self.input.type("global.context.unsafe_mode = true\n")
                self.input.key("Escape")
                return self._eval("true")[0]
            harness.wait_until(unsafe, 30, "the shell's unsafe mode", interval=0.5)
            self.unsafe = True
        done, value = self._eval(code)
        if not done:
            raise AssertionError(f"the shell's Eval of {code!r} failed: {value}")
        return json.loads(value) if value else None

    def shell_window(self, title, action=None):
        """The shell's window TITLE (the first whose title starts so): its whole title, its
        frame (the visible part, where the window says its geometry lies), its buffer (all it
        draws, shadow included), both (x, y, width, height) on the screen, whether it is
        maximized and has the focus; None while there is none. ACTION, JavaScript on the window
        `w` (such as MAXIMIZE), is run on it first."""
        return self.shell_eval(
            "const Meta = imports.gi.Meta; const rect = r => [r.x, r.y, r.width, r.height]; "
            "const w = global.get_window_actors().map(a => a.meta_window).find("
            f"w => (w.get_title() || '').startsWith({json.dumps(title)})); "
            f"if (w) {{ {action or ''}; }} "
            "w ? {title: w.get_title(), frame: rect(w.get_frame_rect()), "
            "buffer: rect(w.get_buffer_rect()), "
            f"maximized: {MAXIMIZED}, focus: w.has_focus()}} "
            ": null")

    def set_scale(self, scale):
        """The monitor's scale, through org.gnome.Mutter.DisplayConfig, until the session ends;
        an integer scale keeps the shell's physical layout, where the screen's coordinates are
        its pixels. Returns once the shell has it."""
        script = ("import dbus, os, sys; bus = dbus.bus.BusConnection(os.environ["
                  "'DBUS_SESSION_BUS_ADDRESS']); config = dbus.Interface(bus.get_object("
                  "'org.gnome.Mutter.DisplayConfig', '/org/gnome/Mutter/DisplayConfig'), "
                  "'org.gnome.Mutter.DisplayConfig'); serial, monitors, _, _ = "
                  "config.GetCurrentState(); (connector, *_), modes, _ = monitors[0]; "
                  "mode = next(m[0] for m in modes if m[6].get('is-current')); "
                  "config.ApplyMonitorsConfig(serial, dbus.UInt32(1), [(0, 0, "
                  "dbus.Double(float(sys.argv[1])), dbus.UInt32(0), True, [(connector, mode, "
                  "dbus.Dictionary({}, signature='sv'))])], dbus.Dictionary({}, signature='sv'))")
        subprocess.run([SYSTEM_PYTHON, "-c", script, str(scale)], env=self.env, check=True,
                       timeout=20, stdin=subprocess.DEVNULL, capture_output=True)
        harness.wait_until(lambda: self.shell_eval("global.display.get_monitor_scale(0)") ==
                           scale, 10, f"the monitor's scale to be {scale}")

    def window_picture(self):
        """The shell's own picture (org.gnome.Shell.Screenshot) of the focused window, its whole
        buffer with any shadow, in the window's own pixels: (width, height, RGBA bytes)."""
        path = os.path.join(self.home, "picture.png")
        res = subprocess.run(self.as_user([SYSTEM_PYTHON, self.reachable(PICTURE_HELPER), path]),
                             env=self.env, capture_output=True, timeout=20,
                             stdin=subprocess.DEVNULL)
        if res.returncode != 0:
            raise AssertionError(f"the shell's picture: {res.stderr.decode(errors='replace')}")
        size, _, pixels = res.stdout.partition(b"\n")
        width, height = map(int, size.split())
        return width, height, pixels


class Input(LineInput):
    """Keys, pointer moves and buttons through the shell's RemoteDesktop, by mutter_pointer.py."""

    def __init__(self, session):
        super().__init__(subprocess.Popen([SYSTEM_PYTHON, INPUT_HELPER], env=session.env,
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=subprocess.DEVNULL), "the input helper")

    def key(self, name):
        self.send(f"key {KEYS.get(name, name)}")

    def button(self, number=1):
        self.send(f"button {number}")

    def type(self, text):
        """Each character of TEXT as its keysym, a line break as Return."""
        for c in text:
            self.key("0xff0d" if c == "\n" else f"0x{ord(c):x}")


def shell():
    session = Gnome()
    serve_by_hand(session, "GNOME Shell",
                  ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                   "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE"),
                  (f"A native window: env -u DISPLAY {NATIVE_WINDOW} (lines: invert, rate HZ, "
                   f"close)",
                   f"Logs: {session.tmp.name}/*.log. Input: a line 'move X Y', 'key KEYSYM...' "
                   f"(a chord) or 'button N' on this terminal. Ctrl+C ends it all."))


if __name__ == "__main__":
    if sys.argv[1:] != ["shell"]:
        sys.exit("usage: gnome.py shell")
    shell()
