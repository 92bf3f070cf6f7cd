"""The mirror on a real X server with openbox: the window itself, and copies that are exact pixel
for pixel, read back from the server and compared with the target's coordinate pattern."""

import os
import signal
import tempfile
import unittest

import harness
import xclients
from xclients import PatternWindow


def centre(xs, window):
    _, (cx, cy, cw, ch) = xclients.frame(xs, window)
    return cx + cw // 2, cy + ch // 2


class Mirror(unittest.TestCase):
    """Targets sit at the right unless a case says otherwise, so the region copied from them
    (from (100, 150) of the client) lies clear of the mirror at the left."""

    @classmethod
    def setUpClass(cls):
        cls.xs = harness.XServer(1600, 1000)

    @classmethod
    def tearDownClass(cls):
        cls.xs.close()

    def mirror_of(self, target, term):
        return xclients.pick(self.xs, term, centre(self.xs, target.id))

    def start(self, target):
        return xclients.start(self.xs, centre(self.xs, target.id))

    def test_window_title_geometry_stacking_and_live_content(self):
        xs = self.xs
        with PatternWindow(xs, "--at", "700,0") as target, self.start(target) as term:
            mirror = self.mirror_of(target, term)
            props = xs.run(["xprop", "-id", mirror, "WM_NAME", "_NET_WM_NAME", "_NET_WM_STATE"])
            self.assertIn('WM_NAME(STRING) = "Hello, there!"', props)
            self.assertIn('_NET_WM_NAME(UTF8_STRING) = "Hello, there!"', props)
            self.assertIn("_NET_WM_STATE_ABOVE", props)
            frame, client = xclients.frame(xs, mirror)
            self.assertEqual(frame, (0, 400, 640, 360))
            fx, fy, fw, fh = frame
            cx, cy, cw, ch = client
            self.assertTrue(fx <= cx and fy < cy and cx + cw <= fx + fw and cy + ch <= fy + fh
                            and cw < fw and ch < fh, f"client {client} inside frame {frame}")
            xclients.wait_for_mirror_content(xs, mirror)

            with PatternWindow(xs, "--at", "100,300", "--size", "400x400",
                               "--solid", "ff0000") as other:
                xs.run(["wmctrl", "-i", "-a", other.id])
                harness.wait_until(
                    lambda: "_NET_ACTIVE_WINDOW(WINDOW): window id # " + other.id in
                    xs.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"]), 5, "the other window raised")
                self.assertEqual(xclients.probe(xs, "above", mirror, other.id)[0], 0,
                                 "the mirror is no longer above the window raised after it")
                xclients.wait_for_mirror_content(xs, mirror)

            target.invert()
            xclients.wait_for_mirror_content(xs, mirror, "--invert")
            # The region belongs to the client area and moves with it.
            xs.run(["xdotool", "windowmove", "--sync", target.id, "650", "60"])
            target.invert()
            xclients.wait_for_mirror_content(xs, mirror)
            xclients.quit_with_q(term)

    def test_copies_are_exact(self):
        xs = self.xs
        cases = [
            # Under the mirror and under another window: XComposite keeps them copied exactly.
            ("covered", ["--at", "0,250"], ["--at", "500,300", "--size", "400x300"], []),
            ("32-bit ARGB target", ["--at", "700,0", "--argb"], None, []),
            ("target with a child window", ["--at", "700,0", "--child", "300,200,200,150"], None,
             ["--child", "300,200,200,150"]),
        ]
        for name, target_args, cover_args, probe_args in cases:
            with self.subTest(name), PatternWindow(xs, *target_args) as target:
                _, (cx, cy, _, _) = xclients.frame(xs, target.id)
                pointer = (cx + 50, cy + 50)
                cover = PatternWindow(xs, *cover_args, "--solid", "00ff00") if cover_args else None
                try:
                    with xclients.start(xs, pointer) as term:
                        mirror = xclients.pick(xs, term, pointer)
                        xclients.wait_for_mirror_content(xs, mirror, *probe_args)
                        xclients.quit_with_q(term)
                finally:
                    if cover:
                        cover.close()

    def test_outer_frame_follows_new_extents_until_the_user_moves_or_resizes(self):
        xs = self.xs

        def decorate(mirror, on):
            self.assertEqual(xclients.probe(xs, "decorations", mirror, "on" if on else "off"),
                             (0, ""))

        def geometry_is(mirror, outer, client):
            harness.wait_until(lambda: xclients.frame(xs, mirror) == (outer, client), 5,
                               f"the mirror at {outer}, client {client}")

        with PatternWindow(xs, "--at", "700,0") as target:
            for user in ["moves", "resizes"]:
                with self.subTest(user=user), self.start(target) as term:
                    mirror = self.mirror_of(target, term)
                    # Frame gone, frame back: the layer fits the client to the outer size.
                    decorate(mirror, False)
                    geometry_is(mirror, (0, 400, 640, 360), (0, 400, 640, 360))
                    decorate(mirror, True)
                    harness.wait_until(lambda: xclients.frame(xs, mirror)[0] ==
                                       (0, 400, 640, 360), 5, "the mirror fitted again")
                    _, (_, _, cw, ch) = xclients.frame(xs, mirror)
                    # The user's change stays, whatever the frame does afterwards: no move
                    # back to (0, 400), no client resized to the whole 640 x 360.
                    if user == "moves":
                        xs.run(["xdotool", "windowmove", "--sync", mirror, "100", "100"])
                    else:
                        xs.run(["xdotool", "windowsize", "--sync", mirror, "500", "300"])
                    (fx, fy, _, _), (_, _, cw, ch) = xclients.frame(xs, mirror)
                    decorate(mirror, False)
                    harness.wait_until(lambda: len(set(xclients.frame(xs, mirror))) == 1, 5,
                                       "the frame gone")
                    x, y, width, height = xclients.frame(xs, mirror)[1]
                    self.assertEqual((width, height), (cw, ch))
                    if user == "moves":
                        self.assertNotEqual((x, y), (0, 400))
                    xclients.quit_with_q(term)

    def test_minimized_then_destroyed_target_shows_black_and_mirroring_goes_on(self):
        xs = self.xs
        with PatternWindow(xs, "--at", "700,0") as target, self.start(target) as term:
            mirror = self.mirror_of(target, term)
            xclients.wait_for_mirror_content(xs, mirror)
            xs.run(["xdotool", "windowminimize", "--sync", target.id])
            xclients.wait_for_mirror_content(xs, mirror, "--solid", "000000")
            xs.run(["wmctrl", "-i", "-a", target.id])
            xclients.wait_for_mirror_content(xs, mirror)
            target.close()
            xclients.wait_for_mirror_content(xs, mirror, "--solid", "000000")
            self.assertIsNone(term.proc.poll())
            xclients.quit_with_q(term)

    def test_mirror_closed_through_the_window_manager_leaves_the_program_running(self):
        xs = self.xs
        with PatternWindow(xs, "--at", "700,0") as target, self.start(target) as term:
            mirror = self.mirror_of(target, term)
            xclients.wait_for_mirror_content(xs, mirror)
            xs.run(["wmctrl", "-c", xclients.MIRROR_TITLE])
            harness.wait_until(
                lambda: "IsViewable" not in xs.run(["xwininfo", "-id", mirror], check=False), 5,
                "the mirror to go away")
            self.assertIsNone(term.proc.poll())
            xclients.quit_with_q(term)

    def test_x_resources_stay_the_same_over_thousands_of_passes(self):
        xs = self.xs
        with PatternWindow(xs, "--at", "700,0") as target, self.start(target) as term:
            mirror = self.mirror_of(target, term)
            xclients.wait_for_mirror_content(xs, mirror)
            first = xclients.probe(xs, "resources", mirror)
            self.assertEqual(first[0], 0, first[1])

            # Each pass sleeps once: count the sleeps. Copies come only with changes, so the
            # target changes all along.
            def passes():
                with open(f"/proc/{term.proc.pid}/status") as status:
                    return next(int(line.split()[1]) for line in status
                                if line.startswith("voluntary_ctxt_switches"))
            inverted = [False]

            def changed_for_3000_passes():
                target.invert()
                inverted[0] = not inverted[0]
                return passes() >= start + 3000
            start = passes()
            harness.wait_until(changed_for_3000_passes, 60, "3000 passes", interval=0.02)
            self.assertEqual(xclients.probe(xs, "resources", mirror), first)
            xclients.wait_for_mirror_content(xs, mirror, *(["--invert"] if inverted[0] else []))
            xclients.quit_with_q(term)


class WithoutWindowManager(unittest.TestCase):
    def test_no_frame_so_the_client_area_is_the_whole_640_by_360(self):
        with harness.XServer(1600, 1000, wm=False) as xs, \
                PatternWindow(xs, "--at", "700,0") as target:
            pointer = centre(xs, target.id)
            with xclients.start(xs, pointer) as term:
                mirror = xclients.pick(xs, term, pointer)
                self.assertEqual(xclients.frame(xs, mirror),
                                 ((0, 400, 640, 360), (0, 400, 640, 360)))
                self.assertEqual(xclients.wait_for_mirror_content(xs, mirror), "ok 640x360")
                xclients.quit_with_q(term)


class WithoutExtensions(unittest.TestCase):
    def test_a_line_at_start_names_what_will_be_missing_and_the_rest_is_mirrored(self):
        cases = [
            (("Composite",), b"the X server has no Composite: parts of the picked window that "
             b"other windows cover will not be mirrored"),
            (("RENDER",), b"the X server has no RENDER: a picked window of another depth, such "
             b"as a translucent one, will not be mirrored"),
            (("Composite", "RENDER"), b"the X server has neither Composite nor RENDER: parts of "
             b"the picked window that other windows cover, and a window of another depth such "
             b"as a translucent one, will not be mirrored"),
        ]
        for missing, notice in cases:
            off = [arg for name in missing for arg in ("-extension", name)]
            with self.subTest(missing=missing), \
                    harness.XServer(1600, 1000, wm=False, extra_args=off) as xs, \
                    PatternWindow(xs, "--at", "700,0") as target:
                pointer = centre(xs, target.id)
                with xclients.start(xs, pointer) as term:
                    mirror = xclients.pick(xs, term, pointer)
                    self.assertTrue(term.text().startswith(
                        b"peephole: " + notice + b"\r\nwx:1600,wy:1000\r\n"), term.text()[:300])
                    xclients.wait_for_mirror_content(xs, mirror)
                    xclients.quit_with_q(term)


class TargetGoneEarly(unittest.TestCase):
    def test_target_closed_between_the_pick_and_the_first_copy_shows_black(self):
        # A server of its own: openbox is stopped for a while here.
        xs = harness.XServer(1600, 1000)
        self.addCleanup(xs.close)
        target = PatternWindow(xs, "--at", "700,0")
        tmp = tempfile.TemporaryDirectory()
        err = os.path.join(tmp.name, "stderr")
        try:
            with xclients.start(xs, centre(xs, target.id), stderr=err) as term:
                term.wait_for(xclients.readout(*centre(xs, target.id)))
                # With openbox stopped, the mirror waits a second for its map after the pick,
                # before it takes the target's drawing context.
                os.kill(xs.wm.pid, signal.SIGSTOP)
                try:
                    term.type(" ")
                    xclients.find_mirror(xs)
                    target.close()
                    harness.wait_until(
                        lambda: xs.run(["xwininfo", "-id", target.id], check=False) == "", 5,
                        "the target to be gone")
                    self.assertNotIn(b"q: quit", term.text(), "mirroring began before the end")
                finally:
                    os.kill(xs.wm.pid, signal.SIGCONT)
                term.wait_for("q: quit")
                xclients.wait_for_mirror_content(xs, xclients.find_mirror(xs), "--solid",
                                                 "000000")
                xclients.quit_with_q(term)
            # The requests on the vanished window that the server refused are no news.
            with open(err, "rb") as f:
                self.assertEqual(f.read(), b"")
        finally:
            target.close()
            tmp.cleanup()


class SizeBound(unittest.TestCase):
    def test_a_target_grown_past_the_bound_is_named_and_copied_from_the_screen(self):
        with harness.XServer(1600, 1000, wm=False) as xs, \
                PatternWindow(xs, "--at", "700,0") as target, \
                tempfile.TemporaryDirectory() as tmp:
            err = os.path.join(tmp, "stderr")
            pointer = centre(xs, target.id)
            with xclients.start(xs, pointer, stderr=err) as term:
                mirror = xclients.pick(xs, term, pointer)
                xclients.wait_for_mirror_content(xs, mirror)
                xs.run(["xdotool", "windowsize", target.id, "8000", "5000"])
                notice = (b"peephole: the picked window is 8000 x 5000, larger than any screen: "
                          b"it is copied from the screen, so parts of it that are covered or off "
                          b"the screen will not be mirrored\n")

                def said():
                    with open(err, "rb") as f:
                        return f.read() == notice
                harness.wait_until(said, 10, "the notice of the size")
                xclients.wait_for_mirror_content(xs, mirror)
                xclients.quit_with_q(term)


class ServerGone(unittest.TestCase):
    def test_server_ending_while_mirroring_restores_the_terminal_and_exits_1(self):
        with harness.XServer(1280, 800) as xs:
            with PatternWindow(xs, "--at", "400,0") as target:
                pointer = centre(xs, target.id)
                with xclients.start(xs, pointer) as term:
                    mirror = xclients.pick(xs, term, pointer)
                    xclients.wait_for_mirror_content(xs, mirror)
                    harness.end_process(xs.xvfb, signal.SIGTERM)
                    self.assertEqual(term.wait(10), 1)
                    term.wait_for(
                        f'peephole: lost the connection to X display "{xs.display}"\r\n')
                    self.assertEqual(term.attrs(), term.initial_attrs)


if __name__ == "__main__":
    unittest.main()
