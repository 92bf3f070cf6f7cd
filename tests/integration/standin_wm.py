"""A stand-in window manager: it maps what asks to be mapped and places each client by its
gravity inside a frame that exists only in the _NET_FRAME_EXTENTS it sets (it reparents nothing,
so the outer geometry is the client's grown by the extents). Commands on standard input:

    frame L R T B   new extents for every managed window; the frame's top-left stays where it is

Prints "ready" once it manages the screen and "ok" after each command. Ends with its input."""

import select
import sys

from Xlib import X, Xatom, display


class StandInWM:
    def __init__(self):
        self.d = display.Display()
        self.root = self.d.screen().root
        self.atom = {name: self.d.intern_atom(name) for name in (
            "WM_STATE", "WM_S0", "_NET_FRAME_EXTENTS", "_NET_REQUEST_FRAME_EXTENTS",
            "_NET_SUPPORTED", "_NET_SUPPORTING_WM_CHECK")}
        self.frame = (0, 0, 0, 0)
        self.clients = []
        self.root.change_attributes(event_mask=X.SubstructureRedirectMask |
                                    X.SubstructureNotifyMask)
        check = self.root.create_window(-1, -1, 1, 1, 0, X.CopyFromParent)
        for window in (self.root, check):
            window.change_property(self.atom["_NET_SUPPORTING_WM_CHECK"], Xatom.WINDOW, 32,
                                   [check.id])
        self.root.change_property(self.atom["_NET_SUPPORTED"], Xatom.ATOM, 32,
                                  [self.atom["_NET_REQUEST_FRAME_EXTENTS"],
                                   self.atom["_NET_FRAME_EXTENTS"]])
        check.set_selection_owner(self.atom["WM_S0"], X.CurrentTime)
        self.d.sync()

    def set_extents(self, window):
        window.change_property(self.atom["_NET_FRAME_EXTENTS"], Xatom.CARDINAL, 32,
                               list(self.frame))

    def origin(self, window):
        """The root position of the client, where the frame's top-left is asked for at (x, y):
        NorthWest gravity (the default) puts the frame's corner there, Static the client's."""
        hints = window.get_wm_normal_hints()
        left, _, top, _ = self.frame
        static = hints is not None and hints.flags & 512 and hints.win_gravity == X.StaticGravity
        return (0, 0) if static else (left, top)

    def map_request(self, window):
        if window not in self.clients:
            self.clients.append(window)
        geometry = window.get_geometry()
        dx, dy = self.origin(window)
        window.configure(x=geometry.x + dx, y=geometry.y + dy)
        window.change_property(self.atom["WM_STATE"], self.atom["WM_STATE"], 32, [1, 0])
        self.set_extents(window)
        window.map()

    def configure_request(self, event):
        window = event.window
        values = {}
        if event.value_mask & (X.CWX | X.CWY):
            current = window.get_geometry()
            dx, dy = self.origin(window)
            if window not in self.clients:
                dx = dy = 0
            values["x"] = (event.x if event.value_mask & X.CWX else current.x - dx) + dx
            values["y"] = (event.y if event.value_mask & X.CWY else current.y - dy) + dy
        for flag, name in ((X.CWWidth, "width"), (X.CWHeight, "height"),
                           (X.CWBorderWidth, "border_width")):
            if event.value_mask & flag:
                values[name] = getattr(event, name)
        window.configure(**values)

    def set_frame(self, frame):
        """A frame of a new size: the client moves inside it, the outer corner stays."""
        old_left, _, old_top, _ = self.frame
        self.frame = frame
        for window in self.clients:
            geometry = window.get_geometry()
            if hasattr(geometry, "x"):
                self.set_extents(window)
                window.configure(x=geometry.x - old_left + frame[0],
                                 y=geometry.y - old_top + frame[2])
        self.d.sync()

    def handle(self, event):
        if event.type == X.MapRequest:
            self.map_request(event.window)
        elif event.type == X.ConfigureRequest:
            self.configure_request(event)
        elif event.type == X.DestroyNotify and event.window in self.clients:
            self.clients.remove(event.window)
        elif (event.type == X.ClientMessage and
              event.client_type == self.atom["_NET_REQUEST_FRAME_EXTENTS"]):
            self.set_extents(event.window)

    def serve(self):
        print("ready", flush=True)
        line = b""
        while True:
            while self.d.pending_events():
                self.handle(self.d.next_event())
            self.d.flush()
            ready, _, _ = select.select([self.d.fileno(), sys.stdin.fileno()], [], [])
            if sys.stdin.fileno() not in ready:
                continue
            chunk = sys.stdin.buffer.read1(256)
            if not chunk:
                return
            line += chunk
            while b"\n" in line:
                command, line = line.split(b"\n", 1)
                words = command.split()
                if words[:1] == [b"frame"] and len(words) == 5:
                    self.set_frame(tuple(int(w) for w in words[1:]))
                print("ok", flush=True)


if __name__ == "__main__":
    StandInWM().serve()
