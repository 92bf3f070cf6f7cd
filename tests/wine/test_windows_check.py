"""windows_check.exe under Wine, for its mechanics only (what it finds matters on real Windows):
it starts, prints one line for each check, calls nothing that aborts the process under Wine,
and ends with status 0; against Wine's own dwmapi, which has no thumbnails, and against the
stand-in compositor beside a copy of the program. Pick mode is driven through a real
pseudo-terminal, as Peephole is."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
from harness import Terminal, XServer, end_process, wait_until  # noqa: E402
from test_wine import Screen, decode  # noqa: E402

CHECK = os.environ["PEEPHOLE_WINDOWS_CHECK"]
HELPERS = os.environ["PEEPHOLE_WINE_HELPERS"]
STANDIN = os.environ["PEEPHOLE_STANDIN_DWM"]  # the stand-in compositor's dwmapi.dll

CHECKS = ["composition", "thumbnail", "origin", "gdi", "edge", "shrunk", "menu", "dpi",
          "system-aware", "monitor", "minimized", "restore", "cloaked", "desktop",
          "mirror desktop", "fullscreen", "hung", "focus", "occluded", "browser", "elevated",
          "unregister", "closed"]
# The lines that need no thumbnail.
WITHOUT_THUMBNAIL = {"focus", "occluded", "browser"}
NO_THUMBNAIL = "not checked: no thumbnail: DwmRegisterThumbnail 0x80004001 (not implemented)"
TARGET = (660, 60, 780, 540)  # the target's client area: its region lies at screen 760..1400
DEVNULL = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WindowsCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = XServer(1600, 900)
        cls.addClassCleanup(cls.x.close)
        cls.tmp = tempfile.mkdtemp(prefix="peephole-wincheck-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.env = dict(cls.x.env, WINEPREFIX=os.path.join(cls.tmp, "prefix"), WINEARCH="win64",
                       WINEDEBUG="-all", HOME=cls.tmp,
                       XDG_CACHE_HOME=os.path.join(cls.tmp, "cache"),
                       WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        os.makedirs(cls.env["WINEPREFIX"])
        cls.addClassCleanup(subprocess.run, ["wineserver", "-k"], env=cls.env, timeout=20,
                            **DEVNULL)
        subprocess.run(["wineserver", "-p60"], env=cls.env, timeout=20, check=True, **DEVNULL)
        subprocess.run(["wine", "wineboot", "-i"], env=cls.env, timeout=60, check=True,
                       **DEVNULL)

    def program(self, standin):
        """A copy of windows_check.exe in a folder of its own, with the stand-in beside it."""
        folder = tempfile.mkdtemp(dir=self.tmp)
        shutil.copy(CHECK, folder)
        env = dict(self.env)
        if standin:
            shutil.copy(STANDIN, os.path.join(folder, "dwmapi.dll"))
            env["WINEDLLOVERRIDES"] += ";dwmapi=n,b"
        return os.path.join(folder, os.path.basename(CHECK)), env

    def run_checks(self, standin=False, **extra):
        exe, env = self.program(standin)
        res = subprocess.run(["wine", exe], env=dict(env, **extra), capture_output=True,
                             stdin=subprocess.DEVNULL, timeout=150)
        self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace"))
        lines = res.stdout.decode().split("\r\n")
        self.assertEqual(lines.pop(), "")
        self.assertRegex(lines[0], r"^system: Windows [0-9.]+, Wine [0-9.]+, screen 1600x900$")
        names = [line.split(": ", 1)[0] for line in lines[2:]]
        self.assertEqual(names, CHECKS, res.stdout.decode())
        return lines[1], {line.split(": ", 1)[0]: line.split(": ", 1)[1] for line in lines[2:]}

    def test_under_wines_own_dwmapi_every_check_says_why_it_did_not_run(self):
        dwmapi, found = self.run_checks()
        self.assertEqual(dwmapi, "dwmapi: Wine's own; not called: DwmQueryThumbnailSourceSize")
        self.assertRegex(found["thumbnail"], r"^failed: DwmRegisterThumbnail 0x80004001 "
                                             r"\(not implemented\)")
        for name in CHECKS[2:]:
            with self.subTest(name):
                if name not in WITHOUT_THUMBNAIL:
                    self.assertEqual(found[name], NO_THUMBNAIL)

    def test_under_the_standin_the_checks_run_on_its_thumbnails(self):
        log = os.path.join(self.tmp, "dwm.log")
        dwmapi, found = self.run_checks(standin=True, PEEPHOLE_DWM_LOG=log)
        self.assertEqual(dwmapi, "dwmapi: a native one beside the program; not called: DwmFlush, "
                                 "DwmSetWindowAttribute")
        self.assertRegex(found["thumbnail"], r"^registered and shown: the region exact "
                                             r"\(exact 30000,")
        self.assertEqual(found["origin"], "the mirror's client area: rcDestination (0,0) is its "
                                          "client (0,0)")
        self.assertRegex(found["unregister"], r"^0x00000000 \(ok\); then nothing drawn: the "
                                              r"mirror's background")
        for name in CHECKS:
            with self.subTest(name):
                self.assertNotIn("no thumbnail", found[name])
        # It leaves no thumbnail behind.
        with open(log) as f:
            calls = f.read()
        registered = re.findall(r"^DwmRegisterThumbnail .* thumbnail=(\d+) -> 0x00000000$", calls,
                                re.M)
        unregistered = re.findall(r"^DwmUnregisterThumbnail thumbnail=(\d+) -> 0x00000000$",
                                  calls, re.M)
        self.assertTrue(registered)
        self.assertEqual(sorted(registered), sorted(unregistered))

    def test_a_thumbnail_refused_or_never_drawn_is_told_as_such(self):
        cases = [
            ({"PEEPHOLE_DWM_COMPOSITION": "off"},
             r"^failed: DwmRegisterThumbnail 0x80263001 \(composition disabled\)"),
            # The control: the stand-in keeps the thumbnail but never draws it.
            ({"PEEPHOLE_DWM_DRAW": "off"},
             r"^registered, but nothing drawn: the mirror's background \(exact 0,"),
        ]
        for extra, thumbnail in cases:
            with self.subTest(extra):
                _, found = self.run_checks(standin=True, **extra)
                self.assertRegex(found["thumbnail"], thumbnail)

    def test_pick_mode_compares_the_picked_windows_thumbnail_with_the_screen(self):
        self.pick(standin=True)

    def test_pick_mode_without_thumbnails_reports_the_refusal_and_the_plain_copy(self):
        self.pick(standin=False)

    def pick(self, standin):
        left, top, width, height = TARGET
        target = self.x.spawn(["wine", os.path.join(HELPERS, "target.exe"), "peephole target",
                               str(left), str(top), str(width), str(height)], env=self.env)
        self.addCleanup(end_process, target)
        exe, env = self.program(standin)
        self.x.run(["xdotool", "mousemove", str(left + 400), str(top + 100)])
        out_path = os.path.join(os.path.dirname(exe), "stdout")
        term = Terminal(["wine", os.path.join(HELPERS, "console_run.exe"), windows_path(exe),
                         "--pick"], env, stdout=out_path)
        self.addCleanup(term.close)

        def out():
            with open(out_path, "rb") as f:
                return f.read().decode()

        wait_until(lambda: "press space" in out(), 60, "pick mode's prompt")
        # The target drawn: its window's first paint comes before its pattern is on the screen.
        wait_until(lambda: self.shown(TARGET), 30, "the target on the screen")
        term.type(" ")
        wait_until(lambda: "register: " in out(), 30, "the register line")
        if standin:
            wait_until(lambda: "watch  2 s" in out(), 30, "the watch")
        term.type("q")
        self.assertEqual(term.wait(30), 0, out())
        text = out()
        self.assertIn('window: "peephole target" class PeepholeTarget, top-level', text)
        self.assertIn("region: client (100,150) 640x360\r\n", text)
        # The target's awareness as the system gives it (Wine makes a DPI-aware one per-monitor).
        self.assertRegex(text, r"\r\ndpi: (DPI-unaware|system-aware|per-monitor aware), 96 dpi "
                               r"\(this program: per-monitor aware, 96 dpi\)\r\nregion: ")
        # The target draws with GDI: the plain copy is the screen's, which shows the comparison
        # sees what it should.
        self.assertIn("bitblt: exact 230400, within 16 230400, black 0 of 230400 against the "
                      "screen\r\n", text)
        if standin:
            self.assertRegex(text, r"register: 0x00000000 \(ok\); update: 0x00000000 \(ok\)")
            self.assertIn("thumbnail: exact 230400, within 16 230400, black 0 of 230400", text)
            self.assertRegex(text, r"watch  1 s: exact 230400, .* 0 pixels changed")
        else:
            self.assertIn("register: 0x80004001 (not implemented); update: 0x8007007F (not "
                          "called: not safe here)", text)
            self.assertNotIn("thumbnail:", text)

    def shown(self, client):
        left, top, width, height = client
        screen = Screen(self.x.display)
        try:
            rows = screen.rows(left, top, width, height)
        finally:
            screen.close()
        return all(decode(rows[y][x]) == (x, y) for y in range(0, height, 7)
                   for x in range(0, width, 5))

if __name__ == "__main__":
    unittest.main()
