"""The demo as a new user meets it: scripts/demo.sh in a real pseudo-terminal with no desktop,
on a private X screen of its own. It comes up right when openbox is slow to start, and when a
part of it fails it says which, in that program's own words, with its exit status.

    python3 test_demo.py stalled|busy|cold [N]   N starts of the demo; how many came up right

The scripts run from a copy of scripts/, so the picture the demo saves stays out of the tree.
Programs are slowed or made to fail by wrappers of the real ones, earlier on PATH.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "scripts")
SAMPLE_WINDOW = os.path.join(os.path.dirname(os.path.abspath(harness.PEEPHOLE)), "demo",
                             "sample_window")
PEEPHOLE = os.path.abspath(harness.PEEPHOLE)
OPENBOX = shutil.which("openbox")
XVFB = shutil.which("Xvfb")
STALL = 1.5  # seconds

# openbox whose start-up stalls after it has set the work area on the root: it reads its menu
# from a pipe that is written only later, as a cold disk would serve it.
STALLED_OPENBOX = f"""#!/bin/sh
mkdir -p "$WRAP/config/openbox"
rm -f "$WRAP/config/openbox/menu.xml"
mkfifo "$WRAP/config/openbox/menu.xml"
timeout 20 sh -c 'sleep {STALL}; cat /etc/xdg/openbox/menu.xml >"$0" && touch "$1"' \\
    "$WRAP/config/openbox/menu.xml" "$WRAP/menu-read" </dev/null >/dev/null 2>&1 &
XDG_CONFIG_HOME=$WRAP/config exec {OPENBOX} "$@"
"""

# openbox sharing one core, at the lowest priority, with a process that never sleeps.
BUSY_OPENBOX = f"""#!/bin/sh
exec taskset -c "$BUSY_CORE" nice -n 19 {OPENBOX} "$@"
"""

# openbox started with its files out of the page cache, as on a fresh machine: those that no
# running process maps are read from the disk again.
COLD_OPENBOX = f"""#!/bin/sh
"{sys.executable}" "{os.path.abspath(__file__)}" evict
exec {OPENBOX} "$@"
"""
COLD_FILES = ["/etc/xdg/openbox", "/usr/share/themes", "/etc/fonts", "/var/cache/fontconfig",
              "/usr/share/fonts"]


def evict():
    """Drops the cached pages of openbox, its libraries and what it reads: clean pages, which
    the kernel reads again when they are next wanted."""
    ldd = subprocess.run(["ldd", OPENBOX], capture_output=True, text=True).stdout
    libraries = [word for word in ldd.split() if word.startswith("/")]
    for top in [OPENBOX, *libraries, *COLD_FILES]:
        for folder, _, names in os.walk(top) if os.path.isdir(top) else [("", [], [top])]:
            for name in names:
                try:
                    fd = os.open(os.path.join(folder, name), os.O_RDONLY | os.O_NOFOLLOW)
                except OSError:
                    continue
                try:
                    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                finally:
                    os.close(fd)


def wrapper(line):
    return f"#!/bin/sh\n{line}\n"


class Demo:
    """scripts/demo.sh started in a terminal, with wrappers: {name: text}, where name is on
    PATH or, for peephole and sample_window, in the build folder the demo is given."""

    def __init__(self, wrappers=(), env=()):
        self.tmp = tempfile.TemporaryDirectory(prefix="peephole-demo-test-")
        root = self.tmp.name
        os.makedirs(os.path.join(root, "tree", "scripts"))
        for script in ("demo.sh", "xscreen.sh"):
            shutil.copy(os.path.join(SCRIPTS, script), os.path.join(root, "tree", "scripts"))
        self.build = os.path.join(root, "build")
        os.makedirs(os.path.join(self.build, "demo"))
        bin_dir = os.path.join(root, "bin")
        os.mkdir(bin_dir)
        places = {"peephole": os.path.join(self.build, "peephole"),
                  "sample_window": os.path.join(self.build, "demo", "sample_window")}
        os.symlink(PEEPHOLE, places["peephole"])
        os.symlink(SAMPLE_WINDOW, places["sample_window"])
        for name, text in dict(wrappers).items():
            path = places.get(name, os.path.join(bin_dir, name))
            if os.path.lexists(path):
                os.unlink(path)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        wrap = self.wrap = os.path.join(root, "wrap")
        os.mkdir(wrap)
        run_env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], WRAP=wrap,
                       TMPDIR=root, **dict(env))
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"):
            run_env.pop(name, None)
        self.shot = os.path.join(root, "tree", "build", "peephole-demo.png")
        self.term = harness.Terminal(
            [os.path.join(root, "tree", "scripts", "demo.sh"), self.build], run_env)

    def run_through(self):
        """Picks the sample window and quits; returns the demo's exit status."""
        self.expect("Select window and Hit Spacekey", 60)
        self.term.type(" ")
        self.expect("q: quit", 20)
        self.term.type("q")
        return self.term.wait(20)

    def expect(self, needle, timeout):
        def shown():
            if needle.encode() in self.term.text():
                return True
            if self.term.proc.poll() is not None:
                raise AssertionError(f"the demo ended before {needle!r}: {self.text()}")
            return False

        harness.wait_until(shown, timeout, f"{needle!r} from the demo", interval=0.05)

    def ended(self, timeout=30):
        """The demo's exit status, once it has ended by itself."""
        try:
            return self.term.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the demo did not end: {self.text()}") from None

    def wrap_file(self, name):
        """A file in the folder that the wrappers share."""
        return os.path.join(self.wrap, name)

    def text(self):
        return self.term.text().decode(errors="replace")

    def close(self):
        # Its EXIT trap ends what it started.
        harness.end_process(self.term.proc, signal.SIGTERM, 10)
        self.term.close()
        self.tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Start(unittest.TestCase):
    def test_comes_up_while_openbox_is_still_starting(self):
        # The sample window mapped while openbox still reads its menu stays unmapped for good;
        # the demo must wait for the end of openbox's start-up.
        for run in range(3):
            with self.subTest(run=run), Demo({"openbox": STALLED_OPENBOX}) as demo:
                status = demo.run_through()
                self.assertEqual(status, 0, demo.text())
                self.assertTrue(os.path.exists(demo.shot), demo.text())
                # The control: openbox did stall, and read its menu when let go.
                self.assertTrue(os.path.exists(demo.wrap_file("menu-read")))


