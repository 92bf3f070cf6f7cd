"""A desktop whose ScreenCast portal is ours (fake_portal.py): headless mutter with its XWayland,
on a session bus that starts nothing, with PipeWire and WirePlumber in its runtime directory.
The portal is started per test, with the faults the test names, on the desktop's bus or on a
session bus of its own (SessionBus), which the program is then pointed at, so that a test can end
the portal or its bus by their ids while mutter goes on; everything ends with close()."""

import os
import signal
import subprocess
import threading

import harness
import test_wayland

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"  # the one with dbus-python
FAKE_PORTAL = os.path.join(HERE, "fake_portal.py")


class PortalDesktop(test_wayland.Mutter):

    def _start(self):
        super()._start()
        self.runtime = self.env["XDG_RUNTIME_DIR"]
        self.pipewire = self.spawn(["pipewire"])
        harness.wait_until(lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")), 10,
                           "PipeWire's socket")
        self.spawn(["wireplumber"])
        self.portal = None

    def start_portal(self, *args, bus=None):
        """fake_portal.py with args, on bus (a SessionBus) or else the desktop's; returns it once
        it owns the portal's name."""
        address = bus.address if bus else self.env["DBUS_SESSION_BUS_ADDRESS"]
        self.portal = FakePortal(self, address, args)
        return self.portal

    def portal_lines(self):
        """What the last portal started has printed, once it has ended."""
        return self.portal.end()


class SessionBus:
    """A session bus that starts no services, listening on a socket in folder: ended, another
    one can be started at the same address, as a session's bus comes back where it was."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "bus")
        self.address = "unix:path=" + self.path
        self.config = os.path.join(folder, "bus.conf")
        with open(self.config, "w") as f:
            f.write(harness.BARE_BUS_CONFIG.replace("<listen>unix:tmpdir=/tmp</listen>",
                                                    f"<listen>{self.address}</listen>"))
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["dbus-daemon", "--nofork", "--print-address",
                                      f"--config-file={self.config}"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        harness.read_line(self.proc.stdout, 10, "dbus-daemon")
        self.proc.stdout.close()

    def end(self, sig=signal.SIGTERM):
        harness.end_process(self.proc, sig)
        # Killed, it leaves its socket behind.
        if os.path.exists(self.path):
            os.unlink(self.path)


class FakePortal:
    """fake_portal.py on a bus, its lines ("call ...", "fault ...") kept as they come."""

    def __init__(self, desktop, address, args):
        self.proc = desktop.spawn([SYSTEM_PYTHON, FAKE_PORTAL, *args], stdout=subprocess.PIPE,
                                  env=dict(desktop.env, DBUS_SESSION_BUS_ADDRESS=address))
        self.lines = []
        status = harness.read_line(self.proc.stdout, 10, "the fake portal")
        assert status == "ready", status
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.decode().strip())

    def wait_for(self, line, timeout=10.0):
        try:
            harness.wait_until(lambda: line in self.lines, timeout, f"{line!r} from the portal")
        except AssertionError as e:
            raise AssertionError(f"{e}; it said {self.lines}") from None

    def end(self):
        """Ends it by its id; returns every line it printed."""
        harness.end_process(self.proc)
        self.reader.join(5)
        self.proc.stdout.close()
        return self.lines
