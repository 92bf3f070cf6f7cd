"""The real peephole.exe: what the executable declares, and a whole run under Wine on a private
X server with openbox, typed at through a real pseudo-terminal.

The target is a top-level window of our own (target.exe) whose every pixel encodes its client
coordinates, so a mirror pixel tells which window and which point it was copied from."""

import contextlib
import ctypes
import ctypes.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
from harness import Terminal, XServer, end_process, wait_until  # noqa: E402

PEEPHOLE = os.environ["PEEPHOLE_EXE"]
HELPERS = os.environ["PEEPHOLE_WINE_HELPERS"]
# Runs a Windows program in the unit tests' prefix, without a display.
WINE_RUN = os.environ["PEEPHOLE_WINE_RUN"]
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
    VERSION = re.search(r"project\(peephole VERSION ([0-9.]+)", f.read()).group(1)
OBJDUMP = os.environ.get("PEEPHOLE_OBJDUMP", "x86_64-w64-mingw32-objdump")
# The stand-in compositor's dwmapi.dll (standin_dwm/dwmapi.cpp).
STANDIN_DWM = os.environ["PEEPHOLE_STANDIN_DWM"]

SCREEN = (1600, 900)
# The target's client area on the screen. Its region (100..740, 150..510) lies at screen x
# 760..1400, clear of the mirror at x 0..640.
TARGET = (660, 60, 780, 540)
TARGET_TITLE = "peephole target"
MIRROR_TITLE = "Hello, there!"
POINTER = (1060, 160)  # inside the target's client area

DEVNULL = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def objdump(*args, exe=PEEPHOLE):
    return subprocess.run([OBJDUMP, *args, exe], capture_output=True, text=True,
                          check=True).stdout


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def decode(pixel):
    """The target client coordinates that target.exe encodes into a pixel 0x00RRGGBB."""
    red, green, blue = pixel >> 16 & 255, pixel >> 8 & 255, pixel & 255
    return red | (blue & 15) << 8, green | (blue >> 4) << 8


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class Screen:
    """Reads what is on the X screen itself, independently of Wine."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                       ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                       ctypes.c_ulong, ctypes.c_int]
        self.x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise AssertionError(f"cannot open {display}")
        self.root = self.x11.XDefaultRootWindow(self.dpy)

    def rows(self, left, top, width, height):
        """The rectangle's pixels as 0x00RRGGBB values, a list per row."""
        all_planes, z_pixmap = 0xFFFFFFFF, 2
        image = self.x11.XGetImage(self.dpy, self.root, left, top, width, height, all_planes,
                                   z_pixmap)
        if not image:
            raise AssertionError(f"XGetImage failed for {width}x{height}+{left}+{top}")
        try:
            img = image.contents
            if img.bits_per_pixel != 32 or img.byte_order != 0:
                raise AssertionError("expected a 32-bit little-endian screen")
            rows = []
            for y in range(height):
                line = ctypes.string_at(img.data + y * img.bytes_per_line, 4 * width)
                rows.append([v & 0xFFFFFF for v in memoryview(line).cast("I")])
            return rows
        finally:
            self.x11.XDestroyImage(image)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


