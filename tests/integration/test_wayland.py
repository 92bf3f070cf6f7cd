"""Peephole on Wayland desktops, through XWayland: real headless compositors (mutter, and sway)
with their XWayland, a native Wayland window (foot) and an X target of ours. At start the program
says what it can mirror there; a space while the pointer is not over an X11 window picks nothing,
says why, and picking goes on; over the X target it mirrors exactly. On a plain X server nothing
of this shows."""

import glob
import json
import os
import pwd
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
import xclients
from desktop_session import PORTAL, NativeWindow, dbus_get
from test_portal import CHOOSER, IDLE_TITLE, NATIVE_TITLE, mirrored, stderr_is
from xclients import PatternWindow

# The pointer helper needs the D-Bus bindings, which are installed for the system's Python.
SYSTEM_PYTHON = "/usr/bin/python3"
POINTER_HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mutter_pointer.py")
POINTER_MOVE = os.path.join(harness.FIXTURES, "pointer_move")
WIDTH, HEIGHT = 1920, 1080
# The rule that the README gives for the mirror's place on sway.
SWAY_RULE = 'for_window [title="Hello, there!"] floating enable, move absolute position 0 400'
START_LINE = (b"peephole: on XWayland, X11 windows are picked by pointing at them; elsewhere a "
              b"space opens the desktop's window chooser where the desktop has one\n")
REFUSAL = (b"peephole: no X11 window is under the pointer; native Wayland windows cannot be "
           b"mirrored: point at an X11 window and press space\n")
MONITOR_REFUSED = (b"peephole: the desktop shared a whole monitor, not a window; point at a window "
                   b"and press space to try again\n")


class Compositor(harness.XServer):
    """A Wayland compositor with its XWayland, started by _start into a folder of its own, which
    goes with everything it started when it closes."""

    PREFIX = "peephole-wl-"

    def __init__(self):
        self.procs = []
        self.tmp = tempfile.TemporaryDirectory(prefix=self.PREFIX)
        try:
            self._start()
        except BaseException:
            self.close()
            raise


class Mutter(Compositor):
    """mutter --headless --wayland with its XWayland, on a session bus and in a runtime directory
    of its own; spawn and run talk to its XWayland, and foot finds its Wayland socket."""

    def _start(self):
        runtime = os.path.join(self.tmp.name, "runtime")
        os.mkdir(runtime, 0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        env.update(XDG_RUNTIME_DIR=runtime, HOME=self.tmp.name, GSETTINGS_BACKEND="memory",
                   XDG_CONFIG_HOME=os.path.join(self.tmp.name, "config"))
        # No portal: one that D-Bus started would offer mutter's windows through its chooser.
        bus, env["DBUS_SESSION_BUS_ADDRESS"] = harness.bare_session_bus(self.tmp.name, env)
        self.procs.append(bus)
        log_path = os.path.join(self.tmp.name, "mutter.log")
        with open(log_path, "wb") as log:
            self.procs.append(subprocess.Popen(
                ["mutter", "--headless", "--wayland", "--virtual-monitor", f"{WIDTH}x{HEIGHT}"],
                env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT))

        def display():
            with open(log_path, "rb") as f:
                found = re.search(rb"Using public X11 display (:\d+)", f.read())
            auth = glob.glob(os.path.join(runtime, ".mutter-Xwaylandauth.*"))
            return found and auth and (found.group(1).decode(), auth[0])

        self.display, auth = harness.wait_until(display, 20, "mutter to start XWayland")
        self.env = dict(env, DISPLAY=self.display, XAUTHORITY=auth, WAYLAND_DISPLAY="wayland-0")
        harness.wait_until(lambda: "window id #" in self.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False), 20,
            "mutter to manage XWayland's screen")

    def active_window(self):
        return xclients.active_client(self)


# A session bus for sway's portal that starts no services and lets in any user: the portal runs
# as sway's user, the program as root.
PORTAL_BUS_CONFIG = harness.BARE_BUS_CONFIG.replace(
    '<policy context="default">', '<policy context="default">\n    <allow user="*"/>')
PORTAL_WLR = "/usr/libexec/xdg-desktop-portal-wlr"
SOURCE_MONITOR = 1  # the ScreenCast portal's source type bits: 1 monitors, 2 windows
SOURCE_WINDOW = 2
# The native fixture floats where its requested size holds, clear of the mirror at (0, 400).
NATIVE_RULE = ('for_window [app_id="peephole.native_window"] floating enable, '
               'move absolute position 800 100')
