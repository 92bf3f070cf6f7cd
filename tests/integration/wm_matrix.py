"""The whole flow under real window managers, one case each, as a user runs it: the program in a
real xterm given the focus by a click, the pointer resting over a target, the keys typed through
XTEST (to whatever has the focus). Each case has its own Xvfb, HOME and, where the window manager
wants one, D-Bus session, so ctest runs the cases in parallel (one test per window manager).

    python3 -m unittest -v wm_matrix.Matrix.test_i3     one case
    python3 wm_matrix.py i3 kwin                        what each one did, as a table row
"""

import os
import subprocess
import sys
import unittest

import harness
import xclients
from xclients import PatternWindow

WIDTH, HEIGHT = 1920, 1080
MIRROR_OUTER = (0, 400, 640, 360)
REGION = (100, 150, 640, 360)  # of the target's client: x, y, width, height
GTK3_SHADOW = "26,26,23,29"  # gedit's _GTK_FRAME_EXTENTS: left, right, top, bottom

I3_CONFIG = "/etc/i3/config"
BSPWMRC = "#!/bin/sh\nbspc monitor -d one two\n"

# Where a window manager that tells the end of its start-up makes a file of that name, in HOME.
# openbox runs its --startup command then; i3 its configuration's exec lines, just before its
# event loop; awesome its "startup" handlers, when it enters its loop; bspwm and herbstluftwm
# their configuration scripts, whose commands only their running loop answers. Until then a
# window mapped may stay unmapped (openbox), or the desktops are not yet laid out.
STARTED = "wm-started"
TELLS_START = {"openbox", "openbox_picom", "i3", "awesome", "bspwm", "herbstluftwm"}


def started_file(home):
    return os.path.join(home, STARTED)


def openbox_setup(home):
    return harness.openbox_command(started_file(home))


def i3_setup(home):
    # The user's default configuration without the first-start wizard, which grabs the keyboard.
    path = os.path.join(home, "i3.config")
    with open(I3_CONFIG) as f:
        text = f.read().replace("\nexec i3-config-wizard", "\n# exec i3-config-wizard")
    with open(path, "w") as f:
        f.write(f"{text}\nexec --no-startup-id touch '{started_file(home)}'\n")
    return ["i3", "-c", path]


def awesome_setup(home):
    # The default configuration, as installed.
    path = os.path.join(home, "rc.lua")
    with open(path, "w") as f:
        f.write(f"""awesome.connect_signal("startup", function()
    io.open("{started_file(home)}", "w"):close()
end)
dofile("/etc/xdg/awesome/rc.lua")
""")
    return ["awesome", "-c", path]


def bspwm_setup(home):
    path = os.path.join(home, "bspwmrc")
    with open(path, "w") as f:
        f.write(f"{BSPWMRC}touch '{started_file(home)}'\n")
    os.chmod(path, 0o755)
    return ["bspwm", "-c", path]


def herbstluftwm_setup(home):
    # The default autostart, as installed.
    path = os.path.join(home, "autostart")
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\n/etc/xdg/herbstluftwm/autostart\ntouch '{started_file(home)}'\n")
    os.chmod(path, 0o755)
    return ["herbstluftwm", "--autostart", path]


# name: (command or setup(home) -> command, wants D-Bus, sets EWMH properties, extra process)
WMS = {
    "openbox": (openbox_setup, False, True, None),
    "openbox_picom": (openbox_setup, False, True,
                      ["picom", "--backend", "xrender", "--no-fading-openclose"]),
    "xfwm4": (["xfwm4", "--compositor=on"], True, True, None),
    "mutter": (["mutter", "--x11", "--replace"], True, True, None),
    "kwin": (["kwin_x11", "--replace"], True, True, None),
    "i3": (i3_setup, False, True, None),
    "awesome": (awesome_setup, False, True, None),
    "fluxbox": (["fluxbox"], False, True, None),
    "bspwm": (bspwm_setup, False, True, None),
    # The default configuration, as installed: no EWMH at all.
    "xmonad": (["xmonad"], False, False, None),
    # It floats the mirror, and puts its client, not its frame, where the fit asks.
    "herbstluftwm": (herbstluftwm_setup, False, True, None),
}


# Compositing window managers that list _GTK_FRAME_EXTENTS as supported: GTK windows draw their
# own shadow there, in an invisible margin of their X window.
SHADOWS = {"xfwm4", "mutter", "kwin"}


