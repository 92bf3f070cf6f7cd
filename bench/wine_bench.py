#!/usr/bin/env python3
"""Peephole for Windows under Wine: the CPU of a still mirror, through the compositor's thumbnail
(played by the stand-in compositor of the Wine tests) against the plain copy of every pass.

Each row runs the real peephole.exe on a private Xvfb with openbox, mirroring a still target of
the Wine tests, and reads the CPU of the program's process, of the X server and of the Wine
server from /proc. The stand-in draws the thumbnail from a thread of the program's own process,
16 ms apart, as the compositor would from its own; the row without drawing is what the thumbnail
costs the program itself.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
from harness import Terminal, XServer, end_process, wait_until  # noqa: E402

SCREEN = (1600, 900)
TARGET = (660, 60, 780, 540)
POINTER = (1060, 160)
TICK = os.sysconf("SC_CLK_TCK")
DEVNULL = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
# The rows: name, the stand-in beside the program or Wine's own dwmapi, the stand-in's settings.
ROWS = [("plain copy every pass (Wine's dwmapi)", False, {}),
        ("thumbnail, the stand-in drawing every 16 ms", True, {}),
        ("thumbnail, nothing drawn (the program alone)", True, {"PEEPHOLE_DWM_DRAW": "off"})]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def find_process(suffix, prefix):
    """Our process whose program (its first argument) ends with suffix (a string or a tuple of
    them), in the Wine prefix."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            with open(f"/proc/{pid}/environ", "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if b"WINEPREFIX=" + prefix.encode() in environ and argv and argv[0].decode(errors="replace").replace("\\", "/").endswith(suffix):
            return int(pid)
    return None


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def measure(args, tmp, x, env, standin, settings):
    folder = tempfile.mkdtemp(prefix="exe-", dir=tmp)
    exe = os.path.join(folder, "peephole.exe")
    shutil.copy(args.exe, exe)
    run_env = dict(env, **settings)
    if standin:
        shutil.copy(args.standin, os.path.join(folder, "dwmapi.dll"))
        run_env["WINEDLLOVERRIDES"] += ";dwmapi=n,b"
        run_env["PEEPHOLE_DWM_LOG"] = windows_path(os.path.join(folder, "dwm.log"))
    x.run(["xdotool", "mousemove", str(POINTER[0]), str(POINTER[1])])
    out_path = os.path.join(folder, "stdout")
    with Terminal(["wine", os.path.join(args.helpers, "console_run.exe"), windows_path(exe)],
                  run_env, stdout=out_path) as term:
        wait_until(lambda: os.path.getsize(out_path) > 100, 30, "the first readouts")
        term.type(" ")
        wait_until(lambda: b"q: quit" in open(out_path, "rb").read(), 30, "the mirror")
        pid = wait_until(lambda: find_process(
            os.path.basename(folder) + "/peephole.exe", env["WINEPREFIX"]), 10,
                         "the program's process")
        server = wait_until(lambda: find_process(("wineserver", "wineserver64"), env["WINEPREFIX"]), 10, "the Wine server")
        time.sleep(args.settle)
        pids = {"peephole.exe": pid, "X server": x.xvfb.pid, "wineserver": server}
        before = {k: cpu_seconds(p) for k, p in pids.items()}
        t0 = time.monotonic()
        time.sleep(args.seconds)
        wall = time.monotonic() - t0
        used = {k: (cpu_seconds(p) - before[k]) / wall * 1000 for k, p in pids.items()}
        term.type("q")
        if term.wait(20) != 0:
            raise AssertionError("peephole did not end with status 0 on q")
    return used


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--exe", required=True, help="the Windows build's peephole.exe")
    ap.add_argument("--helpers", required=True, help="the folder of the Wine tests' programs")
    ap.add_argument("--standin", required=True, help="the stand-in compositor's dwmapi.dll")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=10.0, help="length of each measurement")
    ap.add_argument("--settle", type=float, default=2.0, help="wait before measuring")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="peephole-winebench-") as tmp, \
            XServer(*SCREEN) as x:
        env = dict(x.env, WINEPREFIX=os.path.join(tmp, "prefix"), WINEARCH="win64",
                   WINEDEBUG="-all", HOME=tmp, XDG_CACHE_HOME=os.path.join(tmp, "cache"),
                   WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        os.makedirs(env["WINEPREFIX"])
        subprocess.run(["wineserver", "-p60"], env=env, timeout=20, check=True, **DEVNULL)
        try:
            subprocess.run(["wine", "wineboot", "-i"], env=env, timeout=120, check=True,
                           **DEVNULL)
            target = x.spawn(["wine", os.path.join(args.helpers, "target.exe"),
                              "peephole target", *map(str, TARGET)], env=env)
            try:
                time.sleep(3)
                results = {name: [] for name, _, _ in ROWS}
                # The rows' order turns each round, so that the machine's drift cancels out.
                for r in range(args.rounds):
                    order = ROWS if r % 2 == 0 else ROWS[::-1]
                    for name, standin, settings in order:
                        results[name].append(measure(args, tmp, x, env, standin, settings))
            finally:
                end_process(target)
        finally:
            subprocess.run(["wineserver", "-k"], env=env, timeout=20, **DEVNULL)

    print(f"CPU of a still mirror under Wine, ms per second (medians of {args.rounds} rounds "
          f"of {args.seconds:g} s)")
    print()
    print("| way | peephole.exe | X server | wineserver | all |")
    print("|---|---:|---:|---:|---:|")
    for name, _, _ in ROWS:
        cols = [statistics.median(m[k] for m in results[name])
                for k in ("peephole.exe", "X server", "wineserver")]
        print(f"| {name} | " + " | ".join(f"{c:.1f}" for c in cols) + f" | {sum(cols):.1f} |")


if __name__ == "__main__":
    main()
