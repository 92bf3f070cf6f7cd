# A private X screen for the demo and the screenshot, sourced by both: Xvfb on a display it picks
# itself, openbox managing it, and the sample window. Every process started here is recorded and
# ended by its pid in xscreen_close, which the caller runs from its EXIT trap. What each one
# prints is kept, so that a failure can be told in the program's own words.

xscreen_pids=()
xscreen_tmp=$(mktemp -d "${TMPDIR:-/tmp}/peephole-screen.XXXXXX")

# xscreen_said NAME: the last lines that NAME printed, indented, if any.
xscreen_said() {
    local log=$xscreen_tmp/$1.log
    [[ -s $log ]] || return 0
    echo "${0##*/}: $1 said:"
    # Xvfb ends its messages with lines that hold only "(EE)".
    grep -v -E '^(\([A-Z]+\))?[[:space:]]*$' "$log" | tail -n 8 | sed 's/^/    /'
}

# xscreen_wait SECONDS WHAT NAME PID COMMAND...: polls COMMAND until it succeeds. Fails, saying
# why in NAME's own words, when the process PID (NAME) ends first or the time is up.
xscreen_wait() {
    local seconds=$1 what=$2 name=$3 pid=$4 status
    shift 4
    local deadline=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        if ! kill -0 "$pid" 2>/dev/null; then
            status=0
            wait "$pid" 2>/dev/null || status=$?
            # Once it has ended the condition may still have come true on the way.
            "$@" >/dev/null 2>&1 && return 0
            echo "${0##*/}: $name $(xscreen_ended "$status") while waiting for $what" >&2
            xscreen_said "$name" >&2
            return 1
        fi
        if ((SECONDS >= deadline)); then
            echo "${0##*/}: timed out after $seconds s waiting for $what" >&2
            xscreen_said "$name" >&2
            return 1
        fi
        sleep 0.05
    done
}

# xscreen_ended STATUS: how a process with that wait status ended.
xscreen_ended() {
    if (($1 > 128)); then
        echo "was killed by signal $(($1 - 128)) ($(kill -l "$1" 2>/dev/null || echo "?"))"
    else
        echo "exited with status $1"
    fi
}

# xscreen_open WIDTH HEIGHT: starts Xvfb and openbox, and exports DISPLAY and XAUTHORITY for
# them. As a display manager does, the server takes only clients that show a cookie of its own,
# kept in a file that only this user can read: no other local user can watch or type into it.
xscreen_open() {
    local fifo=$xscreen_tmp/display ready=$xscreen_tmp/openbox-started
    local auth=$xscreen_tmp/Xauthority cookie
    cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    [[ ${#cookie} -eq 32 ]] || { echo "${0##*/}: no random cookie for the X server" >&2; return 1; }
    # The server takes every cookie in its file, whatever display the entry names; clients look
    # for their display's, added once the server has picked its number.
    (umask 077 && : >"$auth")
    xauth -q -f "$auth" add :0 . "$cookie" || return 1
    Xvfb -displayfd 3 -auth "$auth" -screen 0 "${1}x${2}x24" -nolisten tcp -noreset \
        +extension Composite +extension RANDR 3>"$fifo" </dev/null \
        >"$xscreen_tmp/Xvfb.log" 2>&1 &
    xscreen_pids+=($!)
    xscreen_wait 20 "the X server to start" Xvfb $! grep -q . "$fifo" || return 1
    export DISPLAY=":$(head -n1 "$fifo")"
    xauth -q -f "$auth" add "$DISPLAY" . "$cookie" || return 1
    export XAUTHORITY=$auth
    # openbox with its defaults, whatever the user's own configuration says. It runs the
    # --startup command once its start-up is over; a window mapped before that may stay
    # unmapped (its work area on the root, and its name, come earlier).
    HOME=$xscreen_tmp XDG_CONFIG_HOME=$xscreen_tmp/config \
        openbox --sm-disable --startup "touch '$ready'" </dev/null \
        >"$xscreen_tmp/openbox.log" 2>&1 &
    xscreen_pids+=($!)
    xscreen_wait 20 "openbox to finish starting" openbox $! test -e "$ready"
}

# xscreen_sample SAMPLE_WINDOW X Y: starts the sample window there; sets xscreen_sample_id.
xscreen_sample() {
    "$1" "$2" "$3" </dev/null >"$xscreen_tmp/sample_window.log" 2>&1 &
    xscreen_pids+=($!)
    xscreen_wait 20 "the sample window" sample_window $! \
        xdotool search --onlyvisible --name '^Peephole sample window$' || return 1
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
