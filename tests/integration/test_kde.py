"""Native Wayland windows on headless KDE Plasma (kwin_wayland with its XWayland), through KDE's
ScreenCast portal, its window chooser and a PipeWire stream: the chosen native window of ours
(the coordinate pattern) is mirrored from its top-left, live, through resizes, maximizing and
unmaximizing, and black once it is closed; nothing of the choice is kept. A cancelled chooser
lets picking go on. Where KWin streams no window (KWin 6 without OpenGL compositing), choosing one
ends the chooser with its failure line, and picking goes on. One session serves every case."""

import json
import os
import subprocess
import time
import unittest

import harness
import kde
import xclients
from test_gnome_apps import EDITOR_SETTINGS, document, shows_text
from test_portal import CANCELLED, CHOOSER, IDLE_SIZES, START_LINE, stderr_is
from xclients import PatternWindow

NATIVE_TITLE = "native pattern"
IDLE_TITLE = "idle pattern"
# What the portal passes on when KWin refuses to stream: the request ends with an error.
CHOOSER_ENDED = (b"peephole: the desktop's window chooser failed (the chooser ended); point at a "
                 b"window and press space to try again\n")
# KWin's own words for it, which the portal logs: KWin 6.3's, and 6.7's.
KWIN_REFUSALS = (b"OpenGL compositing is required for screencasting",
                 b'error creating screencast "Unsupported compositing type"')
# Clear of every window: KWin centres the native window and the chooser, the X target is at the
# right and the mirror at (0, 400).
OFF_WINDOWS = (300, 200)


