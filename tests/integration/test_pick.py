"""Picking on a real X server with openbox: the size line, the live readout, and the window that
the space bar picks, seen through what the mirror then shows."""

import os
import signal
import subprocess
import tempfile
import unittest

import harness
import xclients
from xclients import PatternWindow, readout

XTERM_BACKGROUND = "123456"


class WithoutDisplay(unittest.TestCase):
    def test_no_display_is_a_clear_error_with_status_1(self):
        free = next(n for n in range(4000, 5000) if not os.path.exists(f"/tmp/.X11-unix/X{n}"))
        unset = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        on_wayland = (b"peephole: DISPLAY is not set; on Wayland, Peephole needs XWayland "
                      b"(an X11 display)\r\n")
        cases = [
            (unset, b"peephole: DISPLAY is not set; Peephole needs an X11 display\r\n"),
            (dict(unset, DISPLAY=""),
             b"peephole: DISPLAY is not set; Peephole needs an X11 display\r\n"),
            (dict(unset, WAYLAND_DISPLAY="wayland-0"), on_wayland),
            (dict(unset, WAYLAND_DISPLAY="wayland-0", DISPLAY=""), on_wayland),
            (dict(unset, WAYLAND_DISPLAY=""),
             b"peephole: DISPLAY is not set; Peephole needs an X11 display\r\n"),
            (dict(os.environ, DISPLAY=f":{free}"),
             f'peephole: cannot open X display ":{free}"\r\n'.encode()),
        ]
        for env, message in cases:
            with self.subTest(message=message), harness.Terminal([harness.PEEPHOLE], env) as term:
                self.assertEqual(term.wait(10), 1)
                term.wait_for(message)
                self.assertEqual(term.text(), message)
                self.assertEqual(term.attrs(), term.initial_attrs)


