# A private X screen for the demo and the screenshot, sourced by both: Xvfb on a display it picks
# itself, openbox managing it, and the sample window. Every process started here is recorded and
# ended by its pid in xscreen_close, which the caller runs from its EXIT trap.

xscreen_pids=()
xscreen_tmp=$(mktemp -d "${TMPDIR:-/tmp}/peephole-screen.XXXXXX")

# Polls a command until it succeeds, or fails after the given number of seconds.
xscreen_wait() {
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        if ((SECONDS >= deadline)); then
            echo "${0##*/}: timed out waiting for $what" >&2
            return 1
        fi
        sleep 0.05
    done
}

# xscreen_open WIDTH HEIGHT: starts Xvfb and openbox, and exports DISPLAY for them.
xscreen_open() {
    local fifo=$xscreen_tmp/display
    Xvfb -displayfd 3 -screen 0 "${1}x${2}x24" -nolisten tcp -noreset \
        +extension Composite +extension RANDR 3>"$fifo" </dev/null >/dev/null 2>&1 &
    xscreen_pids+=($!)
    xscreen_wait 20 "the X server to start" grep -q . "$fifo"
    export DISPLAY=":$(head -n1 "$fifo")"
    # openbox with its defaults, whatever the user's own configuration says.
    HOME=$xscreen_tmp XDG_CONFIG_HOME=$xscreen_tmp/config \
        openbox --sm-disable </dev/null >/dev/null 2>&1 &
    xscreen_pids+=($!)
    # openbox names itself on the root before it handles map requests; it sets the work area
    # only once it does, and a window mapped before that stays unmapped.
    xscreen_wait 20 "openbox to manage the screen" \
        sh -c 'xprop -root _NET_WORKAREA | grep -q "= [0-9]"'
}

# xscreen_sample SAMPLE_WINDOW X Y: starts the sample window there; sets xscreen_sample_id.
xscreen_sample() {
    "$1" "$2" "$3" </dev/null >/dev/null 2>&1 &
    xscreen_pids+=($!)
    xscreen_wait 20 "the sample window" xdotool search --onlyvisible --name '^Peephole sample window$'
    xscreen_sample_id=$(xdotool search --onlyvisible --name '^Peephole sample window$' | head -n1)
}

# xscreen_capture FILE: a PNG of the whole screen, written whole or not at all.
xscreen_capture() {
    import -window root "$xscreen_tmp/capture.png" 2>/dev/null &&
        mv -f "$xscreen_tmp/capture.png" "$1"
}

xscreen_close() {
    local i pid
    for ((i = ${#xscreen_pids[@]} - 1; i >= 0; i--)); do
        pid=${xscreen_pids[i]}
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    xscreen_pids=()
    rm -rf "$xscreen_tmp"
}