class Executable(unittest.TestCase):
    """What a Windows user's system sees in peephole.exe before it runs."""

    def test_is_a_64_bit_console_program_importing_system_dlls_only(self):
        headers = objdump("-p")
        self.assertIn("file format pei-x86-64", headers)
        self.assertRegex(headers, r"Subsystem\s+00000003\s+\(Windows CUI\)")
        dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", headers)}
        # WINMM for the 1 ms timer resolution; DWMAPI for the compositor's thumbnails; msvcrt
        # is the C runtime; ADVAPI32 gives the stack protector of a release build its random
        # canary.
        self.assertEqual(dlls, {"kernel32.dll", "user32.dll", "gdi32.dll", "msvcrt.dll",
                                "winmm.dll", "dwmapi.dll", "advapi32.dll"})

    def test_imports_of_dwmapi_are_all_in_the_stand_in(self):
        # An import the stand-in lacks loads fine under Wine and aborts at its first call.
        def section(headers, start):
            return headers.split(start, 1)[1].split("\n\n", 1)[0]

        # Each import's vma, hint and name; binutils 2.44 puts an ordinal column ("<none>")
        # before the hint, in hexadecimal.
        imported = set(re.findall(r"^\s+[0-9a-f]+\s+(?:<none>\s+)?[0-9a-f]+\s+(\w+)$",
                                  section(objdump("-p"), "DLL Name: dwmapi.dll"), re.M))
        exports = subprocess.run([OBJDUMP, "-p", STANDIN_DWM], capture_output=True, text=True,
                                 check=True).stdout
        # binutils 2.44 gives each name its ordinal and hint too.
        exported = set(re.findall(r"^\s+\[\s*\d+\](?: \+base\[\s*\d+\]\s+[0-9a-f]+)? (\w+)$",
                                  exports.split("[Ordinal/Name Pointer] Table", 1)[1], re.M))
        self.assertEqual(imported, {"DwmRegisterThumbnail", "DwmUpdateThumbnailProperties",
                                    "DwmUnregisterThumbnail", "DwmGetWindowAttribute",
                                    "DwmQueryThumbnailSourceSize"})
        self.assertLessEqual(imported, exported)

    def test_manifest_declares_per_monitor_v2_dpi_awareness(self):
        headers = objdump("-p")
        base = int(re.search(r"ImageBase\s+([0-9a-f]+)", headers).group(1), 16)
        # Type 24 (RT_MANIFEST), name 1: the manifest the loader applies to the process.
        leaf = re.search(r"Entry: ID: 0x000018,.*?Entry: ID: 0x000001,.*?"
                         r"Leaf: Addr: (0x[0-9a-f]+), Size: (0x[0-9a-f]+)", headers, re.S)
        self.assertIsNotNone(leaf, "no manifest resource 1")
        rva, size = int(leaf.group(1), 16), int(leaf.group(2), 16)
        section = re.search(r"\.rsrc\s+[0-9a-f]+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)",
                            objdump("-h"))
        vma, offset = int(section.group(1), 16), int(section.group(2), 16)
        with open(PEEPHOLE, "rb") as f:
            f.seek(offset + base + rva - vma)
            manifest = ET.fromstring(f.read(size))
        settings = ".//{urn:schemas-microsoft-com:asm.v3}windowsSettings/"
        awareness = manifest.find(settings + "{http://schemas.microsoft.com/SMI/2016/"
                                  "WindowsSettings}dpiAwareness")
        aware = manifest.find(settings + "{http://schemas.microsoft.com/SMI/2005/"
                              "WindowsSettings}dpiAware")
        # The first entry the system knows wins; true/pm serves systems older than that field.
        self.assertEqual(awareness.text.split(",")[0].strip(), "PerMonitorV2")
        self.assertEqual(aware.text.strip(), "true/pm")
        identity = manifest.find("{urn:schemas-microsoft-com:asm.v1}assemblyIdentity")
        self.assertEqual(identity.get("version"), VERSION + ".0")

    def test_resources_are_the_executables_alone(self):
        # The unit tests link the same platform library and must not carry its manifest.
        self.assertIn(".rsrc", objdump("-h"))
        self.assertNotIn(".rsrc", objdump("-h", exe=os.environ["PEEPHOLE_UNIT_TESTS"]))


class CommandLine(unittest.TestCase):
    """Answered before anything else. The run has no display, so a start would not end by
    itself: it would wait for a space in a console it does not have."""

    def test_each_form_prints_where_it_should_with_its_status(self):
        def unknown(shown):
            return b'peephole: unknown argument "%s"; try peephole --help\r\n' % shown

        help_text = re.compile(rb"\AUsage: peephole \[--help \| --version\]\r\n\r\n"
                               rb"(.+\r\n|\r\n)*.*README\.txt.*\r\n\Z")
        cases = [
            (["--help"], help_text, b"", 0),
            (["-h"], help_text, b"", 0),
            (["/?"], help_text, b"", 0),
            (["--version"], f"peephole {VERSION}\r\n".encode(), b"", 0),
            (["foo"], b"", unknown(b"foo"), 2),
            # The C runtime expands no wildcards: the argument is named as typed.
            (["*"], b"", unknown(b"*"), 2),
            ([""], b"", unknown(b""), 2),
        ]
        for args, out, err, status in cases:
            with self.subTest(args=args):
                res = subprocess.run([WINE_RUN, PEEPHOLE, *args], capture_output=True,
                                     stdin=subprocess.DEVNULL, timeout=60)
                if isinstance(out, re.Pattern):
                    self.assertRegex(res.stdout, out)
                else:
                    self.assertEqual(res.stdout, out)
                self.assertEqual(res.stderr, err)
                self.assertEqual(res.returncode, status)


class WineDesktop(unittest.TestCase):
    """A private X server with openbox and a Wine prefix of the test's own."""

    def setUp(self):
        self.stack = contextlib.ExitStack()
        self.addCleanup(self.stack.close)
        self.x = self.stack.enter_context(XServer(*SCREEN))
        tmp = self.stack.enter_context(tempfile.TemporaryDirectory(prefix="peephole-wine-"))
        self.tmp = tmp
        self.env = dict(self.x.env, WINEPREFIX=os.path.join(tmp, "prefix"), WINEARCH="win64",
                        WINEDEBUG="-all", HOME=tmp, XDG_CACHE_HOME=os.path.join(tmp, "cache"),
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        # Started first and away from our pipes: every Wine process after it connects to this
        # server and its background processes, which keep the descriptors they start with. It
        # is ended at the end; should this test itself be killed, it ends a minute after the
        # last Wine process.
        os.makedirs(self.env["WINEPREFIX"])
        self.stack.callback(self.end_wine)
        subprocess.run(["wineserver", "-p60"], env=self.env, timeout=20, check=True, **DEVNULL)
        subprocess.run(["wine", "wineboot", "-i"], env=self.env, timeout=60, check=True,
                       **DEVNULL)
        self.screen = Screen(self.x.display)
        self.stack.callback(self.screen.close)

    def end_wine(self):
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=20, **DEVNULL)

    def helper(self, name):
        return os.path.join(HELPERS, name + ".exe")

    def client_area(self, title):
        """(left, top, width, height) of the window's client area on the screen, and its outer
        rectangle (left, top, right, bottom), as Win32 reports them; None while it is absent."""
        res = subprocess.run(["wine", self.helper("probe"), title], env=self.env,
                             capture_output=True, text=True, stdin=subprocess.DEVNULL,
                             timeout=20)
        if res.returncode != 0:
            return None
        values = [int(v) for v in res.stdout.split()]
        return tuple(values[:4]), tuple(values[4:8])

    def child_area(self, title):
        """The client area of the window's first child, as client_area gives the window's."""
        res = subprocess.run(["wine", self.helper("probe"), title], env=self.env,
                             capture_output=True, text=True, stdin=subprocess.DEVNULL,
                             timeout=20)
        values = [int(v) for v in res.stdout.split()]
        return tuple(values[8:12]) if res.returncode == 0 and len(values) == 12 else None

    def act(self, title, *action):
        """Acts on the window through Win32, as its user would through its frame."""
        subprocess.run(["wine", self.helper("probe"), title, *action], env=self.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=20,
                       check=True)

    def x_windows(self, title):
        out = self.x.run(["xdotool", "search", "--name", f"^{re.escape(title)}$"], check=False)
        return out.split()