class Picking(unittest.TestCase):
    """One server with a second X screen, so that the pointer can leave ours."""

    @classmethod
    def setUpClass(cls):
        cls.xs = harness.XServer(1280, 800, extra_args=("-screen", "1", "640x480x24"))

    @classmethod
    def tearDownClass(cls):
        cls.xs.close()

    def move(self, x, y, screen=0):
        self.xs.run(["xdotool", "mousemove", "--screen", str(screen), str(x), str(y)])

    def test_size_line_then_prompt_then_readout_following_the_pointer(self):
        xs = self.xs
        # The program reads no settings: none of these changes anything.
        env = {"LANG": "de_DE.UTF-8", "COLUMNS": "3", "PEEPHOLE": "1"}
        with xclients.start(xs, (0, 0), [], env) as term:
            term.wait_for(readout(0, 0))
            self.assertTrue(term.text().startswith(
                b"wx:1280,wy:800\r\nSelect window and Hit Spacekey.\r\n\r\n   0:   0\r"))
            for x, y in [(5, 40), (640, 400), (1279, 799)]:
                self.move(x, y)
                term.wait_for(readout(x, y))

            # On the other X screen the position cannot be read: the readout repeats the last.
            self.move(50, 60, screen=1)
            self.assertIn("screen:1", xs.run(["xdotool", "getmouselocation"]))
            mark = term.text().rindex(b"\r") + 1
            harness.wait_until(lambda: term.text()[mark:].count(b"\r") >= 50, 10,
                               "50 readouts with the pointer on screen 1")
            shown = set(term.text()[mark:].split(b"\r")[:50])
            self.assertEqual(shown, {readout(1279, 799)[:-1]})
            self.move(300, 200)
            term.wait_for(readout(300, 200))

    def test_space_picks_the_client_window_under_the_pointer(self):
        xs = self.xs
        with PatternWindow(xs, "--at", "100,50", "--title", "target") as target:
            (fx, fy, fw, fh), (cx, cy, cw, ch) = xclients.frame(xs, target.id)
            title_bar = (fx + fw // 2, (fy + cy) // 2)
            self.assertLess(title_bar[1], cy, "the frame has no title bar above the client")
            for where, pointer in [("client area", (cx + cw // 2, cy + ch // 2)),
                                   ("title bar", title_bar)]:
                with self.subTest(where=where), xclients.start(xs, pointer) as term:
                    mirror = xclients.pick(xs, term, pointer)
                    xclients.wait_for_mirror_content(xs, mirror)
                    xclients.quit_with_q(term)

    def test_space_from_the_x_server_picks_while_another_window_has_the_focus(self):
        # Under focus-follows-mouse the target has the keyboard while the pointer rests on it:
        # the space pressed there must still pick, and after the pick it is the target's again.
        xs = self.xs
        with PatternWindow(xs, "--at", "100,50", "--title", "focused") as target:
            _, (cx, cy, cw, ch) = xclients.frame(xs, target.id)
            pointer = (cx + cw // 2, cy + ch // 2)
            xs.run(["xdotool", "windowfocus", "--sync", target.id])
            with xclients.start(xs, pointer) as term:
                term.wait_for(readout(*pointer))
                self.assertEqual(xclients.probe(xs, "grab-space"), (1, "refused"))
                xs.run(["xdotool", "key", "space"])
                term.wait_for("q: quit")
                xclients.wait_for_mirror_content(xs, xclients.find_mirror(xs))
                self.assertEqual(xclients.probe(xs, "grab-space"), (0, "grabbed"))
                xclients.quit_with_q(term)
                self.assertNotIn(b"peephole:", term.text())

    def test_space_grab_held_elsewhere_is_said_and_leaves_the_terminal_to_pick(self):
        xs = self.xs
        holder = xs.spawn([xclients.PROBE, "grab-space", "hold"], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE)
        try:
            self.assertEqual(harness.read_line(holder.stdout, 10, "xprobe"), "grabbed")
            with PatternWindow(xs, "--at", "100,50", "--title", "target") as target:
                _, (cx, cy, cw, ch) = xclients.frame(xs, target.id)
                pointer = (cx + cw // 2, cy + ch // 2)
                with xclients.start(xs, pointer) as term:
                    mirror = xclients.pick(xs, term, pointer)
                    xclients.wait_for_mirror_content(xs, mirror)
                    xclients.quit_with_q(term)
                    self.assertEqual(term.text().count(b"peephole:"), 1, term.text())
                    self.assertIn(b"peephole: another program holds the space bar on this "
                                  b"display: press space in this terminal\r\n", term.text())
        finally:
            holder.stdin.close()
            harness.end_process(holder)
            holder.stdout.close()

    def test_space_picks_through_a_hole_in_a_shaped_window(self):
        xs = self.xs
        with PatternWindow(xs, "--at", "100,50", "--title", "beneath"), \
                PatternWindow(xs, "--at", "100,50", "--solid", "ff0000",
                              "--hole", "20,20,60,60") as shaped:
            _, (cx, cy, _, _) = xclients.frame(xs, shaped.id)
            for where, pointer, expected in [
                    ("in the hole", (cx + 50, cy + 50), []),
                    ("beside it", (cx + 150, cy + 275), ["--solid", "ff0000"])]:
                with self.subTest(where=where), xclients.start(xs, pointer) as term:
                    mirror = xclients.pick(xs, term, pointer)
                    xclients.wait_for_mirror_content(xs, mirror, *expected)
                    xclients.quit_with_q(term)

    def test_space_picks_xterm_which_draws_in_a_child_window(self):
        xs = self.xs
        colour = "#" + XTERM_BACKGROUND
        xterm = xs.spawn(["xterm", "-geometry", "130x45+400+100", "-bg", colour, "-fg", colour,
                          "-e", "sleep", "600"])
        try:
            found = harness.wait_until(
                lambda: xs.run(["xdotool", "search", "--onlyvisible", "--pid", str(xterm.pid)],
                               check=False).split(), 10, "xterm's window")
            (fx, fy, fw, _), (cx, cy, cw, ch) = xclients.frame(xs, found[0])
            # Over the text the pick is that child itself; over the title bar it is xterm's
            # top-level window, whose copy has to take in the child's pixels.
            for where, pointer in [("text area", (cx + cw // 2, cy + ch // 2)),
                                   ("title bar", (fx + fw // 2, (fy + cy) // 2))]:
                with self.subTest(where=where), xclients.start(xs, pointer) as term:
                    mirror = xclients.pick(xs, term, pointer)
                    xclients.wait_for_mirror_content(xs, mirror, "--solid", XTERM_BACKGROUND)
                    xclients.quit_with_q(term)
        finally:
            harness.end_process(xterm)


class KeymapChanges(unittest.TestCase):
    def test_readout_keeps_up_with_the_pointer_after_keymap_changes(self):
        # The server tells every client of each keymap change, the pointer's reader included;
        # one that takes such a note for its reply falls one more query behind each time.
        changes = 1000
        # No window manager: openbox takes seconds to follow a thousand keymap changes.
        with harness.XServer(1280, 800, wm=False) as xs, \
                PatternWindow(xs, "--at", "500,100", "--title", "target") as target, \
                tempfile.TemporaryDirectory() as tmp:
            keymap = os.path.join(tmp, "keymap")
            with open(keymap, "w") as f:
                for i in range(changes):
                    f.write(f"keycode 200 = F{13 + i % 2}\n")
            with xclients.start(xs, (20, 700)) as term:
                term.wait_for(readout(20, 700))
                xs.run(["xmodmap", keymap])
                _, (cx, cy, cw, ch) = xclients.frame(xs, target.id)
                pointer = (cx + cw // 2, cy + ch // 2)
                mark = len(term.text())
                xs.run(["xdotool", "mousemove", str(pointer[0]), str(pointer[1])])
                # Counted in passes, not in time: a reader one pass behind shows the move in
                # the next readout or two, where the bound leaves room for a slow harness.
                bound = 200

                def shown_or_given_up():
                    after = term.text()[mark:]
                    return readout(*pointer) in after or after.count(b"\r") >= bound

                harness.wait_until(shown_or_given_up, 20, "the move or enough readouts")
                after = term.text()[mark:]
                at = after.find(readout(*pointer))
                passes = after[:at].count(b"\r") if at >= 0 else after.count(b"\r")
                self.assertTrue(0 <= at and passes < bound,
                                f"{passes} readouts after the move, none of them showing it")
                term.type(" ")
                term.wait_for("q: quit")
                mirror = xclients.find_mirror(xs)
                xclients.wait_for_mirror_content(xs, mirror)
                xclients.quit_with_q(term)


class PrimaryMonitorNotAtOrigin(unittest.TestCase):
    def test_coordinates_start_at_the_primary_monitor(self):
        with harness.XServer(1280, 800) as xs:
            # The right half of the screen becomes the primary monitor, while picking.
            with xclients.start(xs, (150, 320)) as term:
                term.wait_for(readout(150, 320))
                xs.run(["xrandr", "--setmonitor", "*right", "640/170x800/220+640+0", "none"])
                term.wait_for(readout(-490, 320))
            with PatternWindow(xs, "--at", "0,0", "--title", "left") as target:
                _, (cx, cy, cw, ch) = xclients.frame(xs, target.id)
                pointer = (cx + 150, cy + 300)
                with xclients.start(xs, pointer) as term:
                    mirror = xclients.pick(xs, term, (pointer[0] - 640, pointer[1]))
                    self.assertTrue(term.text().startswith(b"wx:640,wy:800\r\n"))
                    frame, _ = xclients.frame(xs, mirror)
                    self.assertEqual(frame, (640, 400, 640, 360))
                    xclients.wait_for_mirror_content(xs, mirror)
                    xclients.quit_with_q(term)

            # Over no window the pick is the desktop itself, whose client area is the screen
            # from the primary monitor's top-left: (100, 150) of it is (740, 150) of the root.
            # Only the part that is neither off the screen nor under the mirror itself is known.
            with PatternWindow(xs, "--root"):
                with xclients.start(xs, (1000, 700)) as term:
                    mirror = xclients.pick(xs, term, (360, 700))
                    xclients.wait_for_mirror_content(xs, mirror, "--source", "740,150",
                                                     "--area", "500,200")
                    xclients.quit_with_q(term)


class ServerGone(unittest.TestCase):
    def test_server_ending_while_picking_restores_the_terminal_and_exits_1(self):
        with harness.XServer(640, 480, wm=False) as xs:
            with xclients.start(xs, (10, 20)) as term:
                term.wait_for(readout(10, 20))
                harness.end_process(xs.xvfb, signal.SIGTERM)
                self.assertEqual(term.wait(10), 1)
                term.wait_for(f'peephole: lost the connection to X display "{xs.display}"\r\n')
                self.assertEqual(term.attrs(), term.initial_attrs)

    def test_with_stderr_redirected_the_readout_line_is_ended_on_the_terminal(self):
        with harness.XServer(640, 480, wm=False) as xs, tempfile.TemporaryDirectory() as tmp:
            errors = os.path.join(tmp, "errors")
            xs.run(["xdotool", "mousemove", "10", "20"])
            term = harness.Terminal([harness.PEEPHOLE], xs.env, stderr=errors)
            with term:
                term.wait_for(readout(10, 20))
                harness.end_process(xs.xvfb, signal.SIGTERM)
                self.assertEqual(term.wait(10), 1)
                # The shell's prompt then starts on a line of its own.
                term.wait_for(readout(10, 20) + b"\r\n")
                self.assertTrue(term.text().endswith(readout(10, 20) + b"\r\n"),
                                term.text()[-40:])
                self.assertEqual(term.attrs(), term.initial_attrs)
            with open(errors, "rb") as f:
                self.assertEqual(
                    f.read(), f'peephole: lost the connection to X display "{xs.display}"\n'
                    .encode())


if __name__ == "__main__":
    unittest.main()
