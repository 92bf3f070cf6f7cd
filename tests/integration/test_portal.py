"""Native Wayland windows on headless GNOME Shell, through the ScreenCast portal's chooser and a
PipeWire stream: a space outside X11 windows opens the chooser; the chosen native window of ours
(the coordinate pattern, with a shadow margin outside its window geometry) is mirrored from its
visible top-left, live, and black once it is closed. A cancelled chooser lets picking go on, and
without a portal the space is refused as before. The chooser is driven through the
accessibility bus, which depends neither on its layout nor on where its focus starts. One
session serves every case."""

import itertools
import os
import subprocess
import tempfile
import time
import unittest

import gnome
import harness
import xclients
from xclients import PatternWindow

START_LINE = (b"peephole: on XWayland, X11 windows are picked by pointing at them; elsewhere a "
              b"space opens the desktop's window chooser where the desktop has one\n")
CHOOSER = (b"peephole: no X11 window is under the pointer: choose the window to mirror in the "
           b"desktop's window chooser\n")
CANCELLED = b"peephole: the window chooser was cancelled; point at a window and press space\n"
REFUSAL = (b"peephole: no X11 window is under the pointer; native Wayland windows cannot be "
           b"mirrored: point at an X11 window and press space\n")
OVER_NATIVE = (300, 200)  # on the maximized native window, clear of the X target and the mirror
SHADOW = 24
NATIVE_TITLE = "native pattern"
SHADOWED_TITLE = "shadowed pattern"
IDLE_TITLE = "idle pattern"
# The fixture's sizes for the idle shares, with the part of the region inside each window: at
# 700 x 520 it draws so fast that KWin's first frame comes 2 to 3 ms after the link starts.
IDLE_SIZES = (("700x520", "600,360"), ("1000x700", ""), ("500x400", "400,250"))


def stderr_is(path, expected, timeout=10.0):
    def done():
        with open(path, "rb") as f:
            return f.read() == expected
    try:
        harness.wait_until(done, timeout, f"standard error to be {expected!r}")
    except AssertionError as e:
        with open(path, "rb") as f:
            raise AssertionError(f"{e}; it is {f.read()!r}") from None


def mirrored(term, err):
    """Waits for the mirror's line once a window is shared; what the program said on standard
    error, where it did not come."""
    try:
        term.wait_for(b"q: quit", 20)
    except AssertionError as e:
        with open(err, "rb") as f:
            raise AssertionError(f"{e}; standard error: {f.read()!r}") from None