class Session:
    """Xvfb with one window manager running on it (and compositing, where it draws shadows)."""

    def __init__(self, name):
        command, dbus, self.ewmh, extra = WMS[name]
        self.name = name
        self.xs = harness.XServer(WIDTH, HEIGHT, wm=False)
        xs = self.xs
        try:
            runtime = os.path.join(xs.tmp.name, "runtime")
            os.mkdir(runtime, 0o700)
            xs.env.update(XDG_RUNTIME_DIR=runtime, QT_QPA_PLATFORM="xcb",
                          XDG_CACHE_HOME=os.path.join(xs.tmp.name, "cache"),
                          XDG_DATA_HOME=os.path.join(xs.tmp.name, "data"))
            xs.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            xs.env.pop("WAYLAND_DISPLAY", None)
            if dbus:
                self.start_dbus()
            if callable(command):
                command = command(xs.tmp.name)
            self.log = open(os.path.join(xs.tmp.name, "wm.log"), "wb")
            xs.wm = xs.spawn(command, stdout=self.log, stderr=subprocess.STDOUT)
            harness.wait_until(self.ready, 30, f"{name} to manage the screen", interval=0.05)
            if name in SHADOWS:
                harness.wait_until(lambda: draws_shadows(xs), 30, f"{name} to composite",
                                   interval=0.05)
            if extra:
                xs.spawn(extra)
                harness.wait_until(lambda: xclients.probe(xs, "owner", "_NET_WM_CM_S0")[0] == 0,
                                   15, f"{extra[0]} to composite", interval=0.05)
        except BaseException:
            self.close()
            raise

    def start_dbus(self):
        bus = self.xs.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                            stdout=subprocess.PIPE)
        address = harness.read_line(bus.stdout, 10, "dbus-daemon")
        bus.stdout.close()
        self.xs.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def ready(self):
        xs = self.xs
        if self.xs.wm.poll() is not None:
            raise AssertionError(f"{self.name} exited with {self.xs.wm.returncode}: "
                                 f"{self.wm_log()[-600:]}")
        if self.name in TELLS_START and not os.path.exists(started_file(xs.tmp.name)):
            return False
        if xclients.probe(xs, "wm")[0] != 0:
            return False
        if not self.ewmh:
            return True
        check = xs.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)
        return "window id #" in check

    def wm_log(self):
        self.log.flush()
        with open(self.log.name, "rb") as f:
            return f.read().decode(errors="replace")

    def close(self):
        self.xs.close()
        if hasattr(self, "log"):
            self.log.close()


def top_level_id(xs, window):
    _, client = xclients.frame(xs, window)
    return client


def focus(xs):
    return xs.run(["xdotool", "getwindowfocus", "-f"], check=False).strip()


def inside(point, rect):
    x, y = point
    rx, ry, rw, rh = rect
    return rx <= x < rx + rw and ry <= y < ry + rh


def free_point(rect, covered):
    """A point well inside rect that none of the covered rectangles holds."""
    x, y, w, h = rect
    for fy in (0.5, 0.25, 0.75, 0.1, 0.9):
        for fx in (0.5, 0.75, 0.25, 0.9, 0.1):
            point = (x + int(w * fx), y + int(h * fy))
            if not any(inside(point, c) for c in covered):
                return point
    raise AssertionError(f"no free point in {rect} outside {covered}")


def draws_shadows(xs):
    """Whether GTK would draw its own shadow here: a compositor runs, and the window manager
    lists _GTK_FRAME_EXTENTS as supported."""
    supported = xs.run(["xprop", "-root", "_NET_SUPPORTED"], check=False)
    return (xclients.probe(xs, "owner", "_NET_WM_CM_S0")[0] == 0 and
            "_GTK_FRAME_EXTENTS" in supported)


def state(xs, window):
    return xs.run(["xprop", "-id", window, "_NET_WM_STATE"], check=False)


