"""What a native window's PipeWire stream may do to the program: a producer of ours
(tests/fixtures/video_source) that renegotiates its format every few frames, sends hostile crop
regions, changes its shadow from one frame to the next, or is killed mid-stream, and streams
that never come (a remote that is no PipeWire, a node that is not there or never links). The
desktop is headless mutter with PipeWire and WirePlumber, and a ScreenCast portal of ours
(fake_portal.py) that names the producer's node at once. Each case: no sanitizer report, the
mirror exact or black as a closed window's, q -> 0; or one line and picking goes on."""

import contextlib
import os
import re
import signal
import subprocess
import tempfile
import unittest

import harness
import portal_desktop
import xclients
from test_portal import CHOOSER, START_LINE, stderr_is

VIDEO_SOURCE = os.path.join(harness.FIXTURES, "video_source")


def pipewire_version():
    """The session's PipeWire, (major, minor), as its daemon says."""
    out = subprocess.run(["pipewire", "--version"], capture_output=True, text=True, timeout=20,
                         stdin=subprocess.DEVNULL).stdout
    return tuple(map(int, re.search(r"libpipewire (\d+)\.(\d+)", out).groups()))


def failed(cause):
    return (f"peephole: the desktop's window chooser failed ({cause}); point at a window and "
            f"press space to try again\n").encode()


