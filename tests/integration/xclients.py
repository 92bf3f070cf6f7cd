"""X clients of ours for the desktop tests: pattern targets, the read-back probe, and the program
driven up to a pick. Built from tests/fixtures."""

import os
import re
import subprocess

import harness

PATTERN_WINDOW = os.path.join(harness.FIXTURES, "pattern_window")
PROBE = os.path.join(harness.FIXTURES, "xprobe")
MIRROR_TITLE = "Hello, there!"


class PatternWindow:
    """A pattern_window target; args as the fixture takes them (--at X,Y, --argb, ...)."""

    def __init__(self, xs, *args, timeout=10.0):
        self.proc = xs.spawn([PATTERN_WINDOW, *args], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)
        try:
            self.id = harness.read_line(self.proc.stdout, timeout,
                                        f"pattern_window {' '.join(args)}")
        except AssertionError:
            self.close()
            raise

    def invert(self, what="invert"):
        self.proc.stdin.write(what.encode() + b"\n")
        self.proc.stdin.flush()

    def close(self):
        harness.end_process(self.proc)
        self.proc.stdin.close()
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def probe(xs, *args):
    """Runs xprobe; returns (status, output)."""
    res = subprocess.run([PROBE, *args], env=xs.env, capture_output=True, text=True, timeout=20,
                         stdin=subprocess.DEVNULL)
    return res.returncode, (res.stdout + res.stderr).strip()


def wait_for_mirror_content(xs, mirror, *options, timeout=10.0):
    """Waits until the mirror's whole client area is what xprobe mirror expects."""
    last = [""]

    def matches():
        status, out = probe(xs, "mirror", mirror, *options)
        last[0] = out
        return status == 0

    try:
        harness.wait_until(matches, timeout, "the mirror's pixels", interval=0.02)
    except AssertionError as e:
        raise AssertionError(f"{e}; last read-back: {last[0]}") from None
    return last[0]


def frame(xs, window):
    """The window manager frame's outer geometry and the client's, both in root coordinates."""
    status, out = probe(xs, "frame", window)
    assert status == 0, out
    words = out.split()
    return tuple(map(int, words[1:5])), tuple(map(int, words[6:10]))


def frame_extents(xs, window):
    """_NET_FRAME_EXTENTS (left, right, top, bottom), or None where it is not set."""
    out = xs.run(["xprop", "-id", window, "_NET_FRAME_EXTENTS"], check=False)
    if "=" not in out:
        return None
    return tuple(int(v) for v in out.split("=")[1].split(","))


def outer_geometry(xs, window):
    """The client with its _NET_FRAME_EXTENTS, or the top-level window and its border where the
    window manager sets none."""
    frame_rect, (cx, cy, cw, ch) = frame(xs, window)
    extents = frame_extents(xs, window)
    if extents is None:
        return frame_rect
    left, right, top, bottom = extents
    return (cx - left, cy - top, cw + left + right, ch + top + bottom)


def frame_for(xs, window):
    """The window that a frame window of mutter's frames client (mutter 44 on) is drawn for, as
    _MUTTER_FRAME_FOR names it, or None for any other window."""
    out = xs.run(["xprop", "-id", window, "_MUTTER_FRAME_FOR"], check=False)
    return str(int(out.split("#")[1], 16)) if "#" in out else None


def mirror_windows(xs):
    """The windows titled as the mirror, less mutter's frame windows, which take the title of
    the window they frame."""
    found = xs.run(["xdotool", "search", "--name", f"^{MIRROR_TITLE}$"], check=False).split()
    return [w for w in found if frame_for(xs, w) is None]


def active_client(xs):
    """The window manager's active client (_NET_ACTIVE_WINDOW, where _NET_CLIENT_LIST has it),
    or 0 while none of its X clients has the focus: a Wayland window has it, say, and mutter 43
    names None then, mutter 48 a 1-by-1 window of its own."""
    found = re.search(r"window id # (0x[0-9a-f]+)",
                      xs.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], check=False))
    active = int(found.group(1), 16) if found else 0
    clients = xs.run(["xprop", "-root", "_NET_CLIENT_LIST"], check=False)
    return active if active and active in {int(w, 16) for w in
                                           re.findall(r"0x[0-9a-f]+", clients)} else 0


def find_mirror(xs, timeout=10.0):
    found = harness.wait_until(lambda: mirror_windows(xs), timeout, "the mirror window")
    assert len(found) == 1, f"more than one mirror window: {found}"
    return found[0]


def readout(x, y):
    return f"{x:4d}:{y:4d}\r".encode()


def start(xs, pointer, args=(), env=None, stderr=None):
    """The program in a terminal, picking, with the pointer moved to pointer (root coordinates)."""
    xs.run(["xdotool", "mousemove", str(pointer[0]), str(pointer[1])])
    term = harness.Terminal([harness.PEEPHOLE, *args], dict(xs.env, **(env or {})), stderr=stderr)
    term.wait_for("Select window and Hit Spacekey.")
    return term


def pick(xs, term, shown):
    """Presses space once the readout shows `shown` (coordinates from the primary monitor's
    top-left); returns the mirror window's id."""
    term.wait_for(readout(*shown))
    term.type(" ")
    term.wait_for("q: quit")
    return find_mirror(xs)


def quit_with_q(term):
    term.type("q")
    status = term.wait(10)
    assert status == 0, f"status {status}; terminal: {term.text()[-300:]!r}"


def pick_x_target_and_quit(session, term, target, check=None):
    """On a desktop whose input moves the pointer (session.input): a space over the X target
    (its window id) mirrors it exactly, check(mirror) where given, and q ends the program."""
    x, y = frame(session, target)[1][:2]
    inside = (x + 400, y + 300)
    session.input.move(*inside)
    # XWayland knows the window under the pointer once the compositor has let it enter.
    harness.wait_until(lambda: probe(session, "pointer")[1].split()[3] != "0x0", 10,
                       "XWayland to see the pointer over the X target")
    mirror = pick(session, term, inside)
    wait_for_mirror_content(session, mirror)
    if check:
        check(mirror)
    quit_with_q(term)