# As a dmenu-style chooser: xdg-desktop-portal-wlr writes a line a source ("Monitor: ...",
# "Window: TITLE (ID)") and takes the line written back; nothing back is a cancel.
CHOOSE = "sh -c 'tee {home}/offered | grep -F -m 1 -f {home}/wanted'"


class Sway(Compositor):
    """Headless sway with its XWayland. sway refuses to run as root: then it runs as nobody, with
    a runtime directory and a home of that user's own; the clients here stay root, which may
    reach both. Its input is a virtual pointer (pointer_move) alone. With portal, its desktop's
    ScreenCast portal (xdg-desktop-portal-wlr) and PipeWire serve it on a session bus of its own."""

    PREFIX = "peephole-sway-"

    def __init__(self, rule=True, portal=False, chooser=None):
        self.rule = rule
        self.portal = portal or chooser is not None
        self.chooser = chooser  # xdg-desktop-portal-wlr's chooser_type, with a command of ours
        super().__init__()

    def _start(self):
        os.chmod(self.tmp.name, 0o755)
        home = os.path.join(self.tmp.name, "home")
        runtime = os.path.join(self.tmp.name, "runtime")
        os.mkdir(home)
        os.mkdir(runtime, 0o700)
        session = os.path.join(home, "session")
        config = os.path.join(home, "config")
        # XWayland lets in only its own user: sway's first X client, as that user, lets us in.
        me = pwd.getpwuid(os.getuid()).pw_name
        with open(config, "w") as f:
            f.write(f"xwayland enable\n"
                    f"output HEADLESS-1 resolution {WIDTH}x{HEIGHT} position 0 0\n"
                    f"{SWAY_RULE if self.rule else ''}\n"
                    f"{NATIVE_RULE if self.chooser else ''}\n"
                    f"exec sh -c 'xhost +si:localuser:{me} >/dev/null && "
                    f"printenv DISPLAY WAYLAND_DISPLAY SWAYSOCK > {session}.new && "
                    f"mv {session}.new {session}'\n")
        self.as_user = []
        if os.getuid() == 0:
            user = pwd.getpwnam("nobody")
            for path in (home, runtime):
                os.chown(path, user.pw_uid, user.pw_gid)
            self.as_user = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                            "--clear-groups", "--"]
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "SWAYSOCK",
                            "DBUS_SESSION_BUS_ADDRESS")}
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime, WLR_BACKENDS="headless",
                   WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman")
        self.procs.append(subprocess.Popen([*self.as_user, "sway", "-c", config], env=env,
                                           cwd=home, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))

        def started():
            if not os.path.exists(session):
                return None
            with open(session) as f:
                return f.read().split()

        self.display, wayland, sock = harness.wait_until(started, 20, "sway to start")
        self.env = dict(env, DISPLAY=self.display, WAYLAND_DISPLAY=wayland, SWAYSOCK=sock)
        harness.wait_until(lambda: "window id #" in self.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False), 20,
            "sway to manage XWayland's screen")
        if self.portal:
            self.start_portal()

    def start_portal(self):
        config = os.path.join(self.tmp.name, "portal-bus.conf")
        with open(config, "w") as f:
            f.write(PORTAL_BUS_CONFIG)
        os.chmod(config, 0o644)
        bus = subprocess.Popen([*self.as_user, "dbus-daemon", "--nofork", "--print-address",
                                f"--config-file={config}"], env=self.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        self.procs.append(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = harness.read_line(bus.stdout, 10, "dbus-daemon")
        bus.stdout.close()
        # xdg-desktop-portal picks the backend by the desktop's name.
        env = dict(self.env, XDG_CURRENT_DESKTOP="sway")
        parts = [("pipewire", ["pipewire"])]
        wlr = [PORTAL_WLR]
        if self.chooser:
            # A stream is linked by the session manager; the portal's log tells what its chooser
            # offered and chose.
            parts.append(("wireplumber", ["wireplumber"]))
            wlr += ["-c", self.chooser_config(), "-l", "DEBUG"]
        parts += [("portal-wlr", wlr), ("portal", ["/usr/libexec/xdg-desktop-portal"])]
        for name, command in parts:
            with open(os.path.join(self.tmp.name, f"{name}.log"), "wb") as log:
                self.procs.append(subprocess.Popen([*self.as_user, *command], env=env,
                                                   cwd=self.tmp.name, stdin=subprocess.DEVNULL,
                                                   stdout=log, stderr=subprocess.STDOUT))
            if name == "pipewire":
                # Its socket first: the portal connects once, at its start.
                socket = os.path.join(env["XDG_RUNTIME_DIR"], "pipewire-0")
                harness.wait_until(lambda: os.path.exists(socket), 20, "PipeWire's socket")
            if name == "portal-wlr":
                try:
                    harness.wait_until(
                        lambda: self.has_name("org.freedesktop.impl.portal.desktop.wlr"), 20,
                        "xdg-desktop-portal-wlr on the bus")
                except AssertionError as e:
                    with open(os.path.join(self.tmp.name, f"{name}.log"), "rb") as f:
                        raise AssertionError(f"{e}; its log ends {f.read()[-1500:]!r}") from None
        harness.wait_until(lambda: self.source_types() is not None, 20, "the ScreenCast portal")
        # Every message on the bus, to tell that the program asked the portal.
        self.monitor_log = os.path.join(self.tmp.name, "monitor.log")
        with open(self.monitor_log, "wb") as log:
            self.procs.append(subprocess.Popen(["dbus-monitor", "--session"], env=self.env,
                                               stdin=subprocess.DEVNULL, stdout=log,
                                               stderr=subprocess.DEVNULL))
        harness.wait_until(lambda: os.path.getsize(self.monitor_log) > 0, 10, "dbus-monitor")

    def chooser_config(self):
        """xdg-desktop-portal-wlr's configuration: its chooser, and with dmenu CHOOSE as the
        command, which answers the line of the window named in the home's "wanted"."""
        home = os.path.join(self.tmp.name, "home")
        path = os.path.join(self.tmp.name, "portal-wlr.conf")
        with open(path, "w") as f:
            f.write(f"[screencast]\nchooser_type={self.chooser}\n"
                    f"chooser_cmd={CHOOSE.format(home=home)}\n")
        os.chmod(path, 0o644)
        return path

    def want(self, title):
        """The window the next chooser is to answer."""
        path = os.path.join(self.tmp.name, "home", "wanted")
        with open(path, "w") as f:
            f.write(f"Window: {title} (")
        os.chmod(path, 0o644)

    def source_type_reads(self):
        """How often the ScreenCast portal's source types were read since dbus-monitor began."""
        with open(self.monitor_log, "rb") as f:
            return f.read().count(b'string "AvailableSourceTypes"')

    def has_name(self, name):
        return f'"{name}"' in self.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"], check=False)

    def source_types(self):
        """The ScreenCast portal's AvailableSourceTypes, or None while there is none."""
        value = dbus_get(self.env, *PORTAL, "org.freedesktop.portal.ScreenCast",
                         "AvailableSourceTypes")
        return int(value.split()[-1]) if value else None

    def views(self):
        """Every window sway shows: (node, floating) pairs."""
        found = []

        def walk(node, floating):
            if node.get("pid") is not None:
                found.append((node, floating))
            for child in node.get("nodes", []):
                walk(child, floating)
            for child in node.get("floating_nodes", []):
                walk(child, True)

        walk(json.loads(self.run(["swaymsg", "-t", "get_tree", "-r"])), False)
        return found

    def view(self, window=None, app_id=None):
        for node, floating in self.views():
            if (window is not None and node.get("window") == int(window, 0)) or \
                    (app_id is not None and node.get("app_id") == app_id):
                return node, floating
        return None


class Pointer:
    """The compositor's pointer, moved to absolute positions by a helper that answers "ready",
    then "ok" for each line "X Y"."""

    def __init__(self, session, command):
        self.proc = session.spawn(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        status = harness.read_line(self.proc.stdout, 20, "the pointer helper")
        assert status == "ready", status

    def move(self, x, y):
        self.proc.stdin.write(f"{x} {y}\n".encode())
        self.proc.stdin.flush()
        status = harness.read_line(self.proc.stdout, 10, "the pointer helper")
        assert status == "ok", status

    def close(self):
        harness.end_process(self.proc)
        self.proc.stdin.close()
        self.proc.stdout.close()


def wait_in_file(path, needle, timeout=10.0):
    def found():
        with open(path, "rb") as f:
            return needle in f.read()
    harness.wait_until(found, timeout, f"{needle!r} in {os.path.basename(path)}")


def centre(xs, window):
    _, (cx, cy, cw, ch) = xclients.frame(xs, window)
    return cx + cw // 2, cy + ch // 2


def without_display(env):
    return {k: v for k, v in env.items() if k != "DISPLAY"}


class OnWayland:
    """The cases, on a compositor that a subclass arranges: an X target and a native window
    (foot) side by side, and the pointer. check_mirror adds what that compositor shows."""

    @classmethod
    def setUpClass(cls):
        cls.xs = cls.compositor()
        cls.target = cls.pointer = None
        try:
            cls.arrange()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for part in (cls.pointer, cls.target, cls.xs):
            if part:
                part.close()

    def pointer_child(self):
        status, out = xclients.probe(self.xs, "pointer")
        assert status == 0, out
        return int(out.split()[3], 16)

    def test_space_over_native_window_refused_then_x_target_mirrored_exactly(self):
        xs = self.xs
        inside = centre(xs, self.target.id)
        with tempfile.TemporaryDirectory() as tmp:
            err = os.path.join(tmp, "stderr")
            self.pointer.move(*self.over_native)
            term = harness.Terminal([harness.PEEPHOLE], xs.env, stderr=err)
            self.addCleanup(term.close)
            term.wait_for(b"Select window and Hit Spacekey.")
            wait_in_file(err, START_LINE)

            # Never inside an X window yet: XWayland still has its starting position, where no
            # X11 application window lies.
            term.type(" ")
            wait_in_file(err, START_LINE + REFUSAL)
            # Over the X target the readout is live again.
            self.pointer.move(*inside)
            term.wait_for(xclients.readout(*inside))
            # Back over the native window: XWayland keeps the last position, over the target,
            # but knows that the pointer has left it.
            self.pointer.move(*self.over_native)
            harness.wait_until(lambda: self.pointer_child() == 0, 10,
                               "XWayland to see the pointer leave")
            term.type(" ")
            wait_in_file(err, START_LINE + REFUSAL + REFUSAL)
            self.assertEqual(xclients.mirror_windows(xs), [])
            self.assertIsNone(term.proc.poll())

            self.pointer.move(inside[0] + 1, inside[1])
            mirror = xclients.pick(xs, term, (inside[0] + 1, inside[1]))
            xclients.wait_for_mirror_content(xs, mirror)
            self.check_mirror(mirror)
            xclients.quit_with_q(term)
            with open(err, "rb") as f:
                self.assertEqual(f.read(), START_LINE + REFUSAL + REFUSAL)
        # Standard output is as on any X server.
        self.assertRegex(term.text(), rb"^wx:1920,wy:1080\r\nSelect window and Hit Spacekey\."
                         rb"\r\n\r\n(( |\d)\d{3}:( |\d)\d{3}\r)+\r\n\r\nq: quit\r\n\Z")


class OnMutter(OnWayland, unittest.TestCase):
    over_native = (300, 200)  # on the maximized foot, clear of the X target and of the mirror

    @classmethod
    def compositor(cls):
        return Mutter()

    @classmethod
    def arrange(cls):
        xs = cls.xs
        cls.target = PatternWindow(xs, "--at", "1100,100")
        target = int(cls.target.id, 16)
        harness.wait_until(lambda: xs.active_window() == target, 10, "the X target focused")
        # The Wayland window covers the screen. Its only sign on the X side: mutter takes the
        # focus from the X target to it, and no X client is active.
        xs.spawn(["foot", "--maximized", "cat"], env=without_display(xs.env))
        harness.wait_until(lambda: xs.active_window() == 0, 20, "foot mapped and focused")
        xs.run(["wmctrl", "-i", "-a", cls.target.id])
        harness.wait_until(lambda: xs.active_window() == target, 10, "the X target raised")
        cls.pointer = Pointer(xs, [SYSTEM_PYTHON, POINTER_HELPER])

    def check_mirror(self, mirror):
        # mutter's X frame has invisible borders for resizing; what the compositor shows is the
        # client with the visible extents around it.
        xs = self.xs
        self.assertIn("_NET_WM_STATE_ABOVE", xs.run(["xprop", "-id", mirror, "_NET_WM_STATE"]))
        self.assertIsNotNone(xclients.frame_extents(xs, mirror))
        self.assertEqual(xclients.outer_geometry(xs, mirror), (0, 400, 640, 360))


class OnSway(OnWayland, unittest.TestCase):

    @classmethod
    def compositor(cls):
        return Sway()

    @classmethod
    def arrange(cls):
        xs = cls.xs
        # Tiled side by side: the X target at the left, foot at the right. XWayland's starting
        # position, the middle of the screen, then lies on foot, not on the X target.
        cls.target = PatternWindow(xs)
        harness.wait_until(lambda: xs.view(window=cls.target.id), 10, "sway to show the target")
        xs.spawn(["foot", "cat"], env=without_display(xs.env))
        harness.wait_until(lambda: xs.view(app_id="foot"), 20, "sway to show foot")
        harness.wait_until(lambda: xs.view(window=cls.target.id)[0]["rect"]["width"] <= WIDTH // 2,
                           10, "sway to tile the target beside foot")
        cls.target_rect = xs.view(window=cls.target.id)[0]["rect"]
        rect = xs.view(app_id="foot")[0]["rect"]
        cls.over_native = (rect["x"] + rect["width"] // 2, rect["y"] + rect["height"] // 4)
        cls.pointer = Pointer(xs, [POINTER_MOVE, str(WIDTH), str(HEIGHT)])

    def check_mirror(self, mirror):
        xs = self.xs
        node, floating = xs.view(window=mirror)
        self.assertTrue(floating, "the mirror is tiled")
        # The rule puts the outer top-left, sway's title bar included, at (0, 400).
        self.assertEqual((node["rect"]["x"], node["rect"]["y"] - node["deco_rect"]["height"]),
                         (0, 400))
        # Floating, it leaves the tiled windows as they were.
        self.assertEqual(xs.view(window=self.target.id)[0]["rect"], self.target_rect)


class OnSwayWithoutRule(OnSway):
    """Without the user's rule sway chooses the place, but the mirror still floats."""

    @classmethod
    def compositor(cls):
        return Sway(rule=False)

    def check_mirror(self, mirror):
        xs = self.xs
        _, floating = xs.view(window=mirror)
        self.assertTrue(floating, "the mirror is tiled")
        self.assertEqual(xs.view(window=self.target.id)[0]["rect"], self.target_rect)


class OnSwayWithPortal(OnSway):
    """With sway's own ScreenCast portal running, which shares whole monitors only (as
    xdg-desktop-portal-wlr 0.7 does): no window chooser, so a space over a native window is
    refused as without a portal, after the program has asked the portal."""

    @classmethod
    def compositor(cls):
        return Sway(portal=True)

    @classmethod
    def arrange(cls):
        types = cls.xs.source_types()
        if types & SOURCE_WINDOW:
            raise unittest.SkipTest(f"sway's portal offers windows (source types {types}): "
                                    f"OnSwayWindowChooser tries its chooser")
        assert types == SOURCE_MONITOR, f"sway's portal offers source types {types}, not monitors"
        super().arrange()

    def check_mirror(self, mirror):
        super().check_mirror(mirror)
        # Each of the two refused spaces read the portal's answer first.
        harness.wait_until(lambda: self.xs.source_type_reads() >= 2, 5, "dbus-monitor's log")
        self.assertEqual(self.xs.source_type_reads(), 2)


class SwayChooser:
    """sway with xdg-desktop-portal-wlr 0.8 or later, which offers windows (ext-image-copy-capture)
    through its chooser; CHOOSER_TYPE is the chooser's kind. One session serves every case."""

    @classmethod
    def setUpClass(cls):
        cls.xs = Sway(chooser=cls.CHOOSER_TYPE)
        if not cls.xs.source_types() & SOURCE_WINDOW:
            cls.xs.close()
            raise unittest.SkipTest("sway's portal shares monitors only (xdg-desktop-portal-wlr "
                                    "before 0.8): OnSwayWithPortal tries that")

    @classmethod
    def tearDownClass(cls):
        cls.xs.close()

    def native(self, title, *args):
        window = NativeWindow(self.xs, "--title", title, *args)
        self.addCleanup(window.close)
        return window

    def start(self):
        """The program as sway's user, whom alone the portal serves (a copy that user can run),
        and a space with no X window under the pointer: the chooser."""
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        err = os.path.join(tmp.name, "stderr")
        exe = os.path.join(self.xs.tmp.name, "peephole")
        if not os.path.exists(exe):
            shutil.copy2(harness.PEEPHOLE, exe)
            os.chmod(exe, 0o755)
        term = harness.Terminal([*self.xs.as_user, exe], self.xs.env, stderr=err)
        self.addCleanup(term.close)
        term.wait_for(b"Select window and Hit Spacekey.")
        term.type(" ")
        return term, err

    def share(self, title):
        self.xs.want(title)
        term, err = self.start()
        mirrored(term, err)
        return term, err, xclients.find_mirror(self.xs)


class OnSwayWindowChooser(SwayChooser, unittest.TestCase):
    CHOOSER_TYPE = "dmenu"

    def test_window_mirrored_exact_and_live_then_black_once_closed(self):
        native = self.native(NATIVE_TITLE, "--size", "1000x700")
        term, err, mirror = self.share(NATIVE_TITLE)
        xclients.wait_for_mirror_content(self.xs, mirror)
        # The chooser was offered the window by its title.
        with open(os.path.join(self.xs.tmp.name, "home", "offered")) as f:
            self.assertIn(f"Window: {NATIVE_TITLE} (", f.read())
        for inverted in (True, False, True):
            native.invert()
            xclients.wait_for_mirror_content(self.xs, mirror,
                                             *(["--invert"] if inverted else []))
        native.close()
        xclients.wait_for_mirror_content(self.xs, mirror, "--solid", "000000")
        xclients.quit_with_q(term)
        stderr_is(err, START_LINE + CHOOSER, timeout=0)

    def test_idle_window_shown_within_2_s(self):
        # Drawn once, and a window opened after it keeps the focus: xdg-desktop-portal-wlr
        # sends its one frame within a millisecond of the link's start, and nothing more.
        self.native(IDLE_TITLE, "--size", "1000x700")
        self.native("focused", "--size", "300x200")
        time.sleep(1)
        term, err, mirror = self.share(IDLE_TITLE)
        xclients.wait_for_mirror_content(self.xs, mirror, timeout=2)
        xclients.quit_with_q(term)
        stderr_is(err, START_LINE + CHOOSER, timeout=0)

    def test_resized_window_ends_live_or_black_and_q_quits(self):
        # What xdg-desktop-portal-wlr does with a new size is its own; the program either shows
        # the window's frames again or turns black as for a stopped share, and goes on.
        native = self.native(NATIVE_TITLE, "--size", "1000x700")
        term, err, mirror = self.share(NATIVE_TITLE)
        xclients.wait_for_mirror_content(self.xs, mirror)
        self.xs.run(["swaymsg", f'[title="{NATIVE_TITLE}"] resize set 1200 800'])
        native.invert()

        def settled():
            for expected in (["--invert"], ["--solid", "000000"]):
                if xclients.probe(self.xs, "mirror", mirror, *expected)[0] == 0:
                    return expected
            return None

        shown = harness.wait_until(settled, 10, "the mirror live or black after the resize")
        if shown == ["--invert"]:
            native.invert()
            xclients.wait_for_mirror_content(self.xs, mirror)
        xclients.quit_with_q(term)


class OnSwayWithoutChooser(SwayChooser, unittest.TestCase):
    """chooser_type=none: xdg-desktop-portal-wlr shares the first monitor, even for a request of
    windows alone."""
    CHOOSER_TYPE = "none"

    def test_monitor_given_for_a_window_is_refused(self):
        term, err = self.start()
        stderr_is(err, START_LINE + CHOOSER + MONITOR_REFUSED)
        # Picking goes on, with no mirror of the screen.
        time.sleep(1)
        self.assertIsNone(term.proc.poll())
        self.assertEqual(xclients.mirror_windows(self.xs), [])


class OnPlainX(unittest.TestCase):
    def test_normal_run_writes_nothing_on_stderr(self):
        with harness.XServer(1280, 800) as xs, \
                PatternWindow(xs, "--at", "600,0") as target, \
                tempfile.TemporaryDirectory() as tmp:
            err = os.path.join(tmp, "stderr")
            inside = centre(xs, target.id)
            with xclients.start(xs, inside, stderr=err) as term:
                mirror = xclients.pick(xs, term, inside)
                xclients.wait_for_mirror_content(xs, mirror)
                xclients.quit_with_q(term)
            with open(err, "rb") as f:
                self.assertEqual(f.read(), b"")


if __name__ == "__main__":
    unittest.main()
