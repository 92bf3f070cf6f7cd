#!/usr/bin/env python3
"""Peephole on a native Wayland window, on headless GNOME Shell, through the ScreenCast portal.

Latency from a change drawn in the native window (its commit) to the mirror showing it (a DAMAGE
event on the mirror whose pixel has changed), next to the same change as a bare PipeWire client
of ours sees it straight from the stream (the limit); frames per second of both with the window
changing 60 times a second; Peephole's CPU with a static and with that changing window.
"""

import argparse
import mmap
import os
import queue
import random
import statistics
import struct
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
import gnome  # noqa: E402
import harness  # noqa: E402
from bench import Meter, percentile  # noqa: E402

PORTAL_CAST = os.path.join(ROOT, "bench", "portal_cast.py")
OVER_NATIVE = (300, 200)
TITLE = "bench native"


class Changes:
    """The "change T PIXEL" lines of a watcher, read as they come."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = queue.Queue()
        self.other = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            words = line.split()
            (self.lines if words and words[0] == "change" else self.other).put(words)

    def line(self, timeout, what):
        try:
            return self.other.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no line from {what} within {timeout:.0f} s") from None

    def drain(self):
        count = 0
        while not self.lines.empty():
            self.lines.get_nowait()
            count += 1
        return count

    def seen_after(self, t0, timeout=2.0):
        """Seconds from t0 to the first change after it, or None."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                words = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                return None
            if float(words[1]) >= t0:
                return float(words[1]) - t0


def latencies(native, changes, samples):
    found, missed = [], 0
    for _ in range(samples):
        changes.drain()
        t0 = float(native.invert().split()[1])
        seen = changes.seen_after(t0)
        if seen is None:
            missed += 1
        else:
            found.append(seen * 1000)
        # Each change at another point of the compositor's and the mirror's cycles.
        time.sleep(random.uniform(0.03, 0.08))
    return found, missed


def rate(native, changes, seconds, **pids):
    """Changes seen per second, and the CPU of pids, with the window at 60 changes a second."""
    native.command("rate 60")
    time.sleep(0.5)
    changes.drain()
    meter = Meter(**pids)
    meter.start()
    time.sleep(seconds)
    meter.stop()
    count = changes.drain()
    native.command("rate 0")
    return count / meter.wall, meter


def bare_client(args, session, native):
    proc = subprocess.Popen(session.as_user([gnome.SYSTEM_PYTHON, PORTAL_CAST,
                                             os.path.join(args.tools, "bench_stream_probe"),
                                             "3600"]),
                            env=session.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            text=True)
    changes = Changes(proc)
    try:
        assert changes.line(20, "portal_cast") == ["dialog"]
        session.chooser("share", TITLE)
        words = changes.line(20, "portal_cast")
        assert words[0] == "stream", words
        assert changes.line(20, "stream_probe") == ["ready"]
        found, missed = latencies(native, changes, args.samples)
        fps, _ = rate(native, changes, args.seconds)
    finally:
        harness.end_process(proc)
    return found, missed, fps


class Allocations:
    """The preloaded heap counter's figures for the program (all its threads): allocations and
    blocks held, read while it runs."""

    def __init__(self, args, session):
        self.path = os.path.join(session.home, "alloc-counts") if args.alloc_count else None
        self.env = dict(session.env)
        if self.path:
            with open(self.path, "wb"):
                pass
            os.chmod(self.path, 0o666)
            self.env.update(LD_PRELOAD=os.path.join(args.tools, "libbench_alloc_count.so"),
                            PEEPHOLE_ALLOC_COUNTS=self.path)

    def now(self):
        if not self.path or os.path.getsize(self.path) < 24:
            return None
        with open(self.path, "rb") as f, mmap.mmap(f.fileno(), 24, access=mmap.ACCESS_READ) as m:
            allocated, freed, _ = struct.unpack("QQQ", m[:24])
        return allocated, allocated - freed


