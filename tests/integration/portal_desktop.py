"""A desktop whose ScreenCast portal is ours (fake_portal.py): headless mutter with its XWayland,
on a session bus that starts nothing, with PipeWire and WirePlumber in its runtime directory.
The portal is started per test, with the faults the test names; everything ends with close()."""

import os
import subprocess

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

    def start_portal(self, *args):
        """fake_portal.py with args; returns it once it owns the portal's name."""
        self.portal = self.spawn([SYSTEM_PYTHON, FAKE_PORTAL, *args], stdout=subprocess.PIPE)
        status = harness.read_line(self.portal.stdout, 10, "the fake portal")
        assert status == "ready", status
        return self.portal

    def portal_lines(self):
        """What the portal has printed since it started, once it has ended."""
        harness.end_process(self.portal)
        lines = self.portal.stdout.read().decode().splitlines()
        self.portal.stdout.close()
        return lines