class VideoSource:
    """The producer, with args as the fixture takes them; node is its PipeWire node."""

    def __init__(self, desktop, *args):
        self.proc = desktop.spawn([VIDEO_SOURCE, *args], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        status = harness.read_line(self.proc.stdout, 10, "video_source")
        assert status.startswith("ready "), status
        self.node = status.split()[1]

    def command(self, line):
        self.proc.stdin.write(f"{line}\n".encode())
        self.proc.stdin.flush()
        return harness.read_line(self.proc.stdout, 10, f"video_source's answer to {line}")

    def formats(self):
        return int(self.command("stats").split()[3])

    def close(self):
        harness.end_process(self.proc)
        self.proc.stdin.close()
        self.proc.stdout.close()


class StreamFaults(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.desktop = portal_desktop.PortalDesktop()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    @contextlib.contextmanager
    def case(self):
        """One case of a table: what it started ends with it, whatever became of it."""
        try:
            yield
        finally:
            self.doCleanups()

    def source(self, *args):
        source = VideoSource(self.desktop, *args)
        self.addCleanup(source.close)
        return source

    def choose(self, *portal_args):
        """The program, and a space with no X window about: the portal names its node at once.
        Returns the terminal and the file of standard error."""
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        err = os.path.join(tmp.name, "stderr")
        # The last case's mirror is gone once the X server has seen its client go.
        harness.wait_until(lambda: not xclients.mirror_windows(self.desktop), 10, "no mirror window")
        self.desktop.start_portal(*portal_args)
        self.addCleanup(self.desktop.portal_lines)
        term = harness.Terminal([harness.PEEPHOLE], self.desktop.env, stderr=err)
        self.addCleanup(term.close)
        term.wait_for(b"Select window and Hit Spacekey.")
        stderr_is(err, START_LINE)
        term.type(" ")
        stderr_is(err, START_LINE + CHOOSER)
        return term, err

    def mirror_source(self, *args, area=""):
        """The producer's window chosen and mirrored from its visible top-left (in its top-left
        area, W,H)."""
        source = self.source(*args)
        term, err = self.choose("--node", source.node)
        term.wait_for(b"q: quit", 15)
        mirror = xclients.find_mirror(self.desktop)
        xclients.wait_for_mirror_content(self.desktop, mirror, *(("--area", area) if area else ()))
        return source, term, err, mirror

    def quit_clean(self, term, err):
        xclients.quit_with_q(term)
        stderr_is(err, START_LINE + CHOOSER, timeout=0)

    def test_renegotiating_producer_shows_its_newest_frames_exactly(self):
        # Sizes up and down, a new format every 3 frames, as a desktop renegotiates on every
        # resize of the shared window.
        source, term, err, mirror = self.mirror_source(
            "--renegotiate", "3", "--sizes", "1200x800,760x520,1920x1080,800x600")
        harness.wait_until(lambda: source.formats() > 30, 30, "30 renegotiations")
        self.assertEqual(source.command("renegotiate 0"), "renegotiate 0")
        for line, answer, expected in (
                ("size 900x650", "sized 900x650", ()),
                ("invert", "inverted", ("--invert",)),
                # Smaller than the region: the rest of the mirror is the mirror's grey.
                ("size 600x400", "sized 600x400", ("--invert", "--area", "500,250")),
                ("invert", "inverted", ("--area", "500,250"))):
            with self.subTest(line):
                self.assertEqual(source.command(line), answer)
                xclients.wait_for_mirror_content(self.desktop, mirror, *expected)
        self.quit_clean(term, err)

    def test_hostile_crop_regions_are_clamped_into_the_frame(self):
        # The crop's size is unsigned: 0x80000000 and 0xffffffff are no int. A frame 200 rows
        # high ends inside the region: the mirror's grey below its 50 rows.
        for crop, size, area in (("0,0,2147483648,2147483648", "800x200", "640,50"),
                                 ("30,20,4294967295,4294967295", "1000x700", "")):
            with self.subTest(crop), self.case():
                _, term, err, _ = self.mirror_source("--crop", crop, "--size", size, area=area)
                self.quit_clean(term, err)

    def test_visible_part_follows_the_shadow_from_frame_to_frame(self):
        # libadwaita's shadow, wider at the bottom; then, at the same size and crop, a frame
        # without it and one with GTK 3's, as frames in transition to and from maximized are.
        source, term, err, mirror = self.mirror_source("--shadow", "61,55,61,67")
        for shadow in ("0,0,0,0", "26,23,26,29"):
            with self.subTest(shadow):
                self.assertEqual(source.command(f"shadow {shadow}"), "shadowed")
                xclients.wait_for_mirror_content(self.desktop, mirror)
        self.quit_clean(term, err)

    def test_killed_producer_ends_the_stream_black(self):
        source, term, err, mirror = self.mirror_source()
        harness.end_process(source.proc, signal.SIGKILL)
        xclients.wait_for_mirror_content(self.desktop, mirror, "--solid", "000000")
        self.quit_clean(term, err)

    def test_only_the_main_thread_takes_the_terminal_signals(self):
        # The stream's PipeWire thread inherits a mask with the signals whose handlers put the
        # terminal back (the stops too); the main thread, which runs those handlers, has none
        # of them blocked.
        source, term, err, mirror = self.mirror_source()
        handled = sum(1 << (sig - 1) for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT,
                                                 signal.SIGTERM, signal.SIGCONT, signal.SIGTSTP,
                                                 signal.SIGTTIN, signal.SIGTTOU))
        masks = {}
        for task in os.listdir(f"/proc/{term.proc.pid}/task"):
            with open(f"/proc/{term.proc.pid}/task/{task}/status") as f:
                status = dict(line.split(":\t", 1) for line in f.read().splitlines()
                              if ":\t" in line)
            masks[status["Name"].strip()] = int(status["SigBlk"], 16) & handled
        self.assertEqual(masks.get("peephole-stream"), handled, masks)
        self.assertEqual(masks.get("peephole"), 0, masks)
        self.quit_clean(term, err)

    def test_stream_that_never_comes_is_one_line_and_picking_goes_on(self):
        cases = (
            ("a remote that is no PipeWire", ("--remote", "devnull"), None,
             "the portal's PipeWire remote closed the connection"),
            ("a node that is not there", ("--node", "999999"), None,
             "PipeWire has no node 999999"),
            # A format that the program does not take: the node never links. PipeWire 1.4 ends
            # such a stream at once; 0.3 leaves it waiting, and the program gives up.
            ("a node that never links", (), ("--rgb",),
             "the PipeWire stream failed: no more input formats" if pipewire_version() >= (1, 4)
             else "PipeWire node {node} did not start streaming within 5 s"),
        )
        for name, portal_args, source_args, cause in cases:
            with self.subTest(name), self.case():
                node = ""
                if source_args is not None:
                    node = self.source(*source_args).node
                    portal_args = ("--node", node)
                term, err = self.choose(*portal_args)
                line = failed(cause.format(node=node))
                stderr_is(err, START_LINE + CHOOSER + line, timeout=15)
                # Nothing mirrored; the next space asks the chooser again.
                self.assertNotIn(b"q: quit", term.text())
                term.type(" ")
                stderr_is(err, START_LINE + CHOOSER + line + CHOOSER)
                self.assertIsNone(term.proc.poll())


if __name__ == "__main__":
    unittest.main()
