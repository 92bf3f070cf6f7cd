"""Windows that draw their own frame and shadow: under a compositing window manager a GTK window's
X window holds an invisible shadow margin around what the user sees, and says how wide it is in
_GTK_FRAME_EXTENTS. The region starts at the visible top-left + (100, 150), under xfwm4 with its
compositor, for our fixture and for real GTK 3 and libadwaita applications."""

import os
import random
import shutil
import subprocess
import sys
import unittest

import harness
import wm_matrix
import xclients
from xclients import PatternWindow

REGION = (100, 150)
# Rows above the mirror's frame that a compositor may shade with the mirror's shadow.
SHADOW_REACH = 16


def gtk_frame_extents(xs, window):
    """_GTK_FRAME_EXTENTS (left, right, top, bottom), or None."""
    out = xs.run(["xprop", "-id", window, "_GTK_FRAME_EXTENTS"], check=False)
    if "=" not in out:
        return None
    return tuple(int(v) for v in out.split("=")[1].split(","))


def visible_part(xs, window):
    """What the user sees of the window: its X window less the margin, in root coordinates."""
    _, (x, y, width, height) = xclients.frame(xs, window)
    left, right, top, bottom = gtk_frame_extents(xs, window) or (0, 0, 0, 0)
    return (x + left, y + top, width - left - right, height - top - bottom)


def mirror_size(xs, mirror):
    return xclients.frame(xs, mirror)[1][2:]


def shows_region(xs, mirror, what, top_left, *area):
    """Waits until the mirror shows what the screen shows at top_left + (100, 150); on failure
    says from where of top_left it shows the window instead."""
    at = (top_left[0] + REGION[0], top_left[1] + REGION[1])
    try:
        xclients.wait_for_mirror_content(xs, mirror, "--screen", f"{at[0]},{at[1]}", *area,
                                         timeout=15)
    except AssertionError as e:
        status, out = xclients.probe(xs, "locate", mirror, f"{at[0]},{at[1]}", "80")
        words = out.split()
        offset = (int(words[1]) - top_left[0], int(words[2]) - top_left[1]) \
            if status == 0 else out
        raise AssertionError(f"{what}: the mirror shows the window from {offset} of its "
                             f"visible top-left; {e}") from None


