#!/usr/bin/env bash
# Peephole without a desktop: a private X screen (Xvfb + openbox) with a sample window under the
# pointer, the program run in this terminal so that space and q work here, and a PNG of that
# screen as it looked at the end, with the mirror on it.
# Usage: scripts/demo.sh [BUILD_DIR]   (default: build/linux)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux}
shot=$PWD/build/peephole-demo.png
for exe in "$build/peephole" "$build/demo/sample_window"; do
    [[ -x $exe ]] || { echo "demo: $exe is missing; build first (./run does)" >&2; exit 1; }
done

source scripts/xscreen.sh
stop_capturing() {
    if [[ -n ${capturer:-} ]]; then
        touch "$xscreen_tmp/stop"
        wait "$capturer" 2>/dev/null || true
        capturer=
    fi
}
trap 'stop_capturing; xscreen_close' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

xscreen_open 1600 900
xscreen_sample "$build/demo/sample_window" 800 60
# In the middle of the region that the mirror copies.
xdotool mousemove --window "$xscreen_sample_id" 420 330

# The picture is taken twice a second while the program runs, so the last one shows the mirror
# just before q closed it. Once the mirror has been seen, a picture counts only if the mirror
# was still there after it was taken.
mirror_shown() {
    xdotool search --name '^Hello, there!$' >/dev/null 2>&1
}
(
    seen=
    while [[ ! -e $xscreen_tmp/stop ]]; do
        if xscreen_capture "$xscreen_tmp/next.png"; then
            if mirror_shown; then
                seen=1
                mv -f "$xscreen_tmp/next.png" "$xscreen_tmp/last.png"
            elif [[ -z $seen ]]; then
                mv -f "$xscreen_tmp/next.png" "$xscreen_tmp/last.png"
            fi
        fi
        sleep 0.5
    done
) &
capturer=$!

echo "demo: no desktop here, so Peephole runs on a private X screen ($DISPLAY) with the pointer"
echo "      over a sample window: press space to pick it, then q to quit and save a picture of it."
# Ctrl+C ends the program by its default action; the script goes on to save the picture.
trap ':' INT
status=0
"$build/peephole" || status=$?
stop_capturing

# After an interrupt the terminal's cursor is still on the readout line.
((status == 0)) || echo
# Ctrl+C is the user's own way out; anything else is the program's failure, told in its own
# words above.
if ((status != 0 && status != 130)); then
    echo "demo: peephole $(xscreen_ended "$status")" >&2
fi
mkdir -p "$(dirname "$shot")"
if [[ -e $xscreen_tmp/last.png ]] && mv -f "$xscreen_tmp/last.png" "$shot"; then
    echo "demo: the screen as it was at the end: $shot"
fi
exit "$status"