class Run:
    """The program in an xterm on session's screen, up to its end; what it did on the way."""

    def __init__(self, session):
        self.session = session
        xs = self.xs = session.xs
        self.facts = {}
        self.target = None
        self.xterm = None
        self.cover = None

    def click(self, window, covered=()):
        xs = self.xs
        _, client = xclients.frame(xs, window)
        point = free_point(client, covered)
        xs.run(["xdotool", "mousemove", "--sync", str(point[0]), str(point[1]), "click", "1"])
        return point

    def wait_focus_in(self, window, what):
        harness.wait_until(lambda: focus(self.xs) in self.windows_of(window), 10,
                           f"the focus in {what} (has {focus(self.xs)})", interval=0.02)

    def windows_of(self, window):
        # xterm takes the focus in its own child window.
        out = self.xs.run(["xwininfo", "-children", "-id", window], check=False)
        ids = {str(int(window, 0))}
        for line in out.splitlines():
            words = line.split()
            if words and words[0].startswith("0x"):
                ids.add(str(int(words[0], 16)))
        return ids

    def start(self):
        xs = self.xs
        tmp = xs.tmp.name
        self.status_file = os.path.join(tmp, "status")
        self.log_file = os.path.join(tmp, "xterm.log")
        # Where GTK windows have an invisible shadow margin, the target has gedit's.
        self.shadow = self.session.name in SHADOWS
        margin = ["--argb", "--shadow", GTK3_SHADOW] if self.shadow else []
        self.target = PatternWindow(xs, "--at", "0,0", "--size", "1100x700", "--title", "target",
                                    *margin)
        # The exit status comes through a file; the terminal's output through xterm's log.
        script = 'rm -f "$2"; "$1"; echo $? > "$2"'
        self.xterm_proc = xs.spawn(
            ["xterm", "-geometry", "80x20+1200+60", "-title", "peephole-terminal", "-l", "-lf",
             self.log_file, "-e", "sh", "-c", script, "sh", harness.PEEPHOLE, self.status_file])
        found = harness.wait_until(
            lambda: xs.run(["xdotool", "search", "--onlyvisible", "--name",
                            "^peephole-terminal$"], check=False).split(), 20, "the xterm")
        self.xterm = found[0]
        self.wait_output(b"Select window and Hit Spacekey.")
        self.click(self.xterm)
        self.wait_focus_in(self.xterm, "the xterm")

    def output(self):
        try:
            with open(self.log_file, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def wait_output(self, needle, timeout=15):
        harness.wait_until(lambda: needle in self.output(), timeout,
                           f"{needle!r} in the terminal", interval=0.02)

    def pick(self):
        xs = self.xs
        _, target_client = xclients.frame(xs, self.target.id)
        _, xterm_client = xclients.frame(xs, self.xterm)
        point = free_point(target_client, [xterm_client])
        xs.run(["xdotool", "mousemove", "--sync", str(point[0]), str(point[1])])
        self.wait_output(xclients.readout(*point))
        self.facts["focus before space"] = (
            "xterm" if focus(xs) in self.windows_of(self.xterm) else
            "target" if focus(xs) in self.windows_of(self.target.id) else focus(xs))
        xs.run(["xdotool", "key", "space"])
        self.wait_output(b"q: quit")
        self.mirror = xclients.find_mirror(xs)

    def quit(self):
        xs = self.xs
        covered = [xclients.outer_geometry(xs, self.mirror)]
        if self.cover:
            covered.append(xclients.frame(xs, self.cover.id)[0])
        self.click(self.xterm, covered)
        self.wait_focus_in(self.xterm, "the xterm")
        xs.run(["xdotool", "key", "q"])
        harness.wait_until(lambda: os.path.exists(self.status_file) and
                           open(self.status_file).read().strip(), 10, "the program's end")
        return int(open(self.status_file).read())

    def settled_outer(self, timeout=3.0):
        """The mirror's outer geometry once it is what it should be, or as it is at the
        deadline."""
        last = [None]

        def exact():
            last[0] = xclients.outer_geometry(self.xs, self.mirror)
            return last[0] == MIRROR_OUTER
        try:
            harness.wait_until(exact, timeout, "the mirror's outer geometry", interval=0.02)
        except AssertionError:
            pass
        return last[0]

    def mirror_matches(self, inverted=False):
        """The mirror shows the target's region, as far as the target's client holds it."""
        xs = self.xs
        _, (_, _, tw, th) = xclients.frame(xs, self.target.id)
        area = f"{min(REGION[2], tw - REGION[0])},{min(REGION[3], th - REGION[1])}"
        try:
            xclients.wait_for_mirror_content(xs, self.mirror, "--area", area,
                                             *(["--invert"] if inverted else []), timeout=5)
            return True
        except AssertionError as e:
            self.facts["pixels"] = str(e)
            return False

    def change_margin(self, step, inverted):
        """The target's margin taken away or brought back ("unshadow", "shadow"), as GTK does on
        maximize and restore, then its pattern inverted, so that only a copy made since shows
        it; whether the mirror then shows the region from the visible top-left."""
        self.target.invert(step)
        self.target.invert()
        return self.mirror_matches(inverted)

    def raise_cover(self):
        """A large window activated and raised over the mirror and part of the source."""
        xs = self.xs
        self.cover = PatternWindow(xs, "--at", "300,250", "--size", "1300x700", "--title",
                                   "cover", "--solid", "ff0000")
        xs.run(["wmctrl", "-i", "-a", self.cover.id], check=False)
        xs.run(["xdotool", "windowactivate", self.cover.id], check=False)
        xs.run(["xdotool", "windowraise", self.cover.id], check=False)
        try:
            harness.wait_until(lambda: focus(xs) in self.windows_of(self.cover.id), 5,
                               "the cover window focused", interval=0.02)
        except AssertionError:
            self.facts["cover focused"] = False

    def close(self):
        for w in (self.cover, self.target):
            if w:
                w.close()
        if self.xterm is not None:
            harness.end_process(self.xterm_proc)


def measure(name):
    """Runs the flow under one window manager and returns what held, without stopping at the
    first fault."""
    session = Session(name)
    run = Run(session)
    facts = run.facts
    xs = session.xs
    try:
        run.start()
        try:
            run.pick()
            facts["picked"] = True
        except AssertionError as e:
            facts["picked"] = False
            facts["pick fault"] = str(e)
            return facts
        facts["outer"] = run.settled_outer()
        facts["extents"] = xclients.frame_extents(xs, run.mirror)
        facts["focus on mirror"] = focus(xs) in run.windows_of(run.mirror)
        facts["above state"] = "_NET_WM_STATE_ABOVE" in state(xs, run.mirror)
        facts["skip taskbar"] = "SKIP_TASKBAR" in state(xs, run.mirror)
        clients = xs.run(["xprop", "-root", "_NET_CLIENT_LIST"], check=False)
        facts["in client list"] = hex(int(run.mirror)) in clients
        facts["pixels exact"] = run.mirror_matches()
        if run.shadow:
            facts["pixels exact without the margin"] = run.change_margin("unshadow", True)
            facts["pixels exact with the margin back"] = run.change_margin("shadow", False)
        run.raise_cover()
        facts["above after raise"] = xclients.probe(xs, "above", run.mirror,
                                                   run.cover.id)[0] == 0
        facts["outer after raise"] = run.settled_outer()
        facts["focus on mirror after raise"] = focus(xs) in run.windows_of(run.mirror)
        facts["pixels exact covered"] = run.mirror_matches()
        facts["status"] = run.quit()
    finally:
        run.close()
        session.close()
    return facts


class Matrix(unittest.TestCase):
    def check(self, name):
        facts = measure(name)
        print(f"\n{name}: {facts}", file=sys.stderr)
        self.assertTrue(facts["picked"], facts.get("pick fault"))
        self.assertEqual(facts["outer"], MIRROR_OUTER, "outer frame of the mirror")
        self.assertFalse(facts["focus on mirror"], "the mirror took the focus")
        self.assertTrue(facts["pixels exact"], facts.get("pixels"))
        for margin in ("without the margin", "with the margin back"):
            self.assertTrue(facts.get(f"pixels exact {margin}", True), facts.get("pixels"))
        self.assertTrue(facts["above after raise"], "the mirror is not above a window raised")
        self.assertEqual(facts["outer after raise"], MIRROR_OUTER,
                         "the mirror moved when another window came")
        self.assertFalse(facts["focus on mirror after raise"], "the mirror took the focus")
        self.assertTrue(facts["pixels exact covered"], facts.get("pixels"))
        self.assertEqual(facts["status"], 0, "exit status after q")


def add_case(name):
    setattr(Matrix, f"test_{name}", lambda self: self.check(name))


for _name in WMS:
    add_case(_name)


if __name__ == "__main__":
    for wm in sys.argv[1:] or WMS:
        print(wm, measure(wm), flush=True)