class Failure(unittest.TestCase):
    """A part that fails is named, with its own last words and its exit status."""

    def test_each_part_is_named(self):
        cases = [
            ("Xvfb", {"Xvfb": wrapper(f'exec {XVFB} "$@" -bogus')},
             ["demo.sh: Xvfb exited with status 1", "Unrecognized option: -bogus"]),
            ("openbox", {"openbox": wrapper(f'exec {OPENBOX} "$@" --bogus')},
             ["demo.sh: openbox exited with status 1", 'Invalid command line argument "--bogus"']),
            ("sample window",
             {"sample_window": wrapper(f'DISPLAY=:none exec {SAMPLE_WINDOW} "$@"')},
             ["demo.sh: sample_window exited with status 1",
              "sample_window: cannot open display :none"]),
            ("peephole", {"peephole": wrapper(f'DISPLAY=:none exec {PEEPHOLE} "$@"')},
             ["peephole: ", "demo: peephole exited with status 1"]),
        ]
        for part, wrappers, words in cases:
            with self.subTest(part), Demo(wrappers) as demo:
                status = demo.ended()
                self.assertNotEqual(status, 0, demo.text())
                for needle in words:
                    self.assertIn(needle, demo.text())
                self.assertNotIn("timed out", demo.text())


def figures(condition, runs):
    """Starts the demo runs times under condition, a few side by side; prints how many came up
    right, and the last line of each that did not."""
    wrappers = {"stalled": {"openbox": STALLED_OPENBOX}, "busy": {"openbox": BUSY_OPENBOX},
                "cold": {"openbox": COLD_OPENBOX}}
    env, spinner = {}, None
    if condition == "busy":
        core = max(os.sched_getaffinity(0))
        env["BUSY_CORE"] = str(core)
        spinner = subprocess.Popen(["taskset", "-c", str(core), "nice", "-n", "19",
                                    sys.executable, "-c", "while True: pass"])
    right, failures = 0, []
    group = 5 if condition == "stalled" else 1
    try:
        for first in range(0, runs, group):
            demos = [Demo(wrappers[condition], env) for _ in range(min(group, runs - first))]
            for demo in demos:
                try:
                    ok = demo.run_through() == 0
                except AssertionError:
                    ok = False
                right += ok
                if not ok:
                    failures.append((demo.text().strip().splitlines() or [""])[-1])
                demo.close()
    finally:
        harness.end_process(spinner)
    print(f"{condition}: {right}/{runs} came up right")
    for line in sorted(set(failures)):
        print(f"  {failures.count(line)} x {line}")


if __name__ == "__main__":
    if sys.argv[1:] == ["evict"]:
        evict()
    elif len(sys.argv) > 1 and sys.argv[1] in ("stalled", "busy", "cold"):
        figures(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 20)
    else:
        unittest.main()
