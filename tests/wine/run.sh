#!/bin/sh
# Runs a Windows program under Wine in a prefix of its own under DIR: CTest's emulator for the
# Windows build. Without a program it only makes the prefix, which takes seconds.
# Usage: run.sh DIR [PROGRAM [ARG...]]
set -eu
dir=$1
shift
mkdir -p "$dir"
export WINEPREFIX="$dir/prefix" WINEARCH=win64 WINEDEBUG=-all HOME="$dir" \
    XDG_CACHE_HOME="$dir/cache" WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

# Wine's background processes (its server, services, devices) keep the descriptors of whichever
# program starts them, so a pipe that CTest reads would stay open after the program ends, and so
# would this lock. They are started here, with none of ours, whenever no server is running: a
# new server first, which lingers a few seconds after the last program for the next test, then
# the first instance's start-up, which also makes the prefix the first time.
(
    flock 9
    if wineserver -p5 9>&- || [ ! -f "$WINEPREFIX/system.reg" ]; then
        wineboot -i 9>&-
    fi
) 9>"$dir/lock" </dev/null >/dev/null 2>&1

if [ $# -gt 0 ]; then
    exec wine "$@"
fi