class WholeRun(WineDesktop):
    """Pick the target through the console, mirror it, survive Q and a close through the
    frame, and end on q."""

    def test_picks_the_target_mirrors_its_region_and_ends_on_q(self):
        left, top, width, height = TARGET
        target = self.x.spawn(["wine", self.helper("target"), TARGET_TITLE, str(left), str(top),
                               str(width), str(height)], env=self.env)
        self.stack.callback(end_process, target)
        client, _ = wait_until(lambda: self.client_area(TARGET_TITLE), 30, "the target window")
        self.assertEqual(client, TARGET)
        wait_until(lambda: self.target_shows_pattern(), 20, "the target's pattern on the screen")

        self.x.run(["xdotool", "mousemove", str(POINTER[0]), str(POINTER[1])])
        out_path = os.path.join(self.tmp, "stdout")
        term = self.stack.enter_context(Terminal(
            ["wine", self.helper("console_run"), windows_path(PEEPHOLE)], self.env,
            stdout=out_path))
        # Standard output is a file, so the readouts arrive a buffer at a time: the first one
        # shows that the pick loop is running and sampling the pointer.
        wait_until(lambda: os.path.getsize(out_path) > 100, 30, "the first readouts")
        term.type(" ")

        mirror, outer = wait_until(lambda: self.client_area(MIRROR_TITLE), 30,
                                   "the mirror window")
        self.assertEqual(outer, (0, 400, 640, 760))
        self.assertLess(mirror[2], 640)
        self.assertLess(mirror[3], 360)
        ids = wait_until(lambda: self.x_windows(MIRROR_TITLE), 20, "the mirror's X window")
        self.assertEqual(len(ids), 1)
        props = wait_until(lambda: self.mirror_props(ids[0]), 20, "the mirror above the rest")
        self.assertIn('_NET_WM_NAME(UTF8_STRING) = "Hello, there!"', props)
        # The pattern is the target's own, so this also shows that the target was picked.
        wait_until(lambda: self.mirror_shows_region(mirror), 20, "the target's region shown")

        # Neither Q nor space ends mirroring. A move by the window manager reaches Win32 only
        # once the mirror's thread services its queue, after the key poll of the same pass, so
        # when the new position shows, the keys typed before it have been read and the loop
        # goes on.
        term.type("Q ")
        self.x.run(["wmctrl", "-i", "-r", ids[0], "-e", "0,300,400,-1,-1"])
        wait_until(lambda: self.mirror_left() >= 200, 20, "the mirror to be moved")
        # A close through the frame removes the window; mirroring goes on until q.
        self.x.run(["wmctrl", "-i", "-c", ids[0]])
        wait_until(lambda: not self.x_windows(MIRROR_TITLE), 20, "the mirror to be closed")
        self.assertIsNone(self.client_area(MIRROR_TITLE))
        self.assertIsNone(term.proc.poll(), "peephole ended before q")

        term.type("q")
        self.assertEqual(term.wait(20), 0)
        with open(out_path, "rb") as f:
            out = f.read()
        readout = b"%4d:%4d\r" % POINTER
        self.assertRegex(out, re.compile(
            rb"\Awx:1600,wy:900\r\nSelect window and Hit Spacekey\.\r\n\r\n(?:"
            + re.escape(readout) + rb")+\r\n\r\nq: quit\r\n\Z"))

    def mirror_left(self):
        area = self.client_area(MIRROR_TITLE)
        return area[1][0] if area else 0

    def mirror_props(self, window):
        props = self.x.run(["xprop", "-id", window, "_NET_WM_NAME", "_NET_WM_STATE"], check=False)
        return props if "_NET_WM_STATE_ABOVE" in props else None

    def target_shows_pattern(self):
        left, top, width, height = TARGET
        rows = self.screen.rows(left, top, width, height)
        return all(decode(rows[y][x]) == (x, y) for y in range(0, height, 7)
                   for x in range(0, width, 5))

    def mirror_shows_region(self, mirror):
        """Every pixel of the mirror's client area equals the target's at (100 + x, 150 + y)
        and decodes to that point of the target's client area."""
        left, top, width, height = mirror
        shown = self.screen.rows(left, top, width, height)
        source = self.screen.rows(TARGET[0] + 100, TARGET[1] + 150, width, height)
        if shown != source:
            return False
        return all(decode(pixel) == (100 + x, 150 + y) for y, row in enumerate(shown)
                   for x, pixel in enumerate(row))


