"""Headless KDE Plasma's compositor (kwin_wayland) with its XWayland, PipeWire and the ScreenCast
portal of KDE, for the tests of native Wayland windows; every part it starts ends with it.

As gnome.py does, it runs the session as nobody when run as root, on private buses
(desktop_session.py). Input goes through KWin's fake input protocol (the fake_input fixture),
the chooser through the accessibility bus, with a click on its row on Plasma 5 (kde_chooser.py).
Where KWin 5.27 and 6.3 differ, this goes by what they show: where the script engine puts a
script, the chooser's caption and buttons.

By hand: `python3 tests/integration/kde.py shell` starts a session, prints the environment to
run clients with, and keeps it until interrupted.
"""

import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from desktop_session import (NATIVE_WINDOW, SYSTEM_PYTHON, DesktopSession,  # noqa: E402
                             LineInput, NativeWindow, dbus_get, serve_by_hand)

HERE = os.path.dirname(os.path.abspath(__file__))
CHOOSER_HELPER = os.path.join(HERE, "kde_chooser.py")
FAKE_INPUT = os.path.join(harness.FIXTURES, "fake_input")
KWIN = "/usr/bin/kwin_wayland"
X11_SOCKETS = "/tmp/.X11-unix"
PORTAL_KDE = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"
WIDTH, HEIGHT = 1920, 1080
WAYLAND_NAME = "wayland-peephole"
# How the chooser's caption starts: KWin 5 adds the application's name to it ("Screen Sharing —
# Portal"), KWin 6.3 does not; KWin 6.7's names the asking application after its own words.
DIALOG_TITLES = ("Screen Sharing", "Share screen with")
BUTTONS = {1: 272, 2: 274, 3: 273}  # evdev's BTN_LEFT, BTN_MIDDLE, BTN_RIGHT
KEY_ESC = 1  # evdev's KEY_ESC
# KDE_SESSION_VERSION comes from KWin's version, as a Plasma session of that version sets it.
DESKTOP = dict(XDG_CURRENT_DESKTOP="KDE", XDG_SESSION_TYPE="wayland", KDE_FULL_SESSION="true",
               QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")

# Printed through the script engine's debug output into KWin's log, which the session turns on.
WINDOWS_SCRIPT = """
// KWin 6 calls the list windowList.
var all = workspace.windowList ? workspace.windowList() : workspace.clientList();
var found = all.map(function (c) {
    var f = c.frameGeometry, b = c.bufferGeometry;
    return {caption: c.caption, frame: [f.x, f.y, f.width, f.height],
            buffer: [b.x, b.y, b.width, b.height], active: c.active};
});
print("MARK " + JSON.stringify(found));
"""


class Kde(DesktopSession):
    """A headless kwin_wayland session with KDE's portal.

    spawn and run talk to its XWayland and its session bus (env); native clients get
    WAYLAND_DISPLAY from env too. user_env is what runs as the session's own user."""

    PREFIX = "peephole-kde-"

    def __init__(self):
        self.queries = 0
        super().__init__()

    def _start(self):
        # kwin_wayland carries a file capability, which a container may refuse to grant (the
        # program then does not start at all); a plain copy has none and needs none here.
        kwin = os.path.join(self.tmp.name, "kwin_wayland")
        shutil.copyfile(KWIN, kwin)
        os.chmod(kwin, 0o755)
        # "kwin 6.3.6"
        self.version = subprocess.run([kwin, "--version"], capture_output=True, text=True,
                                      timeout=20, check=True,
                                      stdin=subprocess.DEVNULL).stdout.split()[1]
        desktop = dict(DESKTOP, KDE_SESSION_VERSION=self.version.split(".")[0])
        env = self.start_user_and_buses(**desktop)
        self.start_pipewire()
        # KWin starts the applications named after its options with DISPLAY set to its
        # XWayland. KWin 5 starts them once XWayland runs; KWin 6 opens the X socket itself and
        # starts XWayland only when the first X client connects, so there may be no XWayland to
        # look for until then. The first X client here asks it to let root in (KWin's XWayland
        # lets in its own user alone: it has no -auth; the probes may be root's) and then writes
        # DISPLAY down, as sway's session does, or what went wrong.
        session = os.path.join(self.home, "session")
        starter = os.path.join(self.home, "session.sh")
        grant = "xhost +si:localuser:root" if os.getuid() == 0 else "true"
        with open(starter, "w") as f:
            f.write(f"#!/bin/sh\nif out=$({grant} 2>&1); then printenv DISPLAY; "
                    f"else echo \"failed: $out\"; fi > {session}.new\nmv {session}.new {session}\n")
        os.chmod(starter, 0o755)
        # KWin 6 puts its socket in /tmp/.X11-unix and gives up where that is missing. A booted
        # system makes it (systemd-tmpfiles); a fresh /tmp, as a container's, lacks it.
        if not os.path.isdir(X11_SOCKETS) and os.getuid() == 0:
            os.makedirs(X11_SOCKETS, exist_ok=True)
            os.chmod(X11_SOCKETS, 0o1777)
        self.kwin = self.start_user("kwin", [
            kwin, "--virtual", "--xwayland", "--width", str(WIDTH), "--height", str(HEIGHT),
            "--no-lockscreen", "--socket", WAYLAND_NAME, starter],
            env=dict(env, KWIN_WAYLAND_NO_PERMISSION_CHECKS="1",
                     QT_LOGGING_RULES="kwin_scripting.debug=true"))

        def started():
            if self.kwin.poll() is not None:
                raise AssertionError(f"kwin_wayland ended ({self.kwin.returncode}): "
                                     f"{self.log_tail('kwin')}")
            if not os.path.exists(session):
                return None
            with open(session) as f:
                said = f.read().strip()
            if not said.startswith(":"):
                raise AssertionError(f"KWin's XWayland: {said}; {self.log_tail('kwin')}")
            return said

        self.display = harness.wait_until(started, 60, "KWin's XWayland to take its first client")
        env.update(WAYLAND_DISPLAY=WAYLAND_NAME, DISPLAY=self.display)
        self.env = dict(env)
        harness.wait_until(lambda: "window id #" in self.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False), 30,
            "KWin to manage XWayland's screen")
        # The portal's dialog, started by D-Bus activation, finds the display through this.
        self.update_activation_environment(env, ["WAYLAND_DISPLAY", "DISPLAY", *desktop])
        self.start_portals(PORTAL_KDE)
        self.input = Input(self)

    def windows(self):
        """Every window KWin manages, as KWin's script engine tells them: dicts with caption,
        frame and buffer ([x, y, width, height]; for a native window the buffer is its surface,
        without the frame KWin draws around it), and active (whether it has the focus)."""
        self.queries += 1
        mark = f"peephole-windows-{self.queries}"
        script = os.path.join(self.tmp.name, f"{mark}.js")
        with open(script, "w") as f:
            f.write(WINDOWS_SCRIPT.replace("MARK", mark))
        os.chmod(script, 0o644)
        number = self.kwin_call("/Scripting", "org.kde.kwin.Scripting.loadScript",
                                f"string:{script}", f"string:{mark}").split()[-1]
        try:
            # KWin 5 puts the script's object at /N, KWin 6 at /Scripting/ScriptN.
            path = f"/Scripting/Script{number}"
            if f'<node name="Script{number}"/>' not in self.kwin_call(
                    "/Scripting", "org.freedesktop.DBus.Introspectable.Introspect"):
                path = f"/{number}"
            self.kwin_call(path, "org.kde.kwin.Script.run")

            def printed():
                with open(self.log("kwin"), "rb") as f:
                    for line in f.read().decode(errors="replace").splitlines():
                        if line.startswith(f"js: {mark} "):
                            return [json.loads(line.split(" ", 2)[2])]
                return None

            return harness.wait_until(printed, 10, "KWin's script to list the windows")[0]
        finally:
            self.kwin_call("/Scripting", "org.kde.kwin.Scripting.unloadScript", f"string:{mark}")
            os.unlink(script)

    def kwin_call(self, path, method, *args):
        res = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.kde.KWin",
                              path, method, *args], env=self.env, capture_output=True,
                             text=True, timeout=20, stdin=subprocess.DEVNULL)
        if res.returncode != 0:
            raise AssertionError(f"KWin's {method}: {res.stderr.strip()}")
        return res.stdout

    def native_window(self, *args):
        return NativeWindow(self, *args)

    def chooser(self, *args, timeout=20):
        """kde_chooser.py with args (rows, share TITLE, cancel): through the accessibility bus,
        which takes only the session's user. Returns what it printed."""
        res = subprocess.run(self.as_user([SYSTEM_PYTHON, self.reachable(CHOOSER_HELPER), *args,
                                           str(timeout)]),
                             env=self.env, capture_output=True, text=True, timeout=timeout + 10,
                             stdin=subprocess.DEVNULL)
        if res.returncode != 0:
            raise AssertionError(f"the chooser: {res.stdout.strip()} {res.stderr.strip()}")
        return res.stdout.strip()

    def dialog(self, timeout=20):
        """KWin's window of the open chooser."""
        return harness.wait_until(
            lambda: next((w for w in self.windows() if w["caption"].startswith(DIALOG_TITLES)),
                         None),
            timeout, "the chooser's window", interval=0.1)

    def choose(self, title):
        """Shares the window TITLE in the open chooser. Plasma 5's rows take no selection
        through the accessibility bus: a click on the row chooses it (where the bus puts it
        inside the dialog, which KWin places), then Share is pressed through the bus. Plasma
        6's row is a button that shares at once."""
        shown = json.loads(self.chooser("rows"))
        if shown["confirm"]:
            x, y, width, height = shown["rows"][title]
            left, top = self.dialog()["buffer"][:2]
            self.input.move(left + x + width // 2, top + y + height // 2)
            self.input.button(1)
        self.chooser("share", title)
        return shown

    def cancel(self):
        """Cancels the open chooser: its Cancel button, or Escape where it has none (Plasma 6),
        once KWin has given the dialog the focus."""
        if self.chooser("cancel") != "escape":
            return
        harness.wait_until(lambda: self.dialog()["active"], 10, "the chooser to have the focus",
                           interval=0.1)
        self.input.key(KEY_ESC)

    def compositing(self):
        """How KWin composites, as it says: "gl2" (OpenGL; KWin 5 takes Mesa's llvmpipe for it
        where there is no GPU), "qpainter" (KWin 6 without a GPU), ..."""
        value = dbus_get(self.env, "org.kde.KWin", "/Compositor", "org.kde.kwin.Compositing",
                         "compositingType")
        assert value, "KWin tells no compositing type"
        return value.split()[-1].strip('"')


class Input(LineInput):
    """The pointer and keys through KWin's fake input (the fake_input fixture)."""

    def __init__(self, session):
        # KWin offers the protocol to clients it can identify: those of its own user.
        env = {k: v for k, v in session.env.items() if k != "DISPLAY"}
        super().__init__(session.spawn(session.as_user([session.reachable(FAKE_INPUT)]),
                                       env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE),
                         "fake_input")

    def key(self, *codes):
        """evdev key codes pressed in order and released in reverse (42, 15 is Shift+Tab)."""
        self.send(f"key {' '.join(map(str, codes))}")

    def button(self, number=1):
        self.send(f"button {BUTTONS[number]}")


def shell():
    session = Kde()
    serve_by_hand(session, "KWin",
                  ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                   "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE"),
                  (f"A native window: env -u DISPLAY {NATIVE_WINDOW} (lines: invert, resize WxH, "
                   f"close)",
                   f"Logs: {session.tmp.name}/*.log. Input: a line 'move X Y', 'key CODE...' "
                   f"(evdev codes, a chord) or 'button CODE' on this terminal. Ctrl+C ends it "
                   f"all."))


if __name__ == "__main__":
    if sys.argv[1:] != ["shell"]:
        sys.exit("usage: kde.py shell")
    shell()
