#!/usr/bin/env python3
"""Peephole against the bare 3 ms loop and against the tools a user would run instead.

Everything runs on a private Xvfb with openbox, every row in the same run, so that the machine's
drift cancels out. The program is measured from outside: its mirror updates as DAMAGE events on
its window, its pick readouts from the terminal, its CPU and the X server's from /proc, its heap
allocations by a preloaded counter, its X resources through X-Resource.
"""

import argparse
import json
import mmap
import os
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
from harness import Terminal, XServer, end_process, wait_until  # noqa: E402

SCREEN = (1920, 1080)
# The target lies clear of the mirror window (0, 400, 640 x 360) and of ffplay's window below
# it, so that nothing covers the copied region and no tool watches its own output.
TARGET = (800, 0, 760, 540)
FFPLAY_AT = (800, 660)
SOURCE = (100, 150)
REGION = (640, 360)
MIRROR_TITLE = "Hello, there!"
READOUT = re.compile(rb"-?\d+: *-?\d+\r")
# The target's steady changes a second: a change every pass is one every 3 ms, a little faster
# than the passes, so that each pass finds one.
EVERY_PASS = 333
# The cost table's cases: changes of the whole region a second.
CASES = [("region static", 0), ("changing 30 times a second", 30),
         ("changing 60 times a second", 60), ("changing on every pass (3 ms)", EVERY_PASS)]
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User plus system time of a process, all its threads included, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Meter:
    """CPU of the given processes between start() and stop(), with the wall time."""

    def __init__(self, **pids):
        self.pids = pids

    def start(self):
        self.t0 = time.monotonic()
        self.c0 = {k: cpu_seconds(p) for k, p in self.pids.items()}

    def stop(self):
        self.wall = time.monotonic() - self.t0
        self.cpu = {k: cpu_seconds(p) - self.c0[k] for k, p in self.pids.items()}
        return self


