#!/usr/bin/env bash
# Makes docs/screenshot.png from a real run: on a private X screen, the program runs in an xterm
# (the console), picks the sample window with the space bar typed into that xterm, and the
# picture is taken once the mirror shows the sample's region. Run it again whenever the look
# changes. Usage: scripts/screenshot.sh [OUTPUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-docs/screenshot.png}")
build=build/screenshot

scripts/deps.sh build demo docs
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" >/dev/null

source scripts/xscreen.sh
trap xscreen_close EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

xscreen_open 1440 770
xscreen_sample "$build/demo/sample_window" 660 40

# The console: the program in an xterm whose output is also logged, so the script can follow it.
log=$xscreen_tmp/console.log
xsetroot -solid '#4a5564'
xterm -geometry 80x16+0+0 -fn 8x13 -bg '#1d1f21' -fg '#e0e0e0' -title "Terminal: peephole" \
    -l -lf "$log" -e sh -c 'echo "$ peephole"; exec "$0"' "$build/peephole" \
    </dev/null >"$xscreen_tmp/xterm.log" 2>&1 &
xscreen_pids+=($!)
console_pid=$!
xscreen_wait 20 "the program's prompt" xterm "$console_pid" grep -q "Hit Spacekey" "$log"
console=$(xdotool search --onlyvisible --class xterm | head -n1)
xdotool windowactivate --sync "$console" >/dev/null 2>&1 || xdotool windowfocus --sync "$console"

# Point at the sample without clicking it, as a user would; keys go to the focused console.
xdotool mousemove --window "$xscreen_sample_id" 430 320
eval "$(xdotool getmouselocation --shell)"
readout=$(printf '%4d:%4d' "$X" "$Y")
xscreen_wait 10 "the readout to show the pointer" xterm "$console_pid" grep -qF "$readout" "$log"
xdotool key space
xscreen_wait 20 "the mirror window" xterm "$console_pid" \
    xdotool search --onlyvisible --name '^Hello, there!$'
mirror=$(xdotool search --onlyvisible --name '^Hello, there!$' | head -n1)
xscreen_wait 20 "the quit hint" xterm "$console_pid" grep -q "q: quit" "$log"
# A live copy has the sample's hundreds of colours; an empty mirror has a handful.
xscreen_wait 20 "the mirror to show the sample" xterm "$console_pid" \
    sh -c "[ \"\$(import -window $mirror -format %k info: 2>/dev/null)\" -gt 64 ]"

mkdir -p "$(dirname "$out")"
xscreen_capture "$out"
xdotool key q
echo "screenshot: $out"
