"""Real applications on headless GNOME Shell, shared through the portal's chooser: the mirror is
the shell's own picture of the window (org.gnome.Shell.Screenshot) from the window's visible
top-left + (100, 150), past whatever shadow the application draws around it, floating,
maximized and floating again.

- GNOME Text Editor, a libadwaita application: a shadow of 61/55/61/67 px (left, top, right,
  bottom) while it floats, none while maximized; at scale 2 its pixels and its shadow are twice
  as many, and the region is in those pixels.
- Firefox, native on Wayland: a shadow of 26/23/26/29 px. While it is unmaximized it draws
  frames in transition at the floating size: without a shadow, or shrunk by the shell's
  animation, before the settled one.

Each shows a document of our own without a blinking cursor, so that its pixels stay still. The
shell places and maximizes the window and tells its visible frame and its buffer (through Eval,
which the session turns on before any window is there), one session for each application."""

import json
import os
import random
import subprocess
import time
import unittest

import gnome
import harness
import xclients

REGION = (100, 150)
# Both in the shell's layout at scale 1, and divided by the screen's pixels per unit of its
# layout where it lays out logical units (GNOME 48's scale-monitor-framebuffer, on in Debian 13).
# Over the bare desktop, below the mirror and clear of the window; at scale 2 in a layout of
# pixels (GNOME 43) the shell takes the moves twice as far, to the bottom-left corner, which is
# bare desktop too.
POINTER = (300, 900)
FLOATING = (800, 120, 960, 640)  # the window's frame: the region and its offset fit inside
BLINK_OFF = ("org.gnome.desktop.interface", "cursor-blink", "false")
EDITOR_SETTINGS = (
    BLINK_OFF,
    ("org.gnome.desktop.interface", "overlay-scrolling", "false"),
    ("org.gnome.TextEditor", "restore-session", "false"),
    ("org.gnome.TextEditor", "spellcheck", "false"),
    ("org.gnome.TextEditor", "wrap-text", "false"),
    ("org.gnome.TextEditor", "show-line-numbers", "true"),
    ("org.gnome.TextEditor", "highlight-current-line", "false"),
)
# A first start that shows no welcome, asks nothing and reaches no network.
FIREFOX_PREFS = {
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.aboutwelcome.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "app.normandy.enabled": False,
    "network.proxy.type": 1,
    "network.proxy.http": "127.0.0.1",
    "network.proxy.http_port": 9,
    "network.proxy.share_proxy_settings": True,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
}


def document():
    """Lines of words that never repeat in step, so that any other offset shows other pixels."""
    rng = random.Random(21)
    words = ["peephole", "mirror", "region", "shadow", "frame", "stream", "visible", "pixel",
             "window", "crop", "gnome", "editor", "buffer", "offset"]
    return "".join(" ".join(rng.choice(words) for _ in range(rng.randint(6, 14))) + "\n"
                   for _ in range(80))


# The mirror as the X server holds it, in its own pixels, whatever the shell makes of them.
MIRROR_PIXELS = ("import sys; from Xlib import X, display; w = display.Display()"
                 ".create_resource_object('window', int(sys.argv[1], 0)); g = w.get_geometry(); "
                 "sys.stdout.buffer.write(b'%d %d\\n' % (g.width, g.height) + w.get_image("
                 "0, 0, g.width, g.height, X.ZPixmap, 0xffffffff).data)")


def mirror_rows(session, mirror):
    """The mirror's RGBA rows, opaque."""
    res = subprocess.run([gnome.SYSTEM_PYTHON, "-c", MIRROR_PIXELS, mirror], env=session.env,
                         capture_output=True, timeout=20, check=True, stdin=subprocess.DEVNULL)
    size, _, bgrx = res.stdout.partition(b"\n")
    width, height = map(int, size.split())
    rgba = bytearray(bgrx)
    rgba[0::4], rgba[2::4], rgba[3::4] = bgrx[2::4], bgrx[0::4], b"\xff" * (width * height)
    return rows(width, bytes(rgba), 0, 0, width, height)


def shows_text(session, mirror):
    """Whether the mirror shows lines of text: black, or the grey, is one row again and again."""
    return len(set(mirror_rows(session, mirror))) > 1


