"""The mirror copies only when what it shows may have changed: after every kind of change it
shows the exact pixels, and once nothing changes it stops drawing, read back with DAMAGE on the
mirror. On a server with Composite, on one without, and with the bare desktop picked."""

import unittest

import harness
import xclients
from xclients import PatternWindow

CHILD = "300,200,200,150"  # inside the copied region, which starts at (100, 150) of the client
TARGET_AT = (700, 0)


def damage(xs, window, seconds):
    status, out = xclients.probe(xs, "damage", window, str(seconds))
    assert status == 0, out
    return int(out.split()[1])


def wait_quiet(xs, mirror, what):
    """The mirror is drawn into no more: no DAMAGE on it for a while."""
    harness.wait_until(lambda: damage(xs, mirror, 0.25) == 0, 5,
                       f"the mirror to stop drawing after {what}", interval=0)


class Session:
    """Peephole mirroring one pick on its own server, with the windows the steps use."""

    def __init__(self, xs, pointer):
        self.xs = xs
        self.term = xclients.start(xs, pointer)
        self.mirror = xclients.pick(xs, self.term, pointer)
        self.others = []

    def window(self, *args):
        w = PatternWindow(self.xs, *args)
        self.others.append(w)
        return w

    def above_all(self, window):
        xs = self.xs
        xs.run(["wmctrl", "-i", "-r", window.id, "-b", "add,above"])
        xs.run(["wmctrl", "-i", "-a", window.id])
        harness.wait_until(lambda: xclients.probe(xs, "above", window.id, self.mirror)[0] == 0,
                           5, "the cover above the mirror")

    def close(self):
        for w in self.others:
            w.close()
        self.term.close()


