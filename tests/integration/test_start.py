"""Before a run: the command line is answered without a connection to any display or a change
to the terminal, and a display that refuses the connection is one line on standard error."""

import os
import re
import socket
import subprocess
import tempfile
import unittest

import harness

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
    VERSION = re.search(r"project\(peephole VERSION ([0-9.]+)", f.read()).group(1)

HELP = re.compile(rb"\AUsage: peephole \[--help \| --version\]\n\n(.+\n)*.*\bq\b.*\n(.*\n)*"
                  rb".*--version.*\n(.*\n)*.*man peephole.*\n\Z")


def unknown(shown):
    return b'peephole: unknown argument "%s"; try peephole --help\n' % shown


def listening_display():
    """A display number whose socket we hold, so that any connection to it shows: X clients
    try the abstract socket first. Numbers far above those that X servers pick for
    themselves, and with neither a lock file nor a socket file of a real server."""
    for number in range(6000, 7000):
        if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
            continue
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.bind(f"\0/tmp/.X11-unix/X{number}")
        except OSError:
            sock.close()
            continue
        sock.listen(4)
        sock.setblocking(False)
        return f":{number}", sock
    raise AssertionError("no free display number to listen on")


class CommandLine(unittest.TestCase):
    def test_each_form_is_answered_before_the_display_or_the_terminal(self):
        display, listener = listening_display()
        self.addCleanup(listener.close)
        env = dict(os.environ, DISPLAY=display)
        env.pop("XAUTHORITY", None)
        version = f"peephole {VERSION}\n".encode()
        cases = [
            (["--help"], HELP, b"", 0),
            (["-h"], HELP, b"", 0),
            (["/?"], HELP, b"", 0),
            (["--version"], version, b"", 0),
            (["foo"], b"", unknown(b"foo"), 2),
            (["-q"], b"", unknown(b"-q"), 2),
            (["--"], b"", unknown(b"--"), 2),
            ([""], b"", unknown(b""), 2),
            (["a\nb"], b"", unknown(rb"a\x0ab"), 2),
            (["foo", "--help"], b"", unknown(b"foo"), 2),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            out_path, err_path = os.path.join(tmp, "out"), os.path.join(tmp, "err")
            for args, out, err, status in cases:
                with self.subTest(args=args):
                    # The terminal is the controlling one and standard input: a run would
                    # connect, print the size line and take the terminal for its keys.
                    with harness.Terminal([harness.PEEPHOLE, *args], env, stdout=out_path,
                                          stderr=err_path) as term:
                        self.assertEqual(term.wait(10), status)
                        self.assertEqual(term.attrs(), term.initial_attrs)
                        self.assertEqual(term.text(), b"")
                    with open(out_path, "rb") as f:
                        written = f.read()
                    if isinstance(out, re.Pattern):
                        self.assertRegex(written, out)
                    else:
                        self.assertEqual(written, out)
                    with open(err_path, "rb") as f:
                        self.assertEqual(f.read(), err)
                    with self.assertRaises(BlockingIOError):
                        listener.accept()


class RefusedConnection(unittest.TestCase):
    """A server that asks for credentials, as one started with -auth does, and a client without
    them: the case of sudo or su without XAUTHORITY."""

    def test_refusal_is_one_line_naming_the_server_reason_with_status_1(self):
        cookie = "0123456789abcdef" * 2
        with tempfile.TemporaryDirectory() as tmp:
            auth = {name: os.path.join(tmp, name) for name in ("server", "right", "wrong")}

            def add(name, display, key):
                subprocess.run(["xauth", "-f", auth[name], "add", display, ".", key], check=True,
                               capture_output=True, timeout=20)

            # The server takes every cookie in its file, whatever display it is listed for.
            add("server", ":0", cookie)
            with harness.XServer(wm=False, extra_args=["-auth", auth["server"]]) as x:
                add("right", x.display, cookie)
                add("wrong", x.display, "f" * 32)
                # With the cookie the server accepts the connection.
                subprocess.run(["xdpyinfo"], env=dict(x.env, XAUTHORITY=auth["right"]),
                               check=True, capture_output=True, timeout=20)
                cases = [
                    ("no credentials", x.env,
                     "Authorization required, but no authorization protocol specified"),
                    ("a wrong cookie", dict(x.env, XAUTHORITY=auth["wrong"]),
                     "Invalid MIT-MAGIC-COOKIE-1 key"),
                ]
                for name, env, reason in cases:
                    with self.subTest(name):
                        err_path = os.path.join(tmp, "err")
                        with harness.Terminal([harness.PEEPHOLE], env, stderr=err_path) as term:
                            self.assertEqual(term.wait(10), 1)
                            self.assertEqual(term.attrs(), term.initial_attrs)
                            self.assertEqual(term.text(), b"")
                        with open(err_path, "rb") as f:
                            err = f.read().decode()
                        self.assertEqual(
                            err, f'peephole: cannot open X display "{x.display}": the X server '
                                 f"refused the connection: {reason}\n")


if __name__ == "__main__":
    unittest.main()