class Xfwm4Compositing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = wm_matrix.Session("xfwm4")  # with its compositor
        cls.xs = cls.session.xs

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    def test_the_region_starts_at_the_visible_top_left_and_follows_the_margin(self):
        xs = self.xs
        # (name, visual, margin and opaque region, visible size, the margin's sides seen)
        cases = [
            ("GTK 3's shadow, 32-bit", ["--argb", "--shadow", "26,26,23,29"], (900, 700), ""),
            ("libadwaita's, wider than 64 px and unequal", ["--argb", "--shadow", "61,61,55,67"],
             (900, 700), ""),
            # No alpha channel: every pixel shows, the margin too.
            ("a plain margin, 24-bit", ["--shadow", "20,30,10,40"], (900, 700), "lrtb"),
            # gnome-text-editor's first size: the region runs past the visible right and bottom
            # edges, into the margin, which must show the mirror's grey, not the shadow.
            ("smaller than the region", ["--argb", "--shadow", "61,61,55,67"], (700, 520), ""),
            # As past any window's edge, also where a 32-bit window has no margin.
            ("32-bit without a margin, smaller than the region", ["--argb"], (500, 400), ""),
            # The opaque region tells which sides are seen: none (a frame of its own, and its
            # shadow, as Chromium draws under xfwm4), all (Chromium's under picom), the top only.
            ("opaque inside only", ["--argb", "--shadow", "16,16,10,32", "--opaque", "inside"],
             (900, 700), ""),
            ("opaque all over", ["--argb", "--shadow", "4,4,0,4", "--opaque", "lrtb"], (900, 700),
             "lrtb"),
            ("opaque at the top", ["--argb", "--shadow", "20,30,10,40", "--opaque", "t"],
             (900, 700), "t"),
        ]
        for name, args, (width, height), seen in cases:
            margin = [0, 0, 0, 0]
            if "--shadow" in args:
                margin = [int(v) for v in args[args.index("--shadow") + 1].split(",")]
            # The margin's seen sides belong to what the user sees, and so to the region.
            left, right, top, bottom = (m if side in seen else 0
                                        for m, side in zip(margin, "lrtb"))
            source = f"{REGION[0] - left},{REGION[1] - top}"
            with self.subTest(name), \
                    PatternWindow(xs, *args, "--at", "700,60", "--size",
                                  f"{width}x{height}") as target:
                def mapped():
                    visible = visible_part(xs, target.id)
                    return visible if visible[2:] == (width, height) else None
                vx, vy, _, _ = harness.wait_until(mapped, 5, "the target's visible part")
                pointer = (vx + 50, vy + 50)
                with xclients.start(xs, pointer) as term:
                    mirror = xclients.pick(xs, term, pointer)
                    mw, mh = mirror_size(xs, mirror)
                    shown = (min(mw, width + left + right - REGION[0]),
                             min(mh, height + top + bottom - REGION[1]))
                    blank = mw * mh - shown[0] * shown[1]
                    expect = ["--or-grey"] if blank else []
                    # The margin taken away, as on maximize, and brought back: the region stays
                    # where the user sees it. The pattern is inverted after each change, so
                    # that only a copy made since shows it.
                    for step, inverted, at in [(None, [], source),
                                               ("unshadow", ["--invert"], "100,150"),
                                               ("shadow", [], source)]:
                        with self.subTest(step=step or "as mapped"):
                            if step:
                                target.invert(step)
                                target.invert()
                            out = xclients.wait_for_mirror_content(xs, mirror, "--source", at,
                                                                   *inverted, *expect)
                            if blank:
                                self.assertIn(f" {blank} blank", out)
                    xclients.quit_with_q(term)