class Steps(unittest.TestCase):
    def check(self, xs, session, name, expect):
        with self.subTest(step=name):
            try:
                xclients.wait_for_mirror_content(xs, session.mirror, *expect, timeout=5)
                wait_quiet(xs, session.mirror, name)
            except AssertionError as e:
                self.fail(f"{name}: {e}")

    def run_target_steps(self, xs, composite):
        """A target with a child, picked, then changed, covered, moved, resized, minimized and
        restored, with the mirror enlarged, shrunk and moved; each step's pixels checked.
        Without Composite the parts of the target that the screen does not show are not copied,
        and the server paints the mirror's grey there at each copy."""
        with PatternWindow(xs, "--at", "%d,%d" % TARGET_AT, "--child", CHILD) as target:
            _, (cx, cy, _, _) = xclients.frame(xs, target.id)
            pointer = (cx + 50, cy + 50)
            session = Session(xs, pointer)
            mirror = session.mirror
            child = ["--child", CHILD] + ([] if composite else ["--clipped", target.id])

            def move(window, x, y):
                xs.run(["xdotool", "windowmove", "--sync", window, str(x), str(y)])

            def size(window, w, h):
                xs.run(["xdotool", "windowsize", "--sync", window, str(w), str(h)])

            def cover(at, size_):
                return session.window("--at", at, "--size", size_, "--solid", "00ff00")

            try:
                steps = [
                    ("picked", lambda: None, child),
                    ("source inverted", target.invert, child + ["--invert"]),
                    ("source inverted back", target.invert, child),
                    ("child alone changed", lambda: target.invert("invert-child"),
                     child[2:]),
                    ("child changed back", lambda: target.invert("invert-child"), child),
                    ("mirror covered and uncovered",
                     lambda: (session.above_all(c := cover("0,380", "700x420")), c.close()),
                     child),
                    ("source covered", lambda: cover("%d,%d" % (cx + 150, cy + 200), "300x200"), child),
                    ("source uncovered", lambda: session.others.pop().close(), child),
                    ("source moved", lambda: move(target.id, 650, 60), child),
                    ("source partly off-screen", lambda: move(target.id, 1300, 500), child),
                    ("source back on screen", lambda: move(target.id, 700, 0), child),
                    ("source under the mirror", lambda: move(target.id, 0, 250), child),
                    ("source back from under the mirror", lambda: move(target.id, 700, 0),
                     child),
                    ("source enlarged", lambda: size(target.id, 900, 700), child),
                    ("source shrunk", lambda: size(target.id, 800, 600), child),
                    ("source minimized",
                     lambda: xs.run(["xdotool", "windowminimize", "--sync", target.id]),
                     ["--solid", "000000"]),
                    ("source restored", lambda: xs.run(["wmctrl", "-i", "-a", target.id]), child),
                    ("mirror enlarged", lambda: size(mirror, 900, 500),
                     child + ["--area", "640,360"]),
                    ("mirror shrunk", lambda: size(mirror, 400, 200), child),
                    ("mirror moved", lambda: move(mirror, 100, 500), child),
                ]
                for name, step, expect in steps:
                    step()
                    self.check(xs, session, name, expect)
                xclients.quit_with_q(session.term)
            finally:
                session.close()

    def test_redirected_target(self):
        with harness.XServer(1600, 1000) as xs:
            self.run_target_steps(xs, True)

    def test_target_on_a_server_without_composite(self):
        with harness.XServer(1600, 1000, extra_args=("-extension", "Composite")) as xs:
            self.run_target_steps(xs, False)

    def test_bare_desktop_with_the_mirror_inside_the_region(self):
        """The region (100, 150, 640 x 360) of the screen holds part of the mirror itself, so
        the mirror shows itself: exact is what the screen shows there, nested images and all."""
        with harness.XServer(1600, 1000) as xs, PatternWindow(xs, "--root") as root:
            pointer = (1500, 950)
            session = Session(xs, pointer)
            mirror = session.mirror
            screen = ["--screen", "100,150"]

            def window(at, size_):
                return session.window("--at", at, "--size", size_, "--solid", "ff00ff")

            try:
                steps = [
                    ("picked", lambda: None, screen),
                    ("desktop inverted", root.invert, screen),
                    ("window opened on the region", lambda: window("300,200", "200x150"), screen),
                    ("window closed", lambda: session.others.pop().close(), screen),
                    ("mirror covered and uncovered",
                     lambda: (session.above_all(c := window("0,380", "700x420")), c.close()),
                     screen),
                    ("mirror moved further in", lambda: xs.run(
                        ["xdotool", "windowmove", "--sync", mirror, "150", "250"]), screen),
                    ("mirror enlarged", lambda: xs.run(
                        ["xdotool", "windowsize", "--sync", mirror, "800", "450"]),
                     screen + ["--area", "640,360"]),
                    ("mirror shrunk", lambda: xs.run(
                        ["xdotool", "windowsize", "--sync", mirror, "400", "200"]), screen),
                ]
                for name, step, expect in steps:
                    step()
                    self.check(xs, session, name, expect)
                xclients.quit_with_q(session.term)
            finally:
                session.close()


class WithoutDamage(unittest.TestCase):
    def test_every_pass_copies_and_every_change_shows(self):
        with harness.XServer(1600, 1000, extra_args=("-extension", "DAMAGE")) as xs, \
                PatternWindow(xs, "--at", "%d,%d" % TARGET_AT) as target:
            _, (cx, cy, _, _) = xclients.frame(xs, target.id)
            pointer = (cx + 50, cy + 50)
            with xclients.start(xs, pointer) as term:
                mirror = xclients.pick(xs, term, pointer)
                xclients.wait_for_mirror_content(xs, mirror)
                target.invert()
                xclients.wait_for_mirror_content(xs, mirror, "--invert")
                xs.run(["xdotool", "windowminimize", "--sync", target.id])
                xclients.wait_for_mirror_content(xs, mirror, "--solid", "000000")
                xclients.quit_with_q(term)


if __name__ == "__main__":
    unittest.main()