# The target with a child for the pick of a child window: the child's client area lies at
# CHILD of the target's, and its region (100..700, 150..450 of the child) is cut by its right
# and bottom edges, short of the 640 x 360.
CHILD = (40, 30, 700, 450)
CHILD_POINTER = (TARGET[0] + 200, TARGET[1] + 200)
# A child whose client area reaches past the target's right and bottom edges: of its region
# (100..740, 150..510) only 100..580 and 150..440 lie inside the target's client area.
WIDE_CHILD = (100, 50, 900, 700)
# The mirror's own background, where the region reaches past the picked window's client area:
# the system's button face, which is 0xF5F5F5 in a new Wine prefix (0xF0F0F0 on Windows).
BACKGROUND = 0xF5F5F5
COMPOSITION_DISABLED = "0x80263001"
# What the program asks of the stand-in every pass or every second, apart from its own calls.
ASKED_OFTEN = ("DwmGetWindowAttribute", "DwmQueryThumbnailSourceSize")


class MirrorRuns(WineDesktop):
    """Runs of a copy of peephole.exe in a folder of its own, with Wine's own dwmapi or the
    stand-in compositor beside it, and what its mirror must show."""


    def run_peephole(self, way, pointer=POINTER):
        """Starts a copy of peephole.exe in a folder of its own, picks the window under pointer
        and waits for the mirror. way: "wine" (Wine's own dwmapi), "standin", "standin-off"
        (composition off) or "standin-nodraw" (the stand-in never draws)."""
        folder = tempfile.mkdtemp(prefix="exe-", dir=self.tmp)
        exe = os.path.join(folder, "peephole.exe")
        shutil.copy(PEEPHOLE, exe)
        env = dict(self.env)
        self.log = os.path.join(self.tmp, f"dwm-{len(os.listdir(self.tmp))}.log")
        self.control_file = os.path.join(folder, "control")
        self.err_path = os.path.join(folder, "stderr")
        if way != "wine":
            env["PEEPHOLE_DWM_CONTROL"] = windows_path(self.control_file)
            shutil.copy(STANDIN_DWM, os.path.join(folder, "dwmapi.dll"))
            env["WINEDLLOVERRIDES"] += ";dwmapi=n,b"
            env["PEEPHOLE_DWM_LOG"] = windows_path(self.log)
            if way == "standin-off":
                env["PEEPHOLE_DWM_COMPOSITION"] = "off"
            if way == "standin-nodraw":
                env["PEEPHOLE_DWM_DRAW"] = "off"
        self.x.run(["xdotool", "mousemove", str(pointer[0]), str(pointer[1])])
        out_path = os.path.join(folder, "stdout")
        term = self.run.enter_context(Terminal(
            ["wine", self.helper("console_run"), windows_path(exe)], env, stdout=out_path,
            stderr=self.err_path))
        wait_until(lambda: os.path.getsize(out_path) > 100, 30, "the first readouts")
        term.type(" ")
        wait_until(lambda: self.client_area(MIRROR_TITLE), 30, "the mirror window")
        return term

    def play(self, *words):
        """What the stand-in compositor plays from now on (standin_dwm/dwmapi.cpp)."""
        with open(self.control_file + ".new", "w") as f:
            f.write("".join(w + "\n" for w in words))
        os.replace(self.control_file + ".new", self.control_file)

    def errors(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode()

    def start_target(self, child=None):
        left, top, width, height = TARGET
        args = [str(v) for v in (left, top, width, height, *(child or ()))]
        target = self.x.spawn(["wine", self.helper("target"), TARGET_TITLE, *args],
                              env=self.env)
        self.run.callback(end_process, target)
        wait_until(lambda: self.client_area(TARGET_TITLE), 30, "the target window")
        if child:
            wait_until(lambda: self.child_area(TARGET_TITLE), 30, "the target's child")
        return target

    @contextlib.contextmanager
    def one_run(self):
        """The target and Peephole of one case, ended with it whatever its outcome."""
        with contextlib.ExitStack() as self.run:
            yield

    def calls(self, of=None):
        """The stand-in's log: (function, {name: value}, result) a call; the thumbnail's own
        calls, or only those of the function named: the program asks DwmGetWindowAttribute
        every pass (the stand-in logs a change of its answers) and, of a still thumbnail,
        DwmQueryThumbnailSourceSize every second."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            lines = f.read().splitlines()
        calls = []
        for line in lines:
            words = line.split()
            if not ((words[0] == of) if of else words[0] not in ASKED_OFTEN):
                continue
            args = dict(w.split("=", 1) for w in words[1:] if "=" in w)
            calls.append((words[0], args, words[-1] if words[-2:-1] == ["->"] else None))
        return calls

    def updates(self):
        return [c for c in self.calls() if c[0] == "DwmUpdateThumbnailProperties"]

    def mirror(self):
        return self.client_area(MIRROR_TITLE)[0]

    def expected(self, picked, child, mirror):
        """What the mirror must show, row by row: each pixel of the region inside the picked
        window's visible client area (picked: its left, top, width, height), the mirror's
        background past it."""
        left, top, width, height = mirror
        shown = self.screen.rows(left, top, width, height)
        invert = 0xFFFFFF if child else 0
        for y, row in enumerate(shown):
            for x, pixel in enumerate(row):
                sx, sy = 100 + x, 150 + y
                inside = sx < picked[2] and sy < picked[3] and x < 640 and y < 360
                if inside and decode(pixel ^ invert) != (sx, sy):
                    return f"({x}, {y}) shows {decode(pixel ^ invert)}, not {(sx, sy)}"
                if not inside and x < 640 and y < 360 and pixel != BACKGROUND:
                    return f"({x}, {y}) past the client area shows {pixel:06x}"
        return None

    def wait_exact(self, child=False):
        found = [None]

        def check():
            picked = self.child_area(TARGET_TITLE) if child else self.client_area(TARGET_TITLE)[0]
            if child:
                # What of the child shows through its parent's client area.
                parent = self.client_area(TARGET_TITLE)[0]
                picked = picked[:2] + (min(picked[2], parent[0] + parent[2] - picked[0]),
                                       min(picked[3], parent[1] + parent[3] - picked[1]))
            found[0] = self.expected(picked, child, self.mirror())
            return found[0] is None

        try:
            wait_until(check, 20, "the mirror to show the region exactly")
        except AssertionError:
            raise AssertionError(f"the mirror is not the region: {found[0]}") from None

    def wait_black(self):
        def black():
            left, top, width, height = self.mirror()
            rows = self.screen.rows(left, top, min(width, 640), min(height, 360))
            return all(p == 0 for row in rows for p in row)
        wait_until(black, 20, "the mirror to go black")

    def settle(self):
        """Long enough for a few hundred passes and the stand-in's drawing."""
        time.sleep(1)


class Thumbnail(MirrorRuns):
    """The mirror as the user sees it through each way of copying: the compositor's thumbnail
    (played by the stand-in), and the plain copy that Wine's own dwmapi and a desktop without
    composition leave. The stand-in logs every call it was asked."""

    def test_each_way_follows_the_target(self):
        # One table for both ways of copying. The steps are the user's: a still target, one
        # sized or minimized through Win32, a mirror sized through its frame, a closed target.
        for way in ("standin", "wine"):
            thumbnail = way == "standin"
            with self.subTest(way=way, pick="top-level"), self.one_run():
                target = self.start_target()
                term = self.run_peephole(way)
                self.wait_exact()
                if thumbnail:
                    self.settle()
                    # A still target: the first update only.
                    self.assertEqual([c[0] for c in self.calls()],
                                     ["DwmRegisterThumbnail", "DwmUpdateThumbnailProperties",
                                      "draw"])
                    self.assertEqual(self.calls()[0][2], "0x00000000")
                    first = self.updates()[0][1]
                    self.assertEqual(first["source"].split(",")[:2], ["100", "150"])
                    self.assertEqual(first["destination"].split(",")[:2], ["0", "0"])
                    self.assertEqual((first["opacity"], first["visible"], first["clientonly"]),
                                     ("255", "1", "1"))
                # The target sized so that the region reaches past its client area.
                self.act(TARGET_TITLE, "size", "600", "400")
                self.wait_exact()
                if thumbnail:
                    self.settle()
                    self.assertEqual(len(self.updates()), 2)
                    self.assertEqual(self.updates()[1][1]["source"], "100,150,600,400")
                # The mirror enlarged by the user: still 1:1, its background past the region.
                ids = self.x_windows(MIRROR_TITLE)
                self.x.run(["wmctrl", "-i", "-r", ids[0], "-e", "0,0,300,720,480"])
                wait_until(lambda: self.mirror()[2] > 640, 20, "the mirror to be enlarged")
                self.wait_exact()
                self.act(TARGET_TITLE, "minimize")
                if not thumbnail:
                    self.wait_black()
                self.settle()
                self.assertIsNone(term.proc.poll(), "peephole ended with a minimized target")
                self.act(TARGET_TITLE, "close")
                target.wait(20)
                self.wait_black()
                if thumbnail:
                    self.assertEqual(self.calls()[-1][0], "DwmUnregisterThumbnail")
                term.type("q")
                self.assertEqual(term.wait(20), 0)
                if thumbnail:
                    self.assertEqual(
                        [c[0] for c in self.calls()].count("DwmUnregisterThumbnail"), 1)

            with self.subTest(way=way, pick="child"), self.one_run():
                self.start_target(CHILD)
                term = self.run_peephole(way, CHILD_POINTER)
                self.wait_exact(child=True)
                if thumbnail:
                    # The root registered; the region from the child's (100, 150), cut by it.
                    x, y = CHILD[0] + 100, CHILD[1] + 150
                    self.assertEqual(self.updates()[0][1]["source"],
                                     f"{x},{y},{CHILD[0] + CHILD[2]},{CHILD[1] + CHILD[3]}")
                self.act(TARGET_TITLE, "child", "10", "5")
                self.wait_exact(child=True)
                if thumbnail:
                    self.settle()
                    self.assertEqual(len(self.updates()), 2)
                    self.assertEqual(self.updates()[1][1]["source"], "110,155,710,455")
                # The mirror closed through its frame: nothing to draw into, and the run goes
                # on until q.
                self.x.run(["wmctrl", "-i", "-c", self.x_windows(MIRROR_TITLE)[0]])
                wait_until(lambda: not self.x_windows(MIRROR_TITLE), 20, "the mirror to close")
                self.settle()
                self.assertIsNone(term.proc.poll(), "peephole ended before q")
                term.type("q")
                self.assertEqual(term.wait(20), 0)
                if thumbnail:
                    self.assertEqual(self.calls()[-1][0], "DwmUnregisterThumbnail")
                    self.assertEqual(self.calls()[-1][2], "0x00000000")

    def test_what_windows_does_to_a_thumbnail(self):
        # One run through what Windows does to a thumbnail, played by the stand-in: each step
        # leaves the mirror exact again by itself.
        self.run = self.stack
        self.start_target()
        term = self.run_peephole("standin")
        self.wait_exact()

        def names():
            return [c[0] for c in self.calls()]

        with self.subTest(step="minimized, then restored"):
            self.act(TARGET_TITLE, "minimize")
            self.settle()
            self.act(TARGET_TITLE, "restore")
            self.wait_exact()
            self.settle()
            # Registered anew once, not once a pass.
            registers = [c for c in self.calls() if c[0] == "DwmRegisterThumbnail"]
            self.assertEqual(len(registers), 2)
            self.assertEqual(names().count("DwmUnregisterThumbnail"), 1)
            self.assertLess(names().index("DwmUnregisterThumbnail"),
                            len(names()) - names()[::-1].index("DwmRegisterThumbnail"))
            self.assertEqual(registers[1][2], "0x00000000")

        for word, who in (("cloak-source", "the picked window"), ("cloak-destination",
                                                                 "the mirror")):
            with self.subTest(step=word):
                notice = f"peephole: {who} is on another virtual desktop"
                self.play(word)
                self.wait_black()
                try:
                    wait_until(lambda: notice in self.errors(), 20, "the notice")
                except AssertionError:
                    raise AssertionError(f"{self.errors()!r} {self.calls('DwmGetWindowAttribute')}")
                self.settle()
                self.assertEqual(self.errors().count(notice), 1)
                self.assertEqual(self.updates()[-1][1]["visible"], "0")
                self.play()
                self.wait_exact()
                self.assertEqual(self.errors().count(notice), 1)

        with self.subTest(step="an update refused, then taken"):
            before = len(self.updates())
            self.play(f"fail-update={before + 1}")
            self.act(TARGET_TITLE, "size", "600", "400")
            # Nothing changes after the refusal: tried again a second later.
            wait_until(lambda: len(self.updates()) >= before + 2, 20, "the update tried again")
            self.wait_exact()
            tried = self.updates()[before:]
            self.assertEqual([c[2] for c in tried[:2]], ["0x80004005", "0x00000000"])
            self.assertEqual(tried[0][1]["source"], tried[1][1]["source"])
            self.assertEqual(names().count("DwmRegisterThumbnail"), 2)

        with self.subTest(step="the compositor restarted under a still target"):
            self.play("restart=1")
            wait_until(lambda: "restart" in names(), 20, "the restart")
            # Every handle is dead, which the question of every second finds twice: registered
            # anew with no change of the target.
            wait_until(lambda: names().count("DwmRegisterThumbnail") == 3, 20,
                       "the thumbnail registered anew")
            self.wait_exact()
            after = names()[names().index("restart"):]
            self.assertEqual(after[:4], ["restart", "DwmUnregisterThumbnail",
                                         "DwmRegisterThumbnail", "DwmUpdateThumbnailProperties"])
            self.assertEqual([c[2] for c in self.calls("DwmQueryThumbnailSourceSize")][-2:],
                             ["0x80070057", "0x80070057"])
            with self.subTest("a change after a restart: refused twice, registered anew"):
                self.play("restart=2")
                wait_until(lambda: names().count("restart") == 2, 20, "the restart")
                self.act(TARGET_TITLE, "size", "700", "450")
                wait_until(lambda: names().count("DwmRegisterThumbnail") == 4, 20,
                           "the thumbnail registered anew")
                self.wait_exact()
                after = names()[len(names()) - names()[::-1].index("restart") - 1:]
                self.assertEqual(after[1:3], ["DwmUpdateThumbnailProperties"] * 2)

        with self.subTest(step="the compositor restarted, then refusing thumbnails"):
            self.play("restart=3", "refuse-register")
            wait_until(lambda: names().count("restart") == 3, 20, "the restart")
            self.act(TARGET_TITLE, "size", "650", "420")
            wait_until(lambda: self.calls()[-1][2] == COMPOSITION_DISABLED, 20,
                       "the refused register")
            # The plain copy for the rest of the run: exact, and the compositor asked no more.
            self.wait_exact()
            with open(self.log) as f:
                asked = len(f.read().splitlines())
            self.act(TARGET_TITLE, "size", "700", "450")
            self.wait_exact()
            self.settle()
            with open(self.log) as f:
                self.assertEqual(len(f.read().splitlines()), asked)

        term.type("q")
        self.assertEqual(term.wait(20), 0)

    def test_a_child_reaching_past_its_parent_is_cut_as_bitblt_cuts(self):
        # The picked child's client area reaches past the root's: both ways show only what
        # lies inside both, and the mirror's background past it.
        for way in ("standin", "wine"):
            with self.subTest(way=way), self.one_run():
                self.start_target(WIDE_CHILD)
                term = self.run_peephole(way, CHILD_POINTER)
                self.wait_exact(child=True)
                if way == "standin":
                    # Cut by the target's right edge and by the mirror's client area's bottom.
                    x, y = WIDE_CHILD[0] + 100, WIDE_CHILD[1] + 150
                    bottom = min(TARGET[3], y + self.mirror()[3])
                    self.assertEqual(self.updates()[0][1]["source"],
                                     f"{x},{y},{TARGET[2]},{bottom}")
                term.type("q")
                self.assertEqual(term.wait(20), 0)

    def test_a_refused_thumbnail_is_copied_plainly_and_the_stand_in_draws_it(self):
        # Composition off: the register is refused once and nothing else is asked. The control:
        # a stand-in that never draws leaves the region unshown, so the mirrors above showed
        # the stand-in's work, not a plain copy.
        self.run = self.stack
        self.start_target()
        term = self.run_peephole("standin-off")
        self.wait_exact()
        self.settle()
        self.assertEqual([(c[0], c[2]) for c in self.calls()],
                         [("DwmRegisterThumbnail", COMPOSITION_DISABLED)])
        term.type("q")
        self.assertEqual(term.wait(20), 0)

        term = self.run_peephole("standin-nodraw")
        wait_until(lambda: self.updates(), 20, "the first update")
        self.settle()
        picked = self.client_area(TARGET_TITLE)[0]
        self.assertIsNotNone(self.expected(picked, False, self.mirror()))
        self.assertEqual(self.updates()[0][2], "0x00000000")
        term.type("q")
        self.assertEqual(term.wait(20), 0)


# A scaled desktop: 144 dpi, 150 %, as Windows laptops often ship.
SCALED_DPI = 144
# The DPI-unaware target's client area in its own logical pixels, small enough that its region
# (100..740, 150..510) reaches past it: 100..600 and 150..400 show.
UNAWARE_TARGET = (400, 40, 600, 400)


class ScaledTarget(MirrorRuns):
    """A DPI-unaware target on a desktop at 144 dpi, where Wine stretches such a window: the
    region means the target's own client pixels, as its drawing context shows them."""

    def setUp(self):
        super().setUp()
        for key, value in ((r"HKCU\Control Panel\Desktop", "LogPixels"),
                           (r"HKCC\Software\Fonts", "LogPixels")):
            subprocess.run(["wine", "reg", "add", key, "/v", value, "/t", "REG_DWORD", "/d",
                            str(SCALED_DPI), "/f"], env=self.env, timeout=60, check=True,
                           **DEVNULL)
        # The DPI is read when Wine's server and desktop start.
        self.end_wine()
        subprocess.run(["wineserver", "-p60"], env=self.env, timeout=20, check=True, **DEVNULL)
        subprocess.run(["wine", "wineboot"], env=self.env, timeout=60, check=True, **DEVNULL)

    def own_size(self):
        res = subprocess.run(["wine", self.helper("probe"), TARGET_TITLE, "own"], env=self.env,
                             capture_output=True, text=True, stdin=subprocess.DEVNULL,
                             timeout=20)
        return tuple(int(v) for v in res.stdout.split()) if res.returncode == 0 else None

    def test_the_region_is_in_the_targets_own_pixels(self):
        self.run = self.stack
        left, top, width, height = UNAWARE_TARGET
        env = dict(self.env, PEEPHOLE_TARGET_DPI_UNAWARE="1")
        target = self.x.spawn(["wine", self.helper("target"), TARGET_TITLE, str(left), str(top),
                               str(width), str(height)], env=env)
        self.run.callback(end_process, target)
        physical, _ = wait_until(lambda: self.client_area(TARGET_TITLE), 30, "the target")
        # Sized by its frame in its own pixels, the client area comes out a few pixels off.
        own = self.own_size()
        if not own or abs(physical[2] - own[0] * SCALED_DPI / 96) > 2:
            self.skipTest(f"this Wine does not scale a DPI-unaware window at {SCALED_DPI} dpi: "
                          f"its client area is {physical[2]} x {physical[3]} on the screen, "
                          f"{own} in its own pixels")
        # The pixel at the target's own (100, 150) as its drawing context counts: there, or at
        # (150, 225), where the screen has it.
        x, y = 100 * SCALED_DPI // 96, 150 * SCALED_DPI // 96
        res = subprocess.run(["wine", self.helper("probe"), TARGET_TITLE, "pixel", str(x),
                              str(y)], env=self.env, capture_output=True, text=True,
                             stdin=subprocess.DEVNULL, timeout=20, check=True)
        if decode(int(res.stdout, 16)) == (100, 150):
            self.skipTest(f"this Wine scales a DPI-unaware window at {SCALED_DPI} dpi, but its "
                          f"drawing context counts in the screen's pixels ({x}, {y} there is "
                          f"its own (100, 150)), while its window answers in its own")
        pointer = (physical[0] + 50, physical[1] + 50)
        term = self.run_peephole("wine", pointer)

        found = [None]

        def exact():
            found[0] = self.expected(physical[:2] + own, False, self.mirror())
            return found[0] is None

        try:
            wait_until(exact, 20, "the mirror to show the target's own pixels")
        except AssertionError:
            raise AssertionError(f"the mirror is not the region: {found[0]} (the target's "
                                 f"client area {physical}, {own} in its own pixels)") from None
        term.type("q")
        self.assertEqual(term.wait(20), 0)


# The input mode console_run gives the console, as a new Windows console has it, and the same
# with QuickEdit cleared, as Peephole must leave it while it runs.
NEW_CONSOLE_MODE = 0x1F7
QUICK_EDIT_OFF = 0x1B7


class Console(WineDesktop):
    """The console Peephole runs in, as the user meets it: no QuickEdit selection can stop the
    loop while it runs, the mode comes back at its end, and the mirror opens without taking the
    focus."""

    def start(self, modes):
        left, top, width, height = TARGET
        target = self.x.spawn(["wine", self.helper("target"), TARGET_TITLE, str(left), str(top),
                               str(width), str(height)], env=self.env)
        self.run.callback(end_process, target)
        wait_until(lambda: self.client_area(TARGET_TITLE), 30, "the target window")
        self.x.run(["xdotool", "mousemove", str(POINTER[0]), str(POINTER[1])])
        out_path = os.path.join(self.tmp, f"stdout-{len(os.listdir(self.tmp))}")
        env = dict(self.env, PEEPHOLE_CONSOLE_MODES=windows_path(modes))
        term = self.run.enter_context(Terminal(
            ["wine", self.helper("console_run"), windows_path(PEEPHOLE)], env, stdout=out_path))
        wait_until(lambda: os.path.getsize(out_path) > 100, 30, "the first readouts")
        return term

    def modes(self, path):
        """The console's input modes that the runner saw, less the 0 that the runtime's _getch
        sets for the moment of each read (the watch catches it at times)."""
        if not os.path.exists(path):
            return []
        with open(path) as f:
            found = [(what, int(value, 16)) for what, value in
                     (line.split() for line in f.read().splitlines())]
        return [(what, mode) for what, mode in found if mode != 0]

    def test_quick_edit_is_off_while_it_runs_and_back_at_each_end(self):
        for end in ("q", "ctrl+c"):
            with self.subTest(end=end), contextlib.ExitStack() as self.run:
                path = os.path.join(self.tmp, f"modes-{end}")
                term = self.start(path)
                wait_until(lambda: len(self.modes(path)) >= 2, 20, "the mode Peephole sets")
                found = self.modes(path)
                if found[0] != ("mode", NEW_CONSOLE_MODE):
                    self.skipTest(f"Wine's console keeps no input mode: {found}")
                # Every other flag as it was, insert mode included.
                self.assertEqual(found[1], ("mode", QUICK_EDIT_OFF))
                term.type(" ")
                wait_until(lambda: self.client_area(MIRROR_TITLE), 30, "the mirror window")
                if end == "q":
                    term.type("q")
                    self.assertEqual(term.wait(20), 0)
                else:
                    term.type("\x03")
                    self.assertIsNotNone(term.wait(20))
                # The watch may miss the last change, made as the program ends; and at times
                # Wine ends the runner with a Ctrl+C that it outlives otherwise, before its
                # "end" line: then the watch's last line is the mode the program left.
                found = self.modes(path)
                self.assertEqual(found[-1][1], NEW_CONSOLE_MODE, found)
                self.assertEqual(set(found[1:-1]) - {("mode", NEW_CONSOLE_MODE)},
                                 {("mode", QUICK_EDIT_OFF)})

    def test_the_mirror_opens_without_taking_the_focus(self):
        # Wine's console on a pseudo-terminal has no window of its own, so the focus is given
        # to the target: it must keep it when the mirror opens, as the console must on Windows.
        with contextlib.ExitStack() as self.run:
            term = self.start(os.path.join(self.tmp, "modes"))
            target = self.x_windows(TARGET_TITLE)[0]
            self.x.run(["xdotool", "windowactivate", "--sync", target])
            term.type(" ")
            wait_until(lambda: self.x_windows(MIRROR_TITLE), 30, "the mirror's X window")
            time.sleep(1)
            active = self.x.run(["xdotool", "getactivewindow"]).strip()
            self.assertEqual(active, target, self.x.run(["xprop", "-id", active], check=False))
            term.type("q")
            self.assertEqual(term.wait(20), 0)


if __name__ == "__main__":
    unittest.main()
