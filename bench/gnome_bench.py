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


def latencies(native, watchers, samples):
    """For each watcher: the milliseconds from each change drawn to its seeing it, and how many
    it never saw."""
    found, missed = [[] for _ in watchers], [0 for _ in watchers]
    for _ in range(samples):
        for w in watchers:
            w.drain()
        t0 = float(native.invert().split()[1])
        for i, w in enumerate(watchers):
            seen = w.seen_after(t0)
            if seen is None:
                missed[i] += 1
            else:
                found[i].append(seen * 1000)
        # Each change at another point of the compositor's and the mirror's cycles.
        time.sleep(random.uniform(0.03, 0.08))
    return list(zip(found, missed))


def rate(native, watchers, seconds, during=None, **pids):
    """Changes each watcher saw per second, and the CPU of pids, with the window at 60 changes
    a second; during(), if given, takes the place of the wait, and what it gives is kept."""
    native.command("rate 60")
    time.sleep(0.5)
    for w in watchers:
        w.drain()
    meter = Meter(**pids)
    meter.start()
    meter.during = during() if during else time.sleep(seconds)
    meter.stop()
    counts = [w.drain() for w in watchers]
    native.command("rate 0")
    return [c / meter.wall for c in counts], meter


def bare_client(args, session):
    """The bare client, streaming until it is ended."""
    cast = session.reachable(PORTAL_CAST)
    proc = subprocess.Popen(session.as_user([gnome.SYSTEM_PYTHON, cast,
                                             session.reachable(os.path.join(
                                                 args.tools, "bench_stream_probe")),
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
    except BaseException:
        harness.end_process(proc)
        raise
    return proc, changes


def updates(session, tools, window, seconds):
    """Updates a second of a window (DAMAGE events, bursts as one) over seconds."""
    out = session.run([os.path.join(tools, "bench_probe"), "updates", window, str(seconds)],
                      timeout=seconds + 20)
    words = out.split()
    return int(words[words.index("updates") + 1]) / float(words[words.index("seconds") + 1])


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


def peephole(args, session, native, bare):
    session.input.move(*OVER_NATIVE)
    allocs = Allocations(args, session)
    exe = session.reachable(args.exe)
    term = harness.Terminal(session.as_user([exe]), allocs.env, stderr="/dev/null")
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
        lat = latencies(native, [bare, changes], args.samples)
        time.sleep(0.5)
        static = Meter(client=term.proc.pid)
        a0 = allocs.now()
        static.start()
        # A static window sends no frames: what reaches the mirror then is the program's own.
        static.during = updates(session, args.tools, mirror, args.seconds)
        static.stop()
        a1 = allocs.now()
        fps, busy = rate(native, [bare, changes], args.seconds,
                         lambda: updates(session, args.tools, mirror, args.seconds),
                         client=term.proc.pid)
        a2 = allocs.now()
        static.allocs = a0 and (a1[0] - a0[0], a0[1], a1[1])
        busy.allocs = a1 and (a2[0] - a1[0], a1[1], a2[1])
        term.type("q")
        status = term.wait(10)
    finally:
        harness.end_process(watch)
        term.close()
    return lat, fps, static, busy, status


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
        native = session.native_window("--title", TITLE)
        proc = None
        try:
            proc, bare = bare_client(args, session)
            alone = latencies(native, [bare], args.samples)[0]
            alone_fps = rate(native, [bare], args.seconds)[0][0]
            lat, fps, static, busy, status = peephole(args, session, native, bare)
        finally:
            harness.end_process(proc)
            native.close()

    def row(label, values_missed):
        values, missed = values_missed
        if not values:
            print(f"{label:48} {'n/a':>8}")
            return
        print(f"{label:48} {statistics.median(values):8.1f} {percentile(values, 90):8.1f} "
              f"{max(values):8.1f} {missed:>7}")

    print(f"Native Wayland window, 800x600, on headless GNOME Shell ({os.cpu_count()} cores); "
          f"{args.samples} changes a row")
    print(f"{'latency, change drawn -> shown, ms':48} {'median':>8} {'p90':>8} {'max':>8} "
          f"{'missed':>7}")
    row("bare PipeWire client alone", alone)
    row("bare PipeWire client, beside the mirror", lat[0])
    row("peephole mirror (the same changes)", lat[1])
    print(f"{'window changing 60 times a second':48} {'changes seen/s':>15}")
    print(f"{'bare PipeWire client alone':48} {alone_fps:15.1f}")
    print(f"{'bare PipeWire client, beside the mirror':48} {fps[0]:15.1f}")
    print(f"{'peephole mirror':48} {fps[1]:15.1f}")
    print("peephole mirror, updates/s (DAMAGE)")
    print(f"{'  static window':48} {static.during:15.1f}")
    print(f"{'  60 changes a second':48} {busy.during:15.1f}")
    print("peephole CPU, % of one core")
    print(f"{'  static window':48} {static.cpu['client'] / static.wall * 100:15.1f}")
    print(f"{'  60 changes a second':48} {busy.cpu['client'] / busy.wall * 100:15.1f}")
    if static.allocs:
        print(f"{'peephole heap, all threads':48} {'allocations/s':>15} {'blocks held':>20}")
        for label, m in (("  static window", static), ("  60 changes a second", busy)):
            print(f"{label:48} {m.allocs[0] / m.wall:15.1f} {m.allocs[1]:>10} -> {m.allocs[2]}")
    if status != 0:
        print(f"bench: peephole ended with {status} on q", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