class OnGnome(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.session = gnome.Gnome()
        cls.native = cls.target = None
        try:
            cls.native = cls.session.native_window("--maximized", "--shadow", str(SHADOW),
                                                   "--title", NATIVE_TITLE)
            cls.target = PatternWindow(cls.session, "--at", "1100,100")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for part in (cls.target, cls.native, cls.session):
            if part:
                part.close()

    def start(self, env=None, session=None):
        """The program as the session's user (of the class's session unless another is given),
        whom alone the portal serves; standard error goes to a file, returned with the
        terminal."""
        session = session or self.session
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        err = os.path.join(tmp.name, "stderr")
        session.input.move(*OVER_NATIVE)
        term = harness.Terminal(session.as_user([session.reachable(harness.PEEPHOLE)]),
                                dict(session.env, **(env or {})), stderr=err)
        self.addCleanup(term.close)
        term.wait_for(b"Select window and Hit Spacekey.")
        stderr_is(err, START_LINE)
        return term, err

    def test_chosen_native_window_mirrored_live_then_black_once_closed(self):
        term, err = self.start()
        term.type(" ")
        stderr_is(err, START_LINE + CHOOSER)
        # While the chooser is open a space does nothing.
        term.type(" ")
        self.session.chooser("share", NATIVE_TITLE)
        mirrored(term, err)
        mirror = xclients.find_mirror(self.session)
        # From the window's visible top-left, past the shadow's margin.
        xclients.wait_for_mirror_content(self.session, mirror)
        self.native.invert()
        xclients.wait_for_mirror_content(self.session, mirror, "--invert")
        self.native.close()
        xclients.wait_for_mirror_content(self.session, mirror, "--solid", "000000")
        xclients.quit_with_q(term)
        stderr_is(err, START_LINE + CHOOSER, timeout=0)

    def test_shadowed_window_resized_maximized_unmaximized_stays_live_and_exact(self):
        # libadwaita's shadow: wider than 64 pixels and widest at the bottom, drawn only while
        # the window floats, as GTK draws it.
        with self.session.native_window("--csd", "--shadow", "61,55,61,67", "--title",
                                        SHADOWED_TITLE) as window:
            term, err = self.start()
            term.type(" ")
            stderr_is(err, START_LINE + CHOOSER)
            self.session.chooser("share", SHADOWED_TITLE)
            mirrored(term, err)
            mirror = xclients.find_mirror(self.session)
            xclients.wait_for_mirror_content(self.session, mirror)
            inverted = ()
            # Each from the visible top-left at the new size, and still live: then inverted.
            for command, answer, area in (
                    ("resize 1000x700", "resized 1000x700", ()),
                    ("maximize", "maximized", ()),
                    ("unmaximize", "unmaximized 1000x700", ()),
                    # Smaller than the region: the rest of the mirror is the mirror's grey.
                    ("resize 600x400", "resized 600x400", ("--area", "500,250"))):
                with self.subTest(command):
                    self.assertTrue(window.command(command).startswith(answer))
                    xclients.wait_for_mirror_content(self.session, mirror, *inverted, *area)
                    window.invert()
                    inverted = () if inverted else ("--invert",)
                    xclients.wait_for_mirror_content(self.session, mirror, *inverted, *area)
            xclients.quit_with_q(term)
        stderr_is(err, START_LINE + CHOOSER, timeout=0)

    def test_idle_window_shown_at_once_in_each_share_of_a_fresh_session(self):
        # A session of its own: its first share, and the ones after it. The shared window is
        # drawn once; the one opened after it keeps the focus, so that the shared one commits
        # nothing more and the only frame GNOME sends of it is the first of each link.
        session = gnome.Gnome()
        self.addCleanup(session.close)
        for args in (("--title", IDLE_TITLE), ("--title", "focused", "--size", "300x200")):
            self.addCleanup(session.native_window(*args).close)
        for share in range(3):
            with self.subTest(share=share):
                term, err = self.start(session=session)
                with term:
                    term.type(" ")
                    stderr_is(err, START_LINE + CHOOSER)
                    # As on a busy machine, the program runs by fits from the share until its
                    # link is up: the first frame comes before the stream handles its start.
                    with harness.Stutter(term.proc):
                        session.chooser("share", IDLE_TITLE)
                        mirrored(term, err)
                        time.sleep(0.5)
                    xclients.wait_for_mirror_content(session, xclients.find_mirror(session),
                                                     timeout=2)
                    xclients.quit_with_q(term)
                    stderr_is(err, START_LINE + CHOOSER, timeout=0)

    def test_idle_windows_shown_within_2_s_without_the_stutter(self):
        # The fixture at each of IDLE_SIZES, still for a second before it is shared, with a
        # window opened after it that keeps the focus. Where libpipewire links synchronously
        # (1.2 on), also with the stream's thread held up 100 ms as each link starts: the frame
        # that comes meanwhile waits in the link's one slot.
        from test_stream_faults import pipewire_version
        session = gnome.Gnome()
        self.addCleanup(session.close)
        holds = ("", "100") if pipewire_version() >= (1, 2) else ("",)
        for (size, area), hold in itertools.product(IDLE_SIZES, holds):
            with self.subTest(size=size, hold=hold):
                title = f"idle {size}"
                with session.native_window("--title", title, "--size", size), \
                        session.native_window("--title", "focused", "--size", "300x200"):
                    time.sleep(1)
                    term, err = self.start(env={"PEEPHOLE_TEST_HOLD_MS": hold} if hold else {},
                                           session=session)
                    with term:
                        term.type(" ")
                        stderr_is(err, START_LINE + CHOOSER)
                        session.chooser("share", title)
                        mirrored(term, err)
                        xclients.wait_for_mirror_content(
                            session, xclients.find_mirror(session),
                            *(("--area", area) if area else ()), timeout=2)
                        xclients.quit_with_q(term)
                        stderr_is(err, START_LINE + CHOOSER, timeout=0)

    def test_cancelled_chooser_then_x_window_picked(self):
        term, err = self.start()
        term.type(" ")
        stderr_is(err, START_LINE + CHOOSER)
        self.session.chooser("cancel")
        stderr_is(err, START_LINE + CHOOSER + CANCELLED)
        self.pick_x_target_and_quit(term)
        stderr_is(err, START_LINE + CHOOSER + CANCELLED, timeout=0)

    def test_without_a_portal_the_space_is_refused(self):
        # A session bus of its own with nothing on it, and nothing to start.
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        os.chmod(tmp.name, 0o755)  # for the session's user
        bus, address = harness.bare_session_bus(tmp.name, self.session.user_env,
                                                self.session.as_user([]))
        self.addCleanup(harness.end_process, bus)
        term, err = self.start({"DBUS_SESSION_BUS_ADDRESS": address})
        term.type(" ")
        stderr_is(err, START_LINE + REFUSAL)
        self.assertEqual(xclients.mirror_windows(self.session), [])
        self.pick_x_target_and_quit(term)
        stderr_is(err, START_LINE + REFUSAL, timeout=0)

    def pick_x_target_and_quit(self, term):
        """Picking goes on: a space over the X target mirrors it."""
        xclients.pick_x_target_and_quit(self.session, term, self.target.id)

if __name__ == "__main__":
    unittest.main()