class Applications(unittest.TestCase):
    """Real GTK applications, with a HOME of their own, settings in memory and a session bus
    that starts no services, the mirror compared with the screen's own pixels."""

    @classmethod
    def setUpClass(cls):
        cls.session = wm_matrix.Session("xfwm4")  # with its compositor
        cls.xs = cls.session.xs
        tmp = cls.xs.tmp.name
        cls.bus, address = harness.bare_session_bus(tmp, cls.xs.env)
        cls.app_env = dict(cls.xs.env, DBUS_SESSION_BUS_ADDRESS=address,
                           GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1", GIO_USE_VFS="local")
        # Text all over the region, so that a copy from anywhere else shows.
        rng = random.Random(7)
        words = ["mirror", "region", "peephole", "shadow", "frame", "42", "x11", "visible",
                 "{", "}", "()", "Wm", "IIII", "____", "=="]
        cls.text = os.path.join(tmp, "lines.txt")
        with open(cls.text, "w") as f:
            for n in range(80):
                f.write(f"{n:03d} " + " ".join(rng.choice(words) for _ in range(30)) + "\n")

    @classmethod
    def tearDownClass(cls):
        harness.end_process(cls.bus)
        cls.session.close()

    def open(self, command):
        proc = self.xs.spawn([*command, self.text], env=self.app_env)
        self.addCleanup(harness.end_process, proc)

        def window():
            if proc.poll() is not None:
                raise AssertionError(f"{command[0]} exited with {proc.returncode}")
            out = self.xs.run(["xdotool", "search", "--onlyvisible", "--pid", str(proc.pid)],
                              check=False).split()
            framed = [w for w in out if gtk_frame_extents(self.xs, w)]
            return framed[0] if framed else None
        return harness.wait_until(window, 30, f"{command[0]}'s window with _GTK_FRAME_EXTENTS")

    def place(self, window, at, size):
        """The window's visible part at `at`, of `size`, asked as the toolkit would be."""
        xs = self.xs
        left, right, top, bottom = gtk_frame_extents(xs, window)
        xs.run(["xdotool", "windowsize", window, str(size[0] + left + right),
                str(size[1] + top + bottom)])
        xs.run(["xdotool", "windowmove", window, str(at[0] - left), str(at[1] - top)])
        want = (*at, *size)
        harness.wait_until(lambda: visible_part(xs, window) == want, 10,
                           f"the visible part at {want} (is {visible_part(xs, window)})")
        return want

    def test_the_mirror_shows_the_screen_at_the_visible_top_left_plus_the_offset(self):
        xs = self.xs
        apps = [
            ("gedit (GTK 3)", ["gedit", "--standalone"]),
            ("gnome-text-editor (libadwaita)", ["gnome-text-editor", "--standalone"]),
        ]
        for name, command in apps:
            if not shutil.which(command[0]):
                self.fail(f"{command[0]} is not installed (scripts/deps.sh wm)")
            with self.subTest(name):
                window = self.open(command)
                margin = gtk_frame_extents(xs, window)
                visible = self.place(window, (700, 60), (1000, 760))
                pointer = (visible[0] + 50, visible[1] + 300)  # left of the region's columns
                with xclients.start(xs, pointer) as term:
                    mirror = xclients.pick(xs, term, pointer)
                    shows_region(xs, mirror, f"{name} with margin {margin}", visible)
                    # Where the margin would have put it, it does not match once the text shows
                    # (gnome-text-editor 48 maps blank and draws the file a second or more
                    # later), while it goes on matching where it should.
                    right = f"{visible[0] + REGION[0]},{visible[1] + REGION[1]}"
                    wrong = (f"{visible[0] + REGION[0] - margin[0]},"
                             f"{visible[1] + REGION[1] - margin[2]}")

                    def tells_apart():
                        return (xclients.probe(xs, "mirror", mirror, "--screen", right)[0] == 0
                                and xclients.probe(xs, "mirror", mirror, "--screen",
                                                   wrong)[0] != 0)
                    harness.wait_until(tells_apart, 10, "the region to show enough to tell the "
                                       "offsets apart, and the mirror the right one")
                    # Maximized, the toolkit drops the margin; restored, it is back. The
                    # maximized window lies under the mirror, which covers the region's rows
                    # from the screen's y = 400 on; the compositor shades the rows just above
                    # with the mirror's shadow (xfwm4 4.20: y 392-399), which are left out.
                    maximize = ["wmctrl", "-i", "-r", window, "-b"]
                    xs.run([*maximize, "add,maximized_vert,maximized_horz"])
                    harness.wait_until(lambda: gtk_frame_extents(xs, window) == (0, 0, 0, 0),
                                       10, f"{name} maximized without its margin")
                    shows_region(xs, mirror, f"{name} maximized", (0, 0), "--area",
                                 f"{mirror_size(xs, mirror)[0]},{400 - SHADOW_REACH - REGION[1]}")
                    xs.run([*maximize, "remove,maximized_vert,maximized_horz"])
                    harness.wait_until(lambda: gtk_frame_extents(xs, window) == margin, 10,
                                       f"{name} restored with its margin")
                    harness.wait_until(lambda: visible_part(xs, window) == visible, 10,
                                       f"{name} back at {visible}")
                    shows_region(xs, mirror, f"{name} restored", visible)
                    print(f"\n{name}: margin {margin}, the mirror at {REGION} of the visible "
                          "top-left, also maximized and restored", file=sys.stderr)
                    xclients.quit_with_q(term)


# A page of pixels that differ from their neighbours, so that a copy from any other place shows.
NOISE_PAGE = """<!DOCTYPE html><html><body style="margin:0;overflow:hidden">
<canvas id="c" width="1600" height="1200"></canvas><script>
const c = document.getElementById("c").getContext("2d"), d = c.createImageData(1600, 1200);
for (let i = 0, x = 7; i < d.data.length; i += 4) {
  x = (Math.imul(x, 1103515245) + 12345) & 0x7fffffff;
  d.data.set([x & 255, (x >> 8) & 255, (x >> 16) & 255, 255], i);
}
c.putImageData(d, 0, 0);
</script></body></html>
"""


class Chromium(unittest.TestCase):
    """Chromium draws its own frame and announces it in _GTK_FRAME_EXTENTS everywhere; whether
    the user sees that margin depends on the desktop. Under openbox it is a painted border: of a
    24-bit window without a compositor, opaque all over by its opaque region under picom. Under
    xfwm4 with its compositor it is a see-through shadow outside the opaque region. The region
    starts at the top-left corner the user sees, compared with the screen's own pixels."""

    def run_under(self, wm, margin_seen):
        if not shutil.which("chromium"):
            self.fail("chromium is not installed (scripts/deps.sh wm)")
        session = wm_matrix.Session(wm)
        self.addCleanup(session.close)
        xs = session.xs
        tmp = xs.tmp.name
        page = os.path.join(tmp, "noise.html")
        with open(page, "w") as f:
            f.write(NOISE_PAGE)
        command = ["chromium", f"--user-data-dir={os.path.join(tmp, 'chromium')}",
                   "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync", "--disable-gpu",
                   "--window-position=700,60", "--window-size=1000,760", f"file://{page}"]
        if os.getuid() == 0:
            command.insert(1, "--no-sandbox")  # it refuses root otherwise
        log = open(os.path.join(tmp, "chromium.log"), "wb")
        self.addCleanup(log.close)
        proc = xs.spawn(command, stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(harness.end_process, proc)

        def window():
            if proc.poll() is not None:
                raise AssertionError(f"chromium exited with {proc.returncode}")
            out = xs.run(["xdotool", "search", "--onlyvisible", "--pid", str(proc.pid)],
                         check=False).split()
            framed = [w for w in out if gtk_frame_extents(xs, w)]
            return framed[0] if framed else None
        window = harness.wait_until(window, 60, "chromium's window with _GTK_FRAME_EXTENTS")
        margin = gtk_frame_extents(xs, window)
        self.assertNotEqual(margin, (0, 0, 0, 0), "no margin to tell by")
        _, (x, y, _, _) = xclients.frame(xs, window)
        unseen = (0, 0) if margin_seen else (margin[0], margin[2])
        seen = (x + unseen[0], y + unseen[1])
        other = (x + margin[0] - unseen[0], y + margin[2] - unseen[1])
        pointer = (seen[0] + 50, seen[1] + 300)  # on the page, left of the region's columns
        with xclients.start(xs, pointer) as term:
            mirror = xclients.pick(xs, term, pointer)

            def matches(corner):
                status, _ = xclients.probe(xs, "mirror", mirror, "--screen",
                                           f"{corner[0] + REGION[0]},{corner[1] + REGION[1]}")
                return status == 0
            # Once the page's noise is drawn, no copy matches the screen from both corners.
            harness.wait_until(lambda: not (matches(seen) and matches(other)), 30,
                               "the page drawn", interval=0.1)
            shows_region(xs, mirror, f"chromium under {wm} with margin {margin}", seen)
            self.assertFalse(matches(other), "the region shows too little to tell")
            print(f"\nchromium under {wm}: margin {margin}, "
                  f"{'seen' if margin_seen else 'unseen'}, the mirror at {REGION} of {seen}",
                  file=sys.stderr)
            xclients.quit_with_q(term)

    def test_openbox_a_painted_border_is_seen(self):
        self.run_under("openbox", True)

    def test_openbox_with_picom_a_border_opaque_by_its_region_is_seen(self):
        self.run_under("openbox_picom", True)

    def test_xfwm4_compositing_a_see_through_margin_is_not(self):
        self.run_under("xfwm4", False)


if __name__ == "__main__":
    unittest.main()