def rows(width, pixels, x, y, w, h):
    """The RGBA rows of (x, y, w, h) in a picture WIDTH pixels wide."""
    return [pixels[((y + i) * width + x) * 4:((y + i) * width + x + w) * 4] for i in range(h)]


def located(mirror, width, height, pixels):
    """Where in the picture the mirror's pixels lie, as (x, y), or None."""
    needle = mirror[len(mirror) // 2]
    for y in range(height):
        row = pixels[y * width * 4:(y + 1) * width * 4]
        at = row.find(needle)
        while at >= 0:
            x, top = at // 4, y - len(mirror) // 2
            if at % 4 == 0 and top >= 0 and top + len(mirror) <= height and \
                    rows(width, pixels, x, top, len(needle) // 4, len(mirror)) == mirror:
                return x, top
            at = row.find(needle, at + 1)
    return None


class SharedApplication:
    """One application in a session of its own, at the monitor's SCALE; start_app(session)
    starts it and returns the start of its window's title."""
    SCALE = 1

    @classmethod
    def setUpClass(cls):
        cls.session = gnome.Gnome()
        try:
            # Eval's keys go to the shell while no window is there to take them.
            cls.session.shell_eval("true")
            if cls.SCALE != 1:
                cls.session.set_scale(cls.SCALE)
            # The window's own pixels (the stream's, the shell's picture's) per unit of the
            # shell's layout, in which frames, buffers and pointer moves count: 1 in a layout
            # of pixels, the scale in a logical one.
            cls.units = gnome.WIDTH // cls.session.shell_eval(
                "global.display.get_monitor_geometry(0).width")
            cls.floating = [v // cls.units for v in FLOATING]
            cls.pointer = [v // cls.units for v in POINTER]
            prefix = cls.start_app(cls.session)
            # Placed and shown once the shell has given it the focus.
            cls.title = harness.wait_until(
                lambda: (w := cls.session.shell_window(prefix)) and w["focus"] and w, 60,
                "the application's window")["title"]
        except BaseException:
            cls.session.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    @staticmethod
    def own_file(session, name, text):
        path = os.path.join(session.home, name)
        with open(path, "w") as f:
            f.write(text)
        os.chown(path, session.uid, session.gid)
        return path

    def window(self, action=None):
        return self.session.shell_window(self.title, action)

    def place(self, frame):
        self.window(f"w.move_resize_frame(true, {', '.join(map(str, frame))})")
        harness.wait_until(lambda: self.window()["frame"] == list(frame), 10,
                           f"the window's frame to be {frame}")

    def assert_mirror_shows_region(self, mirror, what, state, redraw=False):
        """Waits until the window is WHAT, STATE (a test of its shell_window), and the mirror's
        pixels are the shell's picture of it from its visible top-left + REGION, pixel for
        pixel: both are the window's own pixels, unscaled. REDRAW: while they differ, the
        window is made to draw anew, each second (the cursor moved down and back up)."""
        last = [None]
        drawn = [time.monotonic()]

        def shows():
            window = self.window()
            if not state(window):
                return False
            if not window["focus"]:  # the shell's window picture is of the focused one
                self.window("w.activate(global.get_current_time())")
                return False
            width, height, pixels = self.session.window_picture()
            u = self.units
            fx, fy, fw, fh = window["frame"]
            bx, by, bw, bh = window["buffer"]
            if (width, height) != (bw * u, bh * u):
                return False  # the window changed between the two
            shown = mirror_rows(self.session, mirror)
            mw, mh = len(shown[0]) // 4, len(shown)
            self.assertTrue(fw * u >= REGION[0] + mw and fh * u >= REGION[1] + mh,
                            f"the region does not fit into the frame {window['frame']}")
            wanted = rows(width, pixels, (fx - bx) * u + REGION[0], (fy - by) * u + REGION[1],
                          mw, mh)
            differ = sum(a != b for a, b in zip(shown, wanted))
            last[0] = window, located(shown, width, height, pixels), differ
            if not differ:
                return True
            if redraw and time.monotonic() - drawn[0] > 1:
                for key in ("0xff54", "0xff52"):  # Down, Up
                    self.session.input.key(key)
                drawn[0] = time.monotonic()
            return False

        try:
            harness.wait_until(shows, 15, f"the mirror to show the region, {what}",
                               interval=0.1)
        except AssertionError as e:
            window, at, differ = last[0] or ({}, None, None)
            u = self.units
            where = "nowhere in it" if at is None else \
                f"from {at[0] - (window['frame'][0] - window['buffer'][0]) * u}, " \
                f"{at[1] - (window['frame'][1] - window['buffer'][1]) * u} of its visible " \
                f"top-left, in its pixels"
            raise AssertionError(f"{e}: the window is {window}, the mirror shows it {where} "
                                 f"({differ} of its rows differ)") from None

    def test_mirrored_from_its_visible_top_left_floating_maximized_and_floating_again(self):
        def floating(w):
            return w["frame"] == self.floating and w["buffer"] != w["frame"]

        self.place(self.floating)
        self.session.input.move(*self.pointer)
        term = harness.Terminal(self.session.as_user([self.session.reachable(harness.PEEPHOLE)]),
                                self.session.env)
        self.addCleanup(term.close)
        term.wait_for(b"Select window and Hit Spacekey.")
        term.type(" ")
        self.session.chooser("share", self.title)
        term.wait_for(b"q: quit", 20)
        mirror = xclients.find_mirror(self.session)
        self.assert_mirror_shows_region(mirror, "first shared", floating)
        # At scale 2, GNOME 48 at times sends no frame for the editor's last commit as it is
        # maximized or floats again (in a logical layout and in one of pixels alike; 43 does):
        # 8 rows of the region (361 pixels) stay as in the frame before, until the window draws
        # again. The stream's, not the program's: the program of before the stream's thread
        # shows it as often, and the next frame is exact.
        redraw = self.SCALE > 1 and self.session.version >= 48
        # Maximized it draws no shadow; floating again, the shadow is back.
        self.window(gnome.MAXIMIZE)
        self.assert_mirror_shows_region(mirror, "maximized",
                                        lambda w: w["maximized"] and w["frame"] == w["buffer"],
                                        redraw=redraw)
        self.window(gnome.UNMAXIMIZE)
        self.assert_mirror_shows_region(mirror, "floating again", floating, redraw=redraw)
        xclients.quit_with_q(term)


class TextEditor(SharedApplication, unittest.TestCase):

    @classmethod
    def start_app(cls, session):
        path = cls.own_file(session, "peephole.txt", document())
        session.start_app("gnome-text-editor", ["gnome-text-editor", "--standalone", path],
                          EDITOR_SETTINGS)
        return "peephole.txt"


    def test_still_window_shown_within_2_s_of_each_share(self):
        # Shared again and again with nothing changed, each after some seconds still, without
        # the stutter: GNOME sends one frame of it as each link starts.
        self.place(self.floating)
        self.session.input.move(*self.pointer)
        for share in range(4):
            with self.subTest(share=share):
                time.sleep(3)
                term = harness.Terminal(
                    self.session.as_user([self.session.reachable(harness.PEEPHOLE)]),
                    self.session.env)
                with term:
                    term.wait_for(b"Select window and Hit Spacekey.")
                    term.type(" ")
                    self.session.chooser("share", self.title)
                    term.wait_for(b"q: quit", 20)
                    mirror = xclients.find_mirror(self.session)
                    harness.wait_until(lambda: shows_text(self.session, mirror), 2,
                                       "the editor's text", interval=0.05)
                    xclients.quit_with_q(term)


class TextEditorAtScale2(TextEditor):
    """At scale 2 the editor draws twice the pixels and a shadow of 122/110/122/134; the region
    is in those pixels, as the window's own are copied one to one: (50, 75) of its visible
    top-left in the screen's logical units."""
    SCALE = 2


class Firefox(SharedApplication, unittest.TestCase):

    @classmethod
    def start_app(cls, session):
        page = cls.own_file(session, "page.html", "<title>peephole page</title><pre>" +
                            document() + "</pre>")
        profile = os.path.join(session.home, "firefox")
        os.mkdir(profile)
        os.chown(profile, session.uid, session.gid)
        cls.own_file(session, "firefox/user.js", "".join(
            f"user_pref({json.dumps(k)}, {json.dumps(v)});\n" for k, v in FIREFOX_PREFS.items()))
        session.start_app("firefox", ["firefox-esr", "--no-remote", "--new-instance",
                                      "--profile", profile, f"file://{page}"],
                          (BLINK_OFF,), {"MOZ_ENABLE_WAYLAND": "1"})
        return "peephole page"


if __name__ == "__main__":
    unittest.main()
