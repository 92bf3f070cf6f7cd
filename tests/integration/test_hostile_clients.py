"""What other X clients can do to the program: set nonsense frame extents on the mirror, rewrite
them in a storm, nest the target deep in a tree, or make it larger than any pixmap the server
should hold. Each is input from another program, which the program must take without harm."""

import os
import subprocess
import tempfile
import time
import unittest

import harness
import xclients
from xclients import PatternWindow

MIRROR = (0, 400, 640, 360)
HERE = os.path.dirname(os.path.abspath(__file__))
# The fixture clients use python3-xlib, which Debian installs for its own Python.
SYSTEM_PYTHON = "/usr/bin/python3"


def hostile(xs, *args):
    """Runs hostile_client.py to its end; returns what it printed."""
    return xs.run([SYSTEM_PYTHON, os.path.join(HERE, "hostile_client.py"), *map(str, args)])


def client_geometry(xs, window):
    return xclients.frame(xs, window)[1]


def xserver_memory_kib(xs):
    with open(f"/proc/{xs.xvfb.pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for the X server")


class StandInManager(unittest.TestCase):
    """Under the stand-in window manager, whose frame is what it says it is, so that what
    another client writes in _NET_FRAME_EXTENTS is plainly nonsense."""

    def setUp(self):
        self.xs = harness.XServer(1600, 1000, wm=False)
        self.wm = self.xs.spawn([SYSTEM_PYTHON, os.path.join(HERE, "standin_wm.py")],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        harness.read_line(self.wm.stdout, 10, "the stand-in window manager")

    def tearDown(self):
        self.wm.stdin.close()
        self.xs.close()

    def set_frame(self, left, right, top, bottom):
        self.wm.stdin.write(f"frame {left} {right} {top} {bottom}\n".encode())
        self.wm.stdin.flush()
        harness.read_line(self.wm.stdout, 10, "the stand-in window manager")

    def fitted(self, mirror, frame):
        left, right, top, bottom = frame
        want = (left, 400 + top, 640 - left - right, 360 - top - bottom)
        harness.wait_until(lambda: client_geometry(self.xs, mirror) == want, 5,
                           f"the mirror's client at {want} in a frame of {frame}")

    def test_nonsense_extents_count_as_none_and_a_sane_frame_is_followed_after(self):
        xs = self.xs
        huge, minus_one = 100000, 0xFFFFFFFF
        cases = [
            ("huge", [huge] * 4, "CARDINAL", 32),
            ("negative", [minus_one] * 4, "CARDINAL", 32),
            ("one side negative", [5, 5, minus_one - 19, 5], "CARDINAL", 32),
            ("no width left", [320, 320, 10, 10], "CARDINAL", 32),
            ("no height left", [5, 5, 200, 160], "CARDINAL", 32),
            ("8-bit", [200, 200, 200, 200], "CARDINAL", 8),
            ("wrong type", [huge] * 4, "INTEGER", 32),
            ("short", [huge, huge], "CARDINAL", 32),
        ]
        with PatternWindow(xs, "--at", "700,0") as target, \
                xclients.start(xs, (800, 200)) as term:
            mirror = xclients.pick(xs, term, (800, 200))
            self.fitted(mirror, (0, 0, 0, 0))
            for i, (name, values, type_, format_) in enumerate(cases):
                with self.subTest(name):
                    hostile(xs, "set", mirror, type_, format_, *values)
                    # Nothing to follow: the client keeps the whole outer size for a while.
                    deadline = time.monotonic() + 0.3
                    while time.monotonic() < deadline:
                        self.assertEqual(client_geometry(xs, mirror), MIRROR)
                    # A real frame afterwards is followed, and so is its going.
                    frame = (1 + i, 2, 20 + i, 3)
                    self.set_frame(*frame)
                    self.fitted(mirror, frame)
                    self.set_frame(0, 0, 0, 0)
                    self.fitted(mirror, (0, 0, 0, 0))
            xclients.wait_for_mirror_content(xs, mirror)
            xclients.quit_with_q(term)


class Openbox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xs = harness.XServer(1600, 1000)

    @classmethod
    def tearDownClass(cls):
        cls.xs.close()

    def test_a_storm_of_extents_ends_on_the_last_ones(self):
        xs = self.xs
        # For 5 s, each ending on openbox's own extents.
        storms = [
            ("random sides, 850 a second", ["storm", 5, 850, 17]),
            # Asked 1000 a second, about 880 come.
            ("huge, negative, openbox's own and another in turn", ["cycle", 5, 1000]),
        ]
        for name, storm in storms:
            with self.subTest(name), PatternWindow(xs, "--at", "700,0"), \
                    xclients.start(xs, (800, 200)) as term:
                mirror = xclients.pick(xs, term, (800, 200))
                harness.wait_until(lambda: xclients.frame(xs, mirror)[0] == MIRROR, 5,
                                   "the mirror fitted to openbox's frame")
                own = xclients.frame_extents(xs, mirror)
                client = xclients.frame(xs, mirror)[1]
                hostile(xs, storm[0], mirror, *storm[1:], *own)
                harness.wait_until(lambda: xclients.frame(xs, mirror) == (MIRROR, client), 5,
                                   f"the mirror back at {MIRROR} with its client at {client}")
                xclients.wait_for_mirror_content(xs, mirror)
                xclients.quit_with_q(term)

    def test_nonsense_in_the_targets_margin_counts_as_none(self):
        xs = self.xs
        # A 32-bit window with a margin (a 24-bit one shows all of it), 950 x 750 in all;
        # openbox frames none of it.
        margin = (20, 30, 10, 40)
        huge, minus_one = 100000, 0xFFFFFFFF
        cases = [
            ("huge", [huge] * 4, "CARDINAL", 32),
            ("negative", [minus_one] * 4, "CARDINAL", 32),
            ("one side negative", [20, 30, minus_one - 15, 40], "CARDINAL", 32),
            ("no width left", [500, 450, 10, 40], "CARDINAL", 32),
            ("no height left", [20, 30, 400, 350], "CARDINAL", 32),
            ("8-bit", [20, 30, 10, 40], "CARDINAL", 8),
            ("wrong type", [20, 30, 10, 40], "INTEGER", 32),
            ("short", [20, 30], "CARDINAL", 32),
        ]
        with PatternWindow(xs, "--argb", "--shadow", ",".join(map(str, margin)), "--at",
                           "620,40", "--size", "900x700") as target, \
                xclients.start(xs, (700, 100)) as term:
            mirror = xclients.pick(xs, term, (700, 100))
            xclients.wait_for_mirror_content(xs, mirror)
            # Without a margin, (100, 150) of the X window is (80, 140) of the pattern. The
            # pattern is inverted with each write, so that only a copy made since shows it.
            corner = f"{100 - margin[0]},{150 - margin[2]}"
            inverted = False
            for name, values, type_, format_ in cases:
                with self.subTest(name):
                    for write, source in [((type_, format_, *values), corner),
                                          (("CARDINAL", 32, *margin), "100,150")]:
                        hostile(xs, "--property", "_GTK_FRAME_EXTENTS", "set", target.id, *write)
                        target.invert()
                        inverted = not inverted
                        xclients.wait_for_mirror_content(xs, mirror, "--source", source,
                                                         *(["--invert"] if inverted else []))
            xclients.quit_with_q(term)

    def test_nonsense_in_the_targets_opaque_region_hides_no_more_than_the_margin(self):
        xs = self.xs
        # A 32-bit window with a margin, 950 x 750 in all, with no opaque region of its own. Where
        # an opaque region covers the window, the margin is seen: the region starts at (100, 150)
        # of the X window, (80, 140) of the pattern; where it covers none, past the margin.
        margin = (20, 30, 10, 40)
        seen, unseen = "80,140", "100,150"
        huge, minus_one = 0xFFFFFFFF, 0xFFFFFFFF
        whole = ("CARDINAL", 32, 0, 0, 950, 750)
        none = ("CARDINAL", 32)
        cases = [
            ("sizes past any window", ["CARDINAL", 32, 0, 0, huge, huge], seen),
            ("at the largest offsets", ["CARDINAL", 32, minus_one, minus_one, 100, 100],
             unseen),
            ("one rectangle of many covers it",
             ["CARDINAL", 32, *[v for n in range(200) for v in (n, n, 1, 1)], 0, 0, 950, 750],
             seen),
            ("not whole rectangles", ["CARDINAL", 32, 0, 0, 950], unseen),
            ("8-bit", ["CARDINAL", 8, 0, 0, 255, 255], unseen),
            ("wrong type", ["INTEGER", 32, 0, 0, 950, 750], unseen),
        ]
        with PatternWindow(xs, "--argb", "--shadow", ",".join(map(str, margin)), "--at",
                           "620,40", "--size", "900x700") as target, \
                xclients.start(xs, (700, 100)) as term:
            mirror = xclients.pick(xs, term, (700, 100))
            xclients.wait_for_mirror_content(xs, mirror, "--source", unseen)
            inverted = False
            for name, write, source in cases:
                with self.subTest(name):
                    # First the other answer, so that the case's own write must change it.
                    control = none if source == seen else whole
                    for values, at in [(control, unseen if source == seen else seen),
                                       (write, source)]:
                        hostile(xs, "--property", "_NET_WM_OPAQUE_REGION", "set", target.id,
                                *values)
                        target.invert()
                        inverted = not inverted
                        xclients.wait_for_mirror_content(xs, mirror, "--source", at,
                                                         *(["--invert"] if inverted else []))
            xclients.quit_with_q(term)

    def test_a_target_nested_100_deep_is_picked_at_its_deepest(self):
        xs = self.xs
        with PatternWindow(xs, "--at", "600,0", "--size", "1000x800", "--nest", "100") as target:
            _, (cx, cy, _, _) = xclients.frame(xs, target.id)
            pointer = (cx + 500, cy + 400)
            with xclients.start(xs, pointer) as term:
                mirror = xclients.pick(xs, term, pointer)
                xclients.wait_for_mirror_content(xs, mirror)
                # Its top-level window gone from the screen: the whole ancestry is followed.
                xs.run(["xdotool", "windowunmap", "--sync", target.id])
                xclients.wait_for_mirror_content(xs, mirror, "--solid", "000000")
                xclients.quit_with_q(term)

    def test_a_huge_target_is_copied_from_the_screen(self):
        xs = self.xs
        # Canvases as large as X allows, and one whose pixmap a server still grants (1.6 GB), each
        # in a window partly off the right edge.
        for width, height in [(32767, 32767), (20000, 20000)]:
            with self.subTest(f"{width}x{height}"), \
                    PatternWindow(xs, "--at", "1200,0", "--child",
                                  f"0,0,{width},{height}") as target, \
                    tempfile.NamedTemporaryFile(prefix="peephole-stderr-") as stderr:
                _, (cx, cy, _, _) = xclients.frame(xs, target.id)
                pointer = (cx + 50, cy + 50)
                with xclients.start(xs, pointer, stderr=stderr.name) as term:
                    before = xserver_memory_kib(xs)
                    mirror = xclients.pick(xs, term, pointer)
                    shown = 1600 - cx - 100  # columns of the region on the screen
                    xclients.wait_for_mirror_content(xs, mirror, "--area", f"{shown},360",
                                                     "--invert")
                    growth = xserver_memory_kib(xs) - before
                    print(f"\nX server memory at the pick: {before} KiB, then +{growth} KiB")
                    # Redirected, the canvas would take 4 bytes a pixel of the server.
                    self.assertLess(growth, 64 * 1024)
                    # Beyond the screen's edge: black or the mirror's grey, nothing else.
                    out = xclients.wait_for_mirror_content(xs, mirror, "--invert", "--or-blank")
                    _, (_, _, mirror_width, mirror_height) = xclients.frame(xs, mirror)
                    self.assertIn(f"{(mirror_width - shown) * mirror_height} blank", out)
                    xclients.quit_with_q(term)
                    with open(stderr.name) as f:
                        notices = [line for line in f.read().splitlines() if "picked" in line]
                    self.assertEqual(notices, [
                        f"peephole: the picked window is {width} x {height}, larger than any "
                        "screen: it is copied from the screen, so parts of it that are covered "
                        "or off the screen will not be mirrored"])

if __name__ == "__main__":
    unittest.main()