class OnKde(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.session = kde.Kde()
        try:
            cls.target = PatternWindow(cls.session, "--at", "1100,100")
        except BaseException:
            cls.session.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.target.close()
        cls.session.close()

    def streaming(self):
        """Whether KWin streams windows here, by how it says it composites. KWin 6 refuses to
        stream without OpenGL compositing, and with no GPU (these machines, as many servers) it
        composites with QPainter: no window can be shared at all, whatever the program does.
        KWin 5 composites with OpenGL through Mesa's software renderer there, and streams."""
        return self.session.compositing().startswith("gl")

    def needs_stream(self):
        if not self.streaming():
            self.skipTest(f"KWin composites with {self.session.compositing()}, not OpenGL, and "
                          f"so streams no window; test_window_chosen_where_kwin_streams_none "
                          f"tries what Peephole says then")

    def start(self, session=None):
        """The program as the session's user (of the class's session unless another is given),
        whom alone the portal serves; standard error goes to a file, returned with the
        terminal."""
        session = session or self.session
        err = session.log(f"stderr-{self.id().rsplit('.', 1)[1]}")
        session.input.move(*OFF_WINDOWS)
        term = harness.Terminal(session.as_user([session.reachable(harness.PEEPHOLE)]),
                                session.env, stderr=err)
        self.addCleanup(term.close)
        term.wait_for(b"Select window and Hit Spacekey.")
        stderr_is(err, START_LINE)
        term.type(" ")
        stderr_is(err, START_LINE + CHOOSER)
        return term, err

    def share(self):
        """A new native window shared through the chooser: (the window, the terminal, the file
        of standard error, the mirror), the mirror exact from the window's top-left."""
        native = self.session.native_window("--title", NATIVE_TITLE)
        self.addCleanup(native.close)
        term, err = self.start()
        self.session.choose(NATIVE_TITLE)
        term.wait_for(b"q: quit", 20)
        mirror = xclients.find_mirror(self.session)
        xclients.wait_for_mirror_content(self.session, mirror)
        return native, term, err, mirror

    def test_chosen_native_window_mirrored_live_then_black_once_closed(self):
        self.needs_stream()
        native, term, err, mirror = self.share()
        native.invert()
        xclients.wait_for_mirror_content(self.session, mirror, "--invert")
        native.close()
        xclients.wait_for_mirror_content(self.session, mirror, "--solid", "000000")
        xclients.quit_with_q(term)
        stderr_is(err, START_LINE + CHOOSER, timeout=0)
        # KDE's chooser may show "Allow restoring on future sessions" ticked; the program asks
        # for no persistence, and the portal keeps nothing.
        self.assertEqual(self.stored_screencasts(), [])

    def test_native_window_resized_maximized_and_unmaximized_stays_live(self):
        self.needs_stream()
        native, term, err, mirror = self.share()
        # Each step changes the size and then inverts the window, so that a mirror that stopped
        # at the step's new format still shows the content from before it. At 600 x 400 the
        # region's part inside the window is its top-left 500 x 250.
        # KWin sends no frame while the program's stream links anew after the format change,
        # and none when the link is up again: a change drawn in those few milliseconds shows
        # only with the next one. A step may so need a second change, which must not be one
        # that the mirror shows already: the window is inverted twice more.
        inverted = False
        for step, answer, area in (("resize 1000x700", "resized 1000x700", None),
                                   ("resize 600x400", "resized 600x400", "500,250"),
                                   ("maximize", "maximized 1920x1080", None),
                                   ("unmaximize", "unmaximized 600x400", "500,250")):
            self.assertEqual(native.command(step), answer)
            inverted = not inverted
            expected = [*(["--invert"] if inverted else []), *(["--area", area] if area else [])]
            native.invert()
            try:
                xclients.wait_for_mirror_content(self.session, mirror, *expected, timeout=3)
            except AssertionError:
                native.invert()
                native.invert()
                try:
                    xclients.wait_for_mirror_content(self.session, mirror, *expected)
                except AssertionError as e:
                    raise AssertionError(f"after {step}: {e}") from None
        xclients.quit_with_q(term)
        stderr_is(err, START_LINE + CHOOSER, timeout=0)

    def test_idle_window_shown_at_once_in_each_share_of_a_fresh_session(self):
        # A session of its own: its first share, and the ones after it. The shared window is
        # drawn once; the one opened after it keeps the focus, so that the shared one commits
        # nothing more and the only frame KWin sends of it is the first of each link.
        self.needs_stream()
        session = kde.Kde()
        self.addCleanup(session.close)
        for args in (("--title", IDLE_TITLE), ("--title", "focused", "--size", "300x200")):
            self.addCleanup(session.native_window(*args).close)
        for share in range(3):
            with self.subTest(share=share):
                term, err = self.start(session)
                with term:
                    # As on a busy machine, the program runs by fits from the share until its
                    # link is up: KWin's first frame comes before the stream handles its start.
                    with harness.Stutter(term.proc):
                        session.choose(IDLE_TITLE)
                        term.wait_for(b"q: quit", 20)
                        time.sleep(0.5)
                    xclients.wait_for_mirror_content(session, xclients.find_mirror(session),
                                                     timeout=2)
                    xclients.quit_with_q(term)
                    stderr_is(err, START_LINE + CHOOSER, timeout=0)

    def test_idle_windows_shown_within_2_s_of_each_share(self):
        # Without the stutter, as a user shares a window that has stayed still for some
        # seconds: KWin sends one frame as each link starts, and nothing more. GNOME Text Editor
        # shared again and again in one session, then the fixture at each of IDLE_SIZES, with a
        # window opened after it that keeps the focus.
        self.needs_stream()
        session = kde.Kde()
        self.addCleanup(session.close)
        for schema, key, value in EDITOR_SETTINGS:
            subprocess.run(session.as_user(["gsettings", "set", schema, key, value]),
                           env=session.user_env, cwd=session.home, check=True, timeout=20,
                           stdin=subprocess.DEVNULL, capture_output=True)
        path = os.path.join(session.home, "peephole.txt")
        with open(path, "w") as f:
            f.write(document())
        os.chown(path, session.uid, session.gid)
        app_env = {k: v for k, v in session.env.items() if k != "DISPLAY"}
        session.start_user("editor", ["gnome-text-editor", "--standalone", path], app_env)
        harness.wait_until(lambda: any(w["caption"].startswith("peephole.txt")
                                       for w in session.windows()), 60, "the editor's window")

        for share in range(4):
            with self.subTest(editor_share=share):
                time.sleep(3)
                term, err = self.start(session)
                with term:
                    title = next(t for t in json.loads(session.chooser("rows"))["rows"]
                                 if t.startswith("peephole.txt"))
                    session.choose(title)
                    term.wait_for(b"q: quit", 20)
                    mirror = xclients.find_mirror(session)
                    harness.wait_until(lambda: shows_text(session, mirror), 2,
                                       "the editor's text", interval=0.05)
                    xclients.quit_with_q(term)
                    stderr_is(err, START_LINE + CHOOSER, timeout=0)
        for size, area in IDLE_SIZES:
            with self.subTest(size=size):
                title = f"idle {size}"
                with session.native_window("--title", title, "--size", size), \
                        session.native_window("--title", f"focused {size}", "--size", "300x200"):
                    time.sleep(1)
                    term, err = self.start(session)
                    with term:
                        session.choose(title)
                        term.wait_for(b"q: quit", 20)
                        xclients.wait_for_mirror_content(
                            session, xclients.find_mirror(session),
                            *(("--area", area) if area else ()), timeout=2)
                        xclients.quit_with_q(term)
                        stderr_is(err, START_LINE + CHOOSER, timeout=0)

    def test_cancelled_chooser_then_x_window_picked(self):
        term, err = self.start()
        self.session.cancel()
        stderr_is(err, START_LINE + CHOOSER + CANCELLED)
        # Picking goes on: a space over the X target mirrors it.
        xclients.pick_x_target_and_quit(self.session, term, self.target.id, self.check_mirror)
        stderr_is(err, START_LINE + CHOOSER + CANCELLED, timeout=0)

    def test_window_chosen_where_kwin_streams_none_fails_then_x_window_picked(self):
        # The share itself cannot run here (see streaming): what the user sees instead.
        if self.streaming():
            self.skipTest("KWin composites with OpenGL and streams: the share cases run")
        native = self.session.native_window("--title", NATIVE_TITLE)
        self.addCleanup(native.close)
        term, err = self.start()
        self.session.choose(NATIVE_TITLE)
        stderr_is(err, START_LINE + CHOOSER + CHOOSER_ENDED)
        # It is KWin's refusal, not some other fault of the portal's: in the output of the
        # portal's backend, which the session bus starts.
        with open(self.session.log("bus"), "rb") as f:
            log = f.read()
        self.assertTrue(any(refusal in log for refusal in KWIN_REFUSALS), log[-2000:])
        xclients.pick_x_target_and_quit(self.session, term, self.target.id)
        stderr_is(err, START_LINE + CHOOSER + CHOOSER_ENDED, timeout=0)

    def check_mirror(self, mirror):
        # KWin manages XWayland's windows as an X11 window manager does: the mirror's frame at
        # (0, 400), 640 x 360, above the other windows.
        session = self.session
        self.assertIn("_NET_WM_STATE_ABOVE", session.run(["xprop", "-id", mirror,
                                                          "_NET_WM_STATE"]))
        self.assertEqual(xclients.outer_geometry(session, mirror), (0, 400, 640, 360))

    def stored_screencasts(self):
        """The entries of the portal's permission store for screen casts, where a choice to
        restore would be kept."""
        out = subprocess.run(
            ["dbus-send", "--session", "--print-reply",
             "--dest=org.freedesktop.impl.portal.PermissionStore",
             "/org/freedesktop/impl/portal/PermissionStore",
             "org.freedesktop.impl.portal.PermissionStore.List", "string:screencast"],
            env=self.session.env, capture_output=True, text=True, timeout=20, check=True,
            stdin=subprocess.DEVNULL).stdout
        return [line.split('"')[1] for line in out.splitlines()[1:] if '"' in line]


if __name__ == "__main__":
    unittest.main()
