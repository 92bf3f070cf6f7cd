"""What the headless desktop sessions (gnome.py, kde.py) have in common: the session's user, its
private buses, runtime directory and home, PipeWire and WirePlumber, the portals, and the end of
everything they started, services that the buses activated included.

Run as root (as CI runs), the session runs as nobody, like a desktop user's: on a private system
bus and a session bus of its own that also lets root in, so X and Wayland probes may stay root;
the portal serves callers of the session's own user only (as_user).
"""

import os
import pwd
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SYSTEM_PYTHON = "/usr/bin/python3"  # the one with the D-Bus bindings
NATIVE_WINDOW = os.path.join(harness.FIXTURES, "native_window")
PORTAL = ("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop")

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>/usr/share/dbus-1/session.conf</include>
  <policy context="default">
    <allow user="root"/>
  </policy>
</busconfig>
"""

# What a session's parts must not inherit from the caller's own desktop.
FOREIGN = ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
           "DBUS_SYSTEM_BUS_ADDRESS", "SWAYSOCK", "XDG_SESSION_ID", "SESSION_MANAGER")


def dbus_get(env, dest, path, interface, prop, bus="--session"):
    """A D-Bus property as dbus-send prints it (e.g. "variant uint32 3"), or None."""
    res = subprocess.run(["dbus-send", bus, "--print-reply", f"--dest={dest}", path,
                          "org.freedesktop.DBus.Properties.Get", f"string:{interface}",
                          f"string:{prop}"], env=env, capture_output=True, text=True,
                         timeout=20, stdin=subprocess.DEVNULL)
    if res.returncode != 0:
        return None
    return " ".join(res.stdout.split("\n", 1)[1].split()) if "\n" in res.stdout else ""


def signal_all(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


class DesktopSession(harness.XServer):
    """A session that _start builds in a folder of its own; spawn and run talk to its XWayland
    and its session bus (env), user_env is what runs as the session's own user, input is the
    helper that gives it pointer and keys (send, move, key, button, close)."""

    PREFIX = "peephole-session-"

    def __init__(self):
        self.procs = []
        self.input = None
        self.tmp = tempfile.TemporaryDirectory(prefix=self.PREFIX)
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def as_user(self, args):
        if os.getuid() != 0:
            return list(args)
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups",
                "--", *args]

    def reachable(self, path):
        """PATH as the session's user can run it. A checkout may lie where only root can read
        (a fresh clone in a 0700 temporary folder), so a copy in the session's folder stands in."""
        if os.getuid() != 0:
            return path
        bin_dir = os.path.join(self.tmp.name, "bin")
        os.makedirs(bin_dir, mode=0o755, exist_ok=True)
        copy = os.path.join(bin_dir, os.path.basename(path))
        if not os.path.exists(copy):
            shutil.copy2(path, copy)
            os.chmod(copy, 0o755)
        return copy

    def log(self, name):
        return os.path.join(self.tmp.name, name + ".log")

    def log_tail(self, name, lines=15):
        try:
            with open(self.log(name), "rb") as f:
                return b"\n".join(f.read().splitlines()[-lines:]).decode(errors="replace")
        except OSError:
            return ""

    def start_user(self, name, args, env=None):
        """A part of the session, run as its user, with its output in NAME.log."""
        with open(self.log(name), "wb") as log:
            proc = subprocess.Popen(self.as_user(args), env=env or self.user_env,
                                    cwd=self.home, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT)
        self.procs.append(proc)
        return proc

    def start_bus(self, name, config):
        address = f"unix:path={self.runtime}/{name}"
        # The services it starts write to its standard error.
        with open(self.log(name), "wb") as log:
            bus = subprocess.Popen(self.as_user(["dbus-daemon", "--nofork", "--print-address",
                                                 f"--config-file={config}",
                                                 f"--address={address}"]),
                                   env=self.user_env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=log)
        self.procs.append(bus)
        address = harness.read_line(bus.stdout, 10, f"the {name} dbus-daemon")
        bus.stdout.close()
        return address

    def start_user_and_buses(self, **desktop):
        """The session's user (nobody as root), its home and runtime directory, and its system
        and session buses; desktop is added to the environment. Returns the environment, which
        is user_env too."""
        os.chmod(self.tmp.name, 0o755)
        self.home = os.path.join(self.tmp.name, "home")
        self.runtime = os.path.join(self.tmp.name, "runtime")
        os.mkdir(self.home)
        os.mkdir(self.runtime, 0o700)
        user = pwd.getpwnam("nobody") if os.getuid() == 0 else pwd.getpwuid(os.getuid())
        self.user, self.uid, self.gid = user.pw_name, user.pw_uid, user.pw_gid
        for path in (self.home, self.runtime):
            os.chown(path, self.uid, self.gid)
        config = os.path.join(self.tmp.name, "session-bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG)

        env = {k: v for k, v in os.environ.items() if k not in FOREIGN}
        env.update(HOME=self.home, USER=self.user, LOGNAME=self.user,
                   XDG_RUNTIME_DIR=self.runtime, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   **desktop)
        self.user_env = env
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.start_bus(
            "system_bus", "/usr/share/dbus-1/session.conf")
        env["DBUS_SESSION_BUS_ADDRESS"] = self.start_bus("bus", config)
        return env

    def start_pipewire(self):
        """PipeWire, then WirePlumber once PipeWire's socket is there: WirePlumber ends at once
        where it finds none (0.4 and 0.5 alike), and without it no stream links."""
        self.start_user("pipewire", ["pipewire"])
        harness.wait_until(lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")), 10,
                           "PipeWire's socket")
        self.start_user("wireplumber", ["wireplumber"])

    def update_activation_environment(self, env, names):
        """Services that the session bus starts (the portals' dialogs) find the display and the
        desktop through these."""
        subprocess.run(self.as_user(["dbus-update-activation-environment", *names]),
                       env=env, check=True, timeout=20, stdin=subprocess.DEVNULL,
                       capture_output=True)

    def start_portals(self, backend):
        """xdg-desktop-portal and the desktop's backend, BACKEND, each started once, by the
        session bus as it starts them in a desktop session: started here too, one would race
        the copy that the bus starts for the first call to it (GTK asks the portal for its
        settings as the backend starts), and the portal was then left in some sessions with no
        ScreenCast. Their output goes to the bus's log. Returns once the ScreenCast portal
        offers sources, from BACKEND."""
        harness.wait_until(self.source_types, 30, "the ScreenCast portal to offer sources")
        desktop = os.path.basename(backend).rpartition("-")[2]
        name = f"org.freedesktop.impl.portal.desktop.{desktop}"
        harness.wait_until(lambda: self.name_has_owner(name), 10, f"{name} on the bus")

    def name_has_owner(self, name):
        res = subprocess.run(["dbus-send", "--session", "--print-reply=literal",
                              "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                             env=self.env, capture_output=True, text=True, timeout=20,
                             stdin=subprocess.DEVNULL)
        return res.stdout.split() == ["boolean", "true"]

    def source_types(self):
        """The ScreenCast portal's AvailableSourceTypes, or None while there is none."""
        value = dbus_get(self.env, *PORTAL, "org.freedesktop.portal.ScreenCast",
                         "AvailableSourceTypes")
        return int(value.split()[-1]) if value else None

    def leftovers(self):
        """Processes that the session's buses started for it (activated services), found by
        the runtime directory in their environment."""
        mark = f"XDG_RUNTIME_DIR={self.runtime}".encode()
        found = []
        for entry in os.listdir("/proc"):
            try:
                if entry.isdigit() and os.stat(f"/proc/{entry}").st_uid == self.uid:
                    with open(f"/proc/{entry}/environ", "rb") as f:
                        if mark in f.read().split(b"\0"):
                            found.append(int(entry))
            except OSError:
                pass
        return found

    def close(self):
        if self.input:
            self.input.close()
            self.input = None
        if not hasattr(self, "runtime"):
            return super().close()
        signal_all(self.leftovers(), signal.SIGTERM)
        try:
            harness.wait_until(lambda: not self.leftovers(), 5, "the session's services to end")
        except AssertionError:
            signal_all(self.leftovers(), signal.SIGKILL)
        self.unmount()
        super().close()

    def mounts(self):
        """Mount points inside the session's folder: the document portal's FUSE file system in
        the runtime directory, which another user (root too) may not even look into."""
        inside = self.tmp.name + "/"
        with open("/proc/self/mountinfo") as f:
            points = [line.split()[4] for line in f]
        return [p for p in points if p.startswith(inside)]

    def unmount(self):
        """What the session's services mounted and did not unmount as they ended: the folder
        cannot be removed before."""
        for point in self.mounts():
            command = ["umount", "-l", point] if os.getuid() == 0 else \
                ["fusermount3", "-u", "-z", point]
            subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=20)


def serve_by_hand(session, desktop, names, notes):
    """Keeps session (a desktop's) for use by hand: prints the environment names for its
    clients and the notes, passes each line of standard input to its input helper, and ends
    everything on Ctrl+C or SIGTERM."""
    try:
        print(f"# {desktop} is running; for its clients:")
        for name in names:
            print(f"export {name}={shlex.quote(session.env[name])}")
        print(f"# The session runs as {session.user}; its portal takes callers of that user "
              f"alone:")
        print(f"#   {shlex.join(session.as_user(['COMMAND']))}")
        for note in notes:
            print(f"# {note}")
        sys.stdout.flush()
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        for line in sys.stdin:
            if line.strip():
                try:
                    session.input.send(line.strip())
                    print("ok", flush=True)
                except AssertionError as e:
                    print(e, flush=True)
        signal.pause()
    except KeyboardInterrupt:
        pass
    finally:
        session.close()


class LineInput:
    """An input helper process that answers "ready", then "ok" for each command line: the pointer
    moves and buttons and keys of a desktop, each helper in the words of its own protocol."""

    def __init__(self, proc, name):
        self.proc = proc
        self.name = name
        status = harness.read_line(self.proc.stdout, 20, name)
        assert status == "ready", status

    def send(self, command):
        self.proc.stdin.write(f"{command}\n".encode())
        self.proc.stdin.flush()
        status = harness.read_line(self.proc.stdout, 10, self.name)
        assert status == "ok", status

    def move(self, x, y):
        self.send(f"move {x} {y}")

    def close(self):
        harness.end_process(self.proc)
        self.proc.stdin.close()
        self.proc.stdout.close()


class NativeWindow:
    """The native_window fixture: a Wayland window with the coordinate pattern. It prints
    "ready" once the compositor shows it; invert() flips it, close() ends it."""

    def __init__(self, session, *args, exe=None, timeout=20.0):
        env = {k: v for k, v in session.env.items() if k != "DISPLAY"}
        self.proc = session.spawn([exe or NATIVE_WINDOW, *args], env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        try:
            status = harness.read_line(self.proc.stdout, timeout, "native_window")
            assert status.startswith("ready"), status
            self.ready = status
        except BaseException:
            self.close()
            raise

    def command(self, line):
        self.proc.stdin.write(f"{line}\n".encode())
        self.proc.stdin.flush()
        return harness.read_line(self.proc.stdout, 10, "native_window")

    def invert(self):
        return self.command("invert")

    def close(self):
        harness.end_process(self.proc)
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