def peephole(args, session, native):
    session.input.move(*OVER_NATIVE)
    allocs = Allocations(args, session)
    term = harness.Terminal(session.as_user([args.exe]), allocs.env, stderr="/dev/null")
    watch = None
    try:
        term.wait_for(b"Select window and Hit Spacekey.")
        term.type(" ")
        session.chooser("share", TITLE)
        term.wait_for(b"q: quit", 20)
        mirror = harness.wait_until(lambda: session.run(
            ["xdotool", "search", "--name", "^Hello, there!$"], check=False).split(), 10,
            "the mirror")[0]
        watch = subprocess.Popen([os.path.join(args.tools, "bench_probe"), "watch", mirror,
                                  "3600"], env=session.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, text=True)
        changes = Changes(watch)
        assert changes.line(10, "bench_probe watch") == ["ready"]
        found, missed = latencies(native, changes, args.samples)
        time.sleep(0.5)
        static = Meter(client=term.proc.pid)
        a0 = allocs.now()
        static.start()
        time.sleep(args.seconds)
        static.stop()
        a1 = allocs.now()
        fps, busy = rate(native, changes, args.seconds, client=term.proc.pid)
        a2 = allocs.now()
        static.allocs = a0 and (a1[0] - a0[0], a0[1], a1[1])
        busy.allocs = a1 and (a2[0] - a1[0], a1[1], a2[1])
        term.type("q")
        status = term.wait(10)
    finally:
        harness.end_process(watch)
        term.close()
    return found, missed, fps, static, busy, status


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--exe", required=True, help="the peephole program")
    ap.add_argument("--tools", required=True, help="the folder of bench_probe and its kin")
    ap.add_argument("--fixtures", required=True, help="the folder of native_window")
    ap.add_argument("--samples", type=int, default=100)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--no-alloc-count", dest="alloc_count", action="store_false",
                    help="no preloaded heap counter (a sanitizer build has its own allocator)")
    args = ap.parse_args()
    gnome.NATIVE_WINDOW = os.path.join(args.fixtures, "native_window")

    with gnome.Gnome() as session:
        # As large as a typical window, not the screen: its content is what the shell renders
        # and streams each frame. Outside X windows the pointer needs only open the chooser.
        native = session.native_window("--title", TITLE)
        try:
            bare = bare_client(args, session, native)
            ours = peephole(args, session, native)
        finally:
            native.close()

    def row(label, values, missed):
        if not values:
            print(f"{label:44} {'n/a':>8}")
            return
        print(f"{label:44} {statistics.median(values):8.1f} {percentile(values, 90):8.1f} "
              f"{max(values):8.1f} {missed:>7}")

    print(f"Native Wayland window on headless GNOME Shell ({os.cpu_count()} cores), "
          f"{args.samples} changes each")
    print(f"{'latency, change drawn -> shown, ms':44} {'median':>8} {'p90':>8} {'max':>8} "
          f"{'missed':>7}")
    row("bare PipeWire client (the stream itself)", bare[0], bare[1])
    row("peephole mirror", ours[0], ours[1])
    print(f"{'window changing 60 times a second':44} {'changes seen/s':>15}")
    print(f"{'bare PipeWire client':44} {bare[2]:15.1f}")
    print(f"{'peephole mirror':44} {ours[2]:15.1f}")
    static, busy = ours[3], ours[4]
    print(f"{'peephole CPU, % of one core':44}")
    print(f"{'  static window':44} {static.cpu['client'] / static.wall * 100:15.1f}")
    print(f"{'  60 changes a second':44} {busy.cpu['client'] / busy.wall * 100:15.1f}")
    if static.allocs:
        print(f"{'peephole heap, all threads':44} {'allocations/s':>15} {'blocks held':>20}")
        for label, m in (("  static window", static), ("  60 changes a second", busy)):
            print(f"{label:44} {m.allocs[0] / m.wall:15.1f} {m.allocs[1]:>10} -> {m.allocs[2]}")
    if ours[5] != 0:
        print(f"bench: peephole ended with {ours[5]} on q", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