class Bench:
    def __init__(self, args, xs):
        self.args = args
        self.xs = xs
        self.tool = lambda name: os.path.join(os.path.abspath(args.tools), name)
        self.rows = {}
        self.failures = []

    def add(self, name, value):
        self.rows.setdefault(name, []).append(value)

    # --- the parts we start -----------------------------------------------------------------

    def start_target(self):
        x, y, w, h = TARGET
        self.target = self.xs.spawn([self.tool("bench_probe"), "target", str(x), str(y), str(w),
                                     str(h)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    text=True, bufsize=1)
        line = self.target.stdout.readline()
        if not line.startswith("window "):
            raise AssertionError("the target window did not open")
        self.target_id = line.split()[1]
        info = self.xs.run(["xwininfo", "-id", self.target_id])
        ax = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
        ay = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
        self.client_origin = (ax, ay)
        self.region_at = (ax + SOURCE[0], ay + SOURCE[1])
        # On the target, outside the copied region: the pick lands there, and the grabbing peers
        # draw no cursor into their frames.
        self.xs.run(["xdotool", "mousemove", str(ax + 20), str(ay + 20)])

    def changes(self, rate):
        """The target changes rate times a second from now on (0: no more)."""
        self.target.stdin.write(f"changes {rate}\n")
        line = self.target.stdout.readline()
        if not line.startswith("changing"):
            raise AssertionError(f"the target did not take the rate: {line!r}")

    def find_window(self, title, timeout=10.0):
        def found():
            out = self.xs.run(["xdotool", "search", "--name", f"^{re.escape(title)}$"],
                              check=False)
            ids = out.split()
            return ids[0] if ids else None
        return wait_until(found, timeout, f"a window titled {title!r}")

    def count_updates(self, window, seconds, limit=0, **pids):
        """Displayed updates of a window over a time, with the CPU of pids meanwhile."""
        probe = subprocess.Popen([self.tool("bench_probe"), "updates", window, str(seconds),
                                  str(limit)], env=self.xs.env, stdout=subprocess.PIPE,
                                 text=True, stdin=subprocess.DEVNULL)
        try:
            if probe.stdout.readline().strip() != "ready":
                raise AssertionError("the update probe did not start")
            meter = Meter(**pids)
            meter.start()
            out = probe.stdout.readline()
            meter.stop()
            probe.wait(10)
        finally:
            end_process(probe)
        m = re.match(r"updates (\d+) events (\d+) seconds ([\d.]+)", out)
        if not m:
            raise AssertionError(f"the update probe failed: {out!r}")
        return int(m.group(1)), float(m.group(3)), meter

    def xres(self, window):
        out = self.xs.run([self.tool("bench_probe"), "xres", window], check=False)
        m = re.match(r"resources (-?\d+)", out)
        return int(m.group(1)) if m else -1

    def start_peephole(self, env=None, exe=None):
        term = Terminal([exe or self.args.exe], env or self.xs.env)
        term.wait_for("Select window")
        wait_until(lambda: READOUT.search(term.text()), 10, "a cursor readout")
        return term

    def pick(self, term):
        term.type(" ")
        mirror = self.find_window(MIRROR_TITLE)
        term.wait_for("q: quit")
        return mirror

    def quit_peephole(self, term):
        term.type("q")
        try:
            term.wait(10)
        except subprocess.TimeoutExpired:
            self.failures.append("peephole did not end on q")
        term.close()

    # --- the rows ---------------------------------------------------------------------------

    def bare_loop(self):
        meter = Meter(server=self.xs.xvfb.pid)
        meter.start()
        proc = subprocess.Popen([self.tool("bench_bare_loop"), str(self.args.seconds)],
                                stdout=subprocess.PIPE, text=True, env=self.xs.env)
        out = proc.stdout.read()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        meter.stop()
        m = re.match(r"passes (\d+) seconds ([\d.]+)", out)
        if proc.returncode != 0 or not m:
            raise AssertionError(f"the bare loop failed: {out!r}")
        self.add("bare", int(m.group(1)) / float(m.group(2)))
        self.add("bare_cpu", (usage.ru_utime + usage.ru_stime) / max(1, int(m.group(1))) * 1e6)
        self.add("server_idle", meter.cpu["server"] / meter.wall * 100)

    def peephole(self):
        seconds = self.args.seconds
        term = self.start_peephole()
        pid = term.proc.pid
        try:
            meter = Meter(client=pid, server=self.xs.xvfb.pid)
            n0 = len(READOUT.findall(term.text()))
            meter.start()
            time.sleep(seconds)
            n1 = len(READOUT.findall(term.text()))
            meter.stop()
            self.add("pick", (n1 - n0) / meter.wall)
            self.add("pick_cpu", meter.cpu["client"] / max(1, n1 - n0) * 1e6)

            mirror = self.pick(term)
            # A change on every pass, so that every pass has something to copy.
            self.changes(EVERY_PASS)
            time.sleep(self.args.warmup)
            try:
                updates, wall, meter = self.count_updates(mirror, seconds, client=pid,
                                                          server=self.xs.xvfb.pid)
            finally:
                self.changes(0)
            self.add("mirror", updates / wall)
            per = max(1, updates)
            self.add("mirror_cpu_client", meter.cpu["client"] / per * 1e6)
            self.add("mirror_cpu_server", meter.cpu["server"] / per * 1e6)
            self.add("mirror_cpu_pct", (meter.cpu["client"] + meter.cpu["server"])
                     / meter.wall * 100)

            self.target.stdin.write(f"latency {mirror} {self.args.samples}\n")
            line = self.target.stdout.readline().split()
            samples = sorted(float(v) / 1000 for v in line[1:])
            missed = sum(1 for v in samples if v < 0)
            if missed:
                self.failures.append(f"{missed} latency samples never reached the mirror")
            samples = [v for v in samples if v >= 0] or [float("nan")]
            self.add("latency_p50", percentile(samples, 50))
            self.add("latency_p99", percentile(samples, 99))
        finally:
            self.quit_peephole(term)

    def ffplay(self):
        x, y = self.region_at
        # Without a session bus address SDL has D-Bus start one of its own for the display, and
        # that daemon outlives the run.
        env = dict(self.xs.env, SDL_AUDIODRIVER="dummy", DBUS_SESSION_BUS_ADDRESS="disabled:")
        proc = self.xs.spawn(["ffplay", "-hide_banner", "-loglevel", "error", "-an",
                              "-window_title", "bench ffplay", "-left", str(FFPLAY_AT[0]),
                              "-top", str(FFPLAY_AT[1]), "-f", "x11grab", "-framerate", "300",
                              "-video_size", f"{REGION[0]}x{REGION[1]}",
                              "-i", f"{self.xs.display}+{x},{y}"], env=env)
        try:
            window = self.find_window("bench ffplay")
            self.changes(EVERY_PASS)
            time.sleep(max(self.args.warmup, 0.5))
            updates, wall, meter = self.count_updates(window, self.args.seconds,
                                                      client=proc.pid, server=self.xs.xvfb.pid)
        finally:
            self.changes(0)
            end_process(proc)
        per = max(1, updates)
        self.add("ffplay", updates / wall)
        self.add("ffplay_cpu_client", meter.cpu["client"] / per * 1e6)
        self.add("ffplay_cpu_server", meter.cpu["server"] / per * 1e6)
        self.add("ffplay_cpu_pct", (meter.cpu["client"] + meter.cpu["server"])
                 / meter.wall * 100)

    def ffmpeg(self):
        x, y = self.region_at
        meter = Meter(server=self.xs.xvfb.pid)
        proc = subprocess.Popen(["ffmpeg", "-hide_banner", "-nostdin", "-f", "x11grab",
                                 "-framerate", "300", "-video_size", f"{REGION[0]}x{REGION[1]}",
                                 "-i", f"{self.xs.display}+{x},{y}", "-t", str(self.args.seconds),
                                 "-f", "null", "-"], env=self.xs.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        self.changes(EVERY_PASS)
        meter.start()
        err = proc.stderr.read().decode(errors="replace")
        # wait4 gives the CPU of all its threads after it has gone from /proc.
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        meter.stop()
        self.changes(0)
        frames = [int(v) for v in re.findall(r"frame=\s*(\d+)", err)]
        times = re.findall(r"time=(\d+):(\d+):([\d.]+)", err)
        if proc.returncode != 0 or not frames or not times:
            self.failures.append("ffmpeg did not capture: " + err.strip()[-200:])
            return
        h, m, s = times[-1]
        media = int(h) * 3600 + int(m) * 60 + float(s)
        per = max(1, frames[-1])
        self.add("ffmpeg", frames[-1] / max(media, 1e-3))
        self.add("ffmpeg_cpu_client", (usage.ru_utime + usage.ru_stime) / per * 1e6)
        self.add("ffmpeg_cpu_server", meter.cpu["server"] / per * 1e6)

    def steady_state(self):
        """One long mirror run with the heap counter preloaded: first and last figures."""
        counts = tempfile.NamedTemporaryFile(prefix="peephole-allocs-")
        env = dict(self.xs.env)
        if self.args.alloc_count:
            env["LD_PRELOAD"] = self.tool("libbench_alloc_count.so")
            env["PEEPHOLE_ALLOC_COUNTS"] = counts.name

        def allocations():
            if not self.args.alloc_count or os.path.getsize(counts.name) < 24:
                return None
            with open(counts.name, "rb") as f, mmap.mmap(f.fileno(), 24,
                                                          access=mmap.ACCESS_READ) as m:
                allocated, freed, _ = struct.unpack("QQQ", m[:24])
                return allocated, allocated - freed

        term = self.start_peephole(env)
        pid = term.proc.pid
        try:
            # The pick loop, briefly: its readouts per allocation.
            a0, n0 = allocations(), len(READOUT.findall(term.text()))
            time.sleep(min(2.0, self.args.seconds))
            a1, n1 = allocations(), len(READOUT.findall(term.text()))
            if a0 is not None:
                self.steady["pick_allocs"] = (a1[0] - a0[0]) / max(1, n1 - n0)
                self.steady["pick_readouts"] = n1 - n0
                self.steady["pick_held"] = (a0[1], a1[1])

            mirror = self.pick(term)
            self.changes(EVERY_PASS)
            # Past the first passes, which may still set up what the loop keeps.
            self.count_updates(mirror, 60, max(10, self.args.passes // 100))
            first = (allocations(), rss_kib(pid), self.xres(mirror))
            updates, wall, _ = self.count_updates(mirror, self.args.passes / 50 + 60,
                                                  self.args.passes)
            last = (allocations(), rss_kib(pid), self.xres(mirror))
        finally:
            self.changes(0)
            self.quit_peephole(term)
            counts.close()
        self.steady.update(passes=updates, seconds=wall, rss=(first[1], last[1]),
                           xres=(first[2], last[2]))
        if first[0] is not None:
            self.steady["allocs"] = (last[0][0] - first[0][0]) / max(1, updates)
            self.steady["alloc_total"] = last[0][0] - first[0][0]
            self.steady["mirror_held"] = (first[0][1], last[0][1])


    # --- the cost table: CPU a second of each tool and the X server, by how often the region
    # changes ----------------------------------------------------------------------------------

    def cost_tools(self):
        tools = [("bare 3 ms sleep loop", self.cost_bare), ("Peephole", self.cost_peephole)]
        if self.args.compare:
            tools.append(("Peephole compared",
                          lambda: self.cost_peephole(self.args.compare)))
        if shutil.which("ffplay"):
            tools += [("ffplay x11grab 30 fps", lambda: self.cost_ffplay(30)),
                      ("ffplay x11grab 60 fps", lambda: self.cost_ffplay(60))]
        return tools

    def cost_table(self, round_no):
        """One round of every case and tool. The order of the tools turns with each case and
        round, so that no tool always comes first after a change of rate."""
        tools = self.cost_tools()
        for i, (case, rate) in enumerate(CASES):
            if self.args.cases and str(i) not in self.args.cases.split(","):
                continue
            self.changes(rate)
            try:
                turn = (round_no + i) % len(tools)
                for name, measure in tools[turn:] + tools[:turn]:
                    client, server, updates = measure()
                    self.cost.setdefault((case, name), []).append(client + server)
                    if updates is not None and name == "Peephole":
                        self.cost.setdefault((case, "Peephole updates/s"), []).append(updates)
            finally:
                self.changes(0)

    def cost_seconds(self):
        return self.args.cost_seconds

    def cost_bare(self):
        meter = Meter(server=self.xs.xvfb.pid)
        meter.start()
        proc = subprocess.Popen([self.tool("bench_bare_loop"), str(self.cost_seconds())],
                                stdout=subprocess.PIPE, text=True, env=self.xs.env)
        proc.stdout.read()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        meter.stop()
        if proc.returncode != 0:
            raise AssertionError("the bare loop failed")
        return ((usage.ru_utime + usage.ru_stime) / meter.wall * 1000,
                meter.cpu["server"] / meter.wall * 1000, None)

    def cost_peephole(self, exe=None):
        term = self.start_peephole(exe=exe)
        try:
            mirror = self.pick(term)
            time.sleep(max(self.args.warmup, 0.5))
            meter = Meter(client=term.proc.pid, server=self.xs.xvfb.pid)
            meter.start()
            time.sleep(self.cost_seconds())
            meter.stop()
            # Counted apart, so that the probe's own events are not in the figures above.
            updates, wall, _ = self.count_updates(mirror, min(2.0, self.cost_seconds()))
        finally:
            self.quit_peephole(term)
        return (meter.cpu["client"] / meter.wall * 1000, meter.cpu["server"] / meter.wall * 1000,
                updates / wall)

    def cost_ffplay(self, fps):
        x, y = self.region_at
        env = dict(self.xs.env, SDL_AUDIODRIVER="dummy", DBUS_SESSION_BUS_ADDRESS="disabled:")
        title = f"bench ffplay {fps}"
        proc = self.xs.spawn(["ffplay", "-hide_banner", "-loglevel", "error", "-an",
                              "-window_title", title, "-left", str(FFPLAY_AT[0]),
                              "-top", str(FFPLAY_AT[1]), "-f", "x11grab", "-framerate", str(fps),
                              "-video_size", f"{REGION[0]}x{REGION[1]}",
                              "-i", f"{self.xs.display}+{x},{y}"], env=env)
        try:
            self.find_window(title)
            time.sleep(max(self.args.warmup, 0.5))
            meter = Meter(client=proc.pid, server=self.xs.xvfb.pid)
            meter.start()
            time.sleep(self.cost_seconds())
            meter.stop()
        finally:
            end_process(proc)
        return (meter.cpu["client"] / meter.wall * 1000, meter.cpu["server"] / meter.wall * 1000,
                None)


def percentile(values, p):
    values = sorted(values)
    k = (len(values) - 1) * p / 100
    lo = int(k)
    hi = min(lo + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


def copy_benchmark(args):
    """The Google Benchmark of the copy through our layer, on an X server wide enough for two
    4K windows side by side."""
    with XServer(width=8000, height=2400, wm=False) as xs:
        cmd = [os.path.join(args.tools, "bench_copy"), "--benchmark_format=json"]
        if args.smoke:
            cmd += ["--benchmark_filter=Copy/(1/1|320/180)/", "--benchmark_min_time=0.01"]
        else:
            cmd += [f"--benchmark_repetitions={args.rounds}",
                    "--benchmark_report_aggregates_only=true"]
        res = subprocess.run(cmd, env=xs.env, capture_output=True, text=True, timeout=600)
    if res.returncode != 0:
        raise AssertionError("bench_copy failed: " + res.stderr.strip()[-300:])
    out = {}
    for b in json.loads(res.stdout)["benchmarks"]:
        name = b.get("run_name", b["name"])
        kind = b.get("aggregate_name", "median")
        out.setdefault(name, {})[kind] = b
    return out


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return os.cpu_count(), model


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--exe", required=True, help="the peephole program")
    ap.add_argument("--tools", required=True, help="the folder of bench_probe and its kin")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=5.0, help="length of each measurement")
    ap.add_argument("--passes", type=int, default=100000, help="passes of the steady-state run")
    ap.add_argument("--cost-rounds", type=int, default=3, help="rounds of the cost table")
    ap.add_argument("--cost-seconds", type=float, default=20.0,
                    help="length of each measurement of the cost table")
    ap.add_argument("--only-cost", action="store_true", help="the cost table alone")
    ap.add_argument("--compare", metavar="EXE",
                    help="another peephole (an earlier build) beside it in the cost table")
    ap.add_argument("--cases", help="the cost table's cases by number from 0, as 0,3")
    ap.add_argument("--no-copy", dest="copy", action="store_false",
                    help="without the copy's cost by size")
    ap.add_argument("--no-alloc-count", dest="alloc_count", action="store_false",
                    help="no preloaded heap counter (a sanitizer build has its own allocator)")
    ap.add_argument("--smoke", action="store_true", help="a short run that judges no figure")
    args = ap.parse_args()
    if args.smoke:
        args.rounds, args.seconds, args.passes = 1, 0.3, 200
        args.cost_rounds, args.cost_seconds = 1, 0.3
        args.samples, args.warmup = 20, 0.05
    else:
        args.samples, args.warmup = int(args.seconds * 80), 0.3

    started = time.time()
    with XServer(width=SCREEN[0], height=SCREEN[1]) as xs:
        bench = Bench(args, xs)
        bench.steady = {}
        bench.cost = {}
        bench.start_target()
        try:
            for round_no in range(args.cost_rounds):
                bench.cost_table(round_no)
            for _ in range(0 if args.only_cost else args.rounds):
                bench.bare_loop()
                bench.peephole()
                bench.ffplay()
                bench.ffmpeg()
            if not args.only_cost:
                bench.steady_state()
        finally:
            bench.target.stdin.write("quit\n")
            bench.target.stdin.flush()
            end_process(bench.target)
    report_cost(args, bench, started)
    sys.stdout.flush()
    if not args.only_cost:
        copies = copy_benchmark(args) if args.copy else {}
        report(args, bench, copies, started)
    if bench.failures:
        for f in bench.failures:
            print("bench: " + f, file=sys.stderr)
        return 1
    return 0


def report_cost(args, bench, started):
    """CPU of client and X server together, ms a second: the medians of the rounds."""
    names = [name for name, _ in bench.cost_tools()]
    print(f"Peephole benchmark, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime(started))}")
    print(f"CPU of the client + the X server, ms per second: medians of {args.cost_rounds} rounds "
          f"of {args.cost_seconds:g} s, the order turned; Peephole's mirror updates/s beside")
    widths = [max(10, len(n)) for n in names]
    print(f"{'case':32} " + " ".join(f"{n:>{w}}" for n, w in zip(names, widths))
          + f" {'updates/s':>10} {'x bare':>7}")
    for case, _ in CASES:
        cells = []
        for name, w in zip(names, widths):
            values = bench.cost.get((case, name))
            cells.append(f"{statistics.median(values):>{w}.1f}" if values else f"{'n/a':>{w}}")
        updates = bench.cost.get((case, "Peephole updates/s"))
        bare = bench.cost.get((case, names[0]))
        peep = bench.cost.get((case, "Peephole"))
        ratio = (statistics.median(peep) / statistics.median(bare)
                 if bare and peep and statistics.median(bare) > 0 else float("nan"))
        print(f"{case:32} " + " ".join(cells)
              + f" {statistics.median(updates) if updates else float('nan'):>10.1f}"
              + f" {ratio:>7.2f}")
    print()


def report(args, bench, copies, started):
    rows = bench.rows
    med = {k: statistics.median(v) for k, v in rows.items()}
    cores, model = machine()
    print(f"Peephole benchmark, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime(started))}")
    print(f"machine: {cores} cores, {model}; Xvfb {SCREEN[0]}x{SCREEN[1]}x24 with openbox")
    print(f"each figure: median over {args.rounds} runs of {args.seconds:g} s "
          f"[min..max]; all rows in the same run")
    print()
    header = f"{'':46} {'median':>10}  {'spread':>19}  {'goal':<22} "
    print(header)
    print("-" * len(header))

    def line(label, key, fmt="{:.1f}", goal="", ok=None):
        values = rows.get(key)
        if not values:
            print(f"{label:46} {'n/a':>10}")
            return
        spread = f"[{fmt.format(min(values))}..{fmt.format(max(values))}]"
        verdict = "" if ok is None else ("met" if ok(med[key]) else "MISSED")
        print(f"{label:46} {fmt.format(med[key]):>10}  {spread:>19}  {goal:<22} {verdict}")

    bare = med.get("bare", float("nan"))
    pass_ms = 1000 / med["mirror"] if med.get("mirror") else float("nan")
    ffplay_cpu = med.get("ffplay_cpu_client", 0) + med.get("ffplay_cpu_server", 0)
    print("Passes")
    line("bare 3 ms loop, passes/s", "bare")
    line("peephole mirror, passes/s (DAMAGE)", "mirror", goal=f">= {0.98 * bare:.1f}",
         ok=lambda v: v >= 0.98 * bare)
    line("peephole pick, readouts/s (terminal)", "pick", goal=f">= {0.98 * bare:.1f}",
         ok=lambda v: v >= 0.98 * bare)
    print("Displayed updates/s, same 640x360 region")
    line("peephole mirror", "mirror", goal=f">= 5 x ffplay",
         ok=lambda v: v >= 5 * med.get("ffplay", float("inf")))
    line("ffplay -f x11grab -framerate 300", "ffplay")
    line("ffmpeg -f x11grab -framerate 300 -f null, captures/s", "ffmpeg")
    print("CPU per update, us (client + X server)")
    mirror_cpu = med.get("mirror_cpu_client", 0) + med.get("mirror_cpu_server", 0)
    line("bare 3 ms loop, client per pass", "bare_cpu")
    line("peephole mirror, client", "mirror_cpu_client")
    line("peephole mirror, X server", "mirror_cpu_server",
         goal=f"sum <= {ffplay_cpu / 20:.0f}", ok=lambda v: mirror_cpu <= ffplay_cpu / 20)
    line("peephole pick, client per readout", "pick_cpu")
    line("ffplay, client", "ffplay_cpu_client")
    line("ffplay, X server", "ffplay_cpu_server")
    line("ffmpeg, client per capture", "ffmpeg_cpu_client")
    line("ffmpeg, X server per capture", "ffmpeg_cpu_server")
    print("CPU, % of one core (client + X server)")
    line("peephole mirror", "mirror_cpu_pct")
    line("ffplay", "ffplay_cpu_pct")
    line("X server while only the bare loop runs", "server_idle")
    print("Latency, target change to mirror update, ms")
    line("p50", "latency_p50", "{:.2f}")
    line("p99", "latency_p99", "{:.2f}", goal=f"<= {pass_ms + 1:.2f} (pass + 1)",
         ok=lambda v: v <= pass_ms + 1)

    s = bench.steady
    print(f"Steady state, one run of {s.get('passes', 0)} mirror passes "
          f"({s.get('seconds', 0):.0f} s)")

    def fact(label, text, ok=None):
        verdict = "" if ok is None else ("met" if ok else "MISSED")
        print(f"{label:46} {text:>31}  {'':<22} {verdict}")

    if "allocs" in s:
        # Each X event that arrives costs xcb a block, freed as Xlib takes the event: what
        # counts is that nothing is kept, the row below.
        fact("heap allocations per mirror pass", f"{s['allocs']:.4f} ({s['alloc_total']} in all)")
        fact("heap blocks held while mirroring, first -> last",
             f"{s['mirror_held'][0]} -> {s['mirror_held'][1]}",
             s["mirror_held"][1] <= s["mirror_held"][0] + 1)
        # xcb's reply to the pointer query and its note of it, freed in the same pass: what
        # counts is that nothing is kept, the row below.
        fact("heap allocations per pick readout",
             f"{s['pick_allocs']:.4f} over {s['pick_readouts']}")
        # Sampled between passes, or in one: a reply may be held at one sample and not at the
        # other.
        fact("heap blocks held while picking, first -> last",
             f"{s['pick_held'][0]} -> {s['pick_held'][1]}",
             s["pick_held"][1] <= s["pick_held"][0] + 1)
    else:
        fact("heap allocations per pass", "not counted")
    if "rss" in s:
        fact("resident memory, KiB, first -> last", f"{s['rss'][0]} -> {s['rss'][1]}",
             s["rss"][1] <= s["rss"][0])
        fact("X resources of the client, first -> last", f"{s['xres'][0]} -> {s['xres'][1]}",
             s["xres"][0] >= 0 and s["xres"][1] <= s["xres"][0])

    print("Copy through the X11 layer: one pass's calls until the server reports the copy "
          "(Google Benchmark)")
    print(f"{'':46} {'us/pass':>10}  {'cv':>19}  {'us beyond 1x1':<22}")
    fixed = None
    for name, agg in copies.items():
        b = agg.get("median") or next(iter(agg.values()))
        cv = agg.get("cv", {}).get("real_time")
        cv_text = f"{cv * 100:.1f} %" if cv is not None else ""
        kind, w, h = name.split("/")[0:3]
        if fixed is None:
            fixed = b["real_time"]
        # Below the noise a size can come out a hair under 1x1: shown as 0.
        beyond = f"{max(0.0, b['real_time'] - fixed):.1f}" if (w, h) != ("1", "1") else ""
        label = f"copy {w}x{h}" + (" after 33 ms without one" if kind == "CopyAfterQuiet" else "")
        print(f"{label:46} {b['real_time']:>10.1f}  {cv_text:>19}  {beyond:<22}")


if __name__ == "__main__":
    sys.exit(main())
