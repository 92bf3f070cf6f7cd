#!/usr/bin/env bash
# Runs the tests (or COMMAND) on another Debian release: in a root of that release, made with
# debootstrap under build/debianRELEASE/ and kept for the next run, with its packages installed
# by scripts/deps.sh inside it and a copy of this working tree (uncommitted changes included,
# build/ left out) in /src/peephole. Run as root.
# Usage: scripts/debian.sh RELEASE [COMMAND...]   (RELEASE: 12, 13 or 14; COMMAND: ./test)
#        scripts/debian.sh 13                     # the whole suite on Debian 13
#        scripts/debian.sh 13 ctest --preset linux-asan -R wm_matrix
# The root's own build folder stays in the root, so the host's and the root's builds never mix.
# Everything it mounts is in a mount namespace of its own and unmounted on every exit; every
# process it starts is in a PID namespace of its own and ends with it.
set -euo pipefail

declare -A codename=([12]=bookworm [13]=trixie [14]=forky)
# The groups ./test installs; ./test installs them again itself, this is for other commands.
# DEBIAN_GROUPS names fewer for a command that needs fewer.
groups=${DEBIAN_GROUPS:-"build demo test wm windows bench lint package release gnome kde"}

usage() {
    echo "usage: scripts/debian.sh RELEASE [COMMAND...]   (RELEASE: ${!codename[*]})" >&2
    exit 2
}
release=${1:-}
[[ -n "$release" && -n "${codename[$release]+x}" ]] || usage
shift
(($# > 0)) || set -- ./test

top=$(cd "$(dirname "$0")/.." && pwd)
base=$top/build/debian$release
root=$base/root
say() { echo "debian $release: $*"; }

# The inner half runs as the first process of the PID namespace that the outer half made, and
# nowhere else: its clean-up signals every process it can see (kill -1), which outside that
# namespace would be every process of the machine. The variable only says which half is meant;
# whether this is that namespace is told by the fact itself.
if [[ -n "${PEEPHOLE_DEBIAN_NS:-}" && $$ -ne 1 ]]; then
    echo "debian: PEEPHOLE_DEBIAN_NS is set, but this is not the first process of a PID" \
        "namespace of its own; unset it to run scripts/debian.sh" >&2
    exit 1
fi
if [[ -z "${PEEPHOLE_DEBIAN_NS:-}" ]]; then
    if [[ $(id -u) -ne 0 ]]; then
        echo "debian: making and entering the root needs root (su -c, or sudo)" >&2
        exit 1
    fi
    "$top/scripts/deps.sh" root
    mkdir -p "$base"
    # One run at a time in a root: the lock is held while this process waits for the run.
    exec 9>"$base/lock"
    if ! flock -n 9; then
        say "waiting for the other run in $root"
        flock 9
    fi
    # Our own mount namespace (nothing of it shows outside, nor stays after the last process in
    # it ends) and PID namespace (this script again is its first process; the kernel ends the
    # rest when it exits). unshare hands no signal on: an end asked of this process is passed
    # to the namespace's first one, whose clean-up below then runs.
    PEEPHOLE_DEBIAN_NS=1 unshare --mount --propagation private --pid --fork --mount-proc \
        --kill-child=SIGTERM "$top/scripts/debian.sh" "$release" "$@" <&0 &
    ns=$!
    # As a job started with &, it ignores SIGINT, so every end is passed on as SIGTERM.
    stop=
    pass() {
        local first
        stop=$1
        first=$(pgrep -P "$ns" || true)
        [[ -z "$first" ]] || kill -TERM "$first" 2>/dev/null || true
    }
    trap 'pass 143' TERM
    trap 'pass 130' INT
    trap 'pass 129' HUP
    while :; do
        rc=0
        wait "$ns" || rc=$?
        kill -0 "$ns" 2>/dev/null || exit "${stop:-$rc}"
    done
fi

mounted=()
# Whether a process other than this one is left in the namespace (its /proc lists only its own).
others() {
    local p
    for p in /proc/[0-9]*; do
        [[ "${p#/proc/}" == 1 ]] || return 0
    done
    return 1
}
cleanup() {
    local rc=$? i
    trap - EXIT
    trap '' INT TERM HUP
    # Whatever the command left running in the root holds its mounts: end it first. As the
    # namespace's first process, kill -1 reaches exactly the processes started under it.
    kill -TERM -1 2>/dev/null || true
    for _ in {1..25}; do
        others || break
        sleep 0.2
    done
    kill -KILL -1 2>/dev/null || true
    for _ in {1..50}; do others && sleep 0.1 || break; done
    # Only what this run mounted, the last first; a mount that stays busy is detached.
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" ||
            echo "debian: could not unmount ${mounted[i]}" >&2
    done
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 143' TERM

# Nothing may be mounted in the root's folder but by this run: a tree with the host's /dev or
# /sys bound into it is never removed, nor bound into again.
foreign=$(awk -v b="$base/" 'index($5, b) == 1 { print $5 }' /proc/self/mountinfo)
if [[ -n "$foreign" ]]; then
    echo "debian: something else has mounted in $base; unmount it first:" >&2
    echo "$foreign" >&2
    exit 1
fi

# The mirror and security archive the host's apt uses, for the other release's suite.
apt_uri() {
    apt-get indextargets --format '$(REPO_URI)' 'Created-By: Packages' 2>/dev/null |
        grep -m 1 -E "/$1/?\$" || true
}
# apt names only the archives whose lists it has read.
[[ -n "${DEBIAN_MIRROR:-}" || -n "$(apt_uri debian)" ]] || apt-get -qq update
mirror=${DEBIAN_MIRROR:-$(apt_uri debian)}
security=${DEBIAN_SECURITY:-$(apt_uri debian-security)}
[[ -n "$mirror" ]] || { echo "debian: no Debian mirror in apt's sources; set DEBIAN_MIRROR" >&2; exit 1; }
code=${codename[$release]}

if [[ ! -e "$root/.made" ]]; then
    new=$base/new
    rm -rf --one-file-system "$new" "$root"
    say "making the root in $root (debootstrap $code, a minute or less)"
    start=$SECONDS
    # A release still in testing may be newer than the host's debootstrap, which then has no
    # script for it: unstable's serves every release made since.
    script=/usr/share/debootstrap/scripts/$code
    [[ -e "$script" ]] || script=/usr/share/debootstrap/scripts/sid
    if ! debootstrap --variant=minbase "$code" "$new" "$mirror" "$script" \
        >"$base/debootstrap.log" 2>&1; then
        tail -n 20 "$base/debootstrap.log" >&2
        echo "debian: debootstrap failed; the whole log is in $base/debootstrap.log" >&2
        exit 1
    fi
    if [[ $release == 14 ]]; then
        # Testing, as served here: its main suite alone, from a snapshot whose Release is past
        # its Valid-Until.
        echo "deb $mirror $code main" >"$new/etc/apt/sources.list"
        echo 'Acquire::Check-Valid-Until "false";' >"$new/etc/apt/apt.conf.d/50snapshot"
    else
        {
            echo "deb $mirror $code main"
            echo "deb $mirror $code-updates main"
            [[ -z "$security" ]] || echo "deb $security $code-security main"
        } >"$new/etc/apt/sources.list"
    fi
    # Packages install in the root without starting their services there.
    printf '#!/bin/sh\nexit 101\n' >"$new/usr/sbin/policy-rc.d"
    chmod 755 "$new/usr/sbin/policy-rc.d"
    touch "$new/.made"
    mv "$new" "$root"
    say "root made in $((SECONDS - start)) s"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"

# What the desktops need: /proc of the namespace (its own processes), the devices with
# pseudo-terminals and shared memory, /sys, and a /tmp of its own that no earlier run's sockets
# or locks are left in.
mnt() {
    mount "$@"
    mounted+=("${*: -1}")
}
mnt -t proc proc "$root/proc"
mnt --bind /sys "$root/sys"
mnt --bind /dev "$root/dev"
mnt --bind /dev/pts "$root/dev/pts"
mnt --bind /dev/shm "$root/dev/shm"
mnt -t tmpfs -o mode=1777 tmpfs "$root/tmp"

# The working tree as it is now, build/ and git's data left out, over the last copy (whose
# build/ stays, so builds there are incremental).
src=$root/src/peephole
mkdir -p "$src"
find "$src" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf --one-file-system {} +
tar -C "$top" --exclude=./build --exclude=./.git -cf - . | tar -C "$src" -xf -

# A command in the root, in /src/peephole, with a clean environment. It runs in the background
# and is waited for, because a shell runs no trap while a command in the foreground runs: an
# end asked then (Ctrl-C, SIGTERM) cleans up at once.
inside() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        TERM="${TERM:-dumb}" CI="${CI:-}" /bin/bash -c 'cd /src/peephole && exec "$@"' bash \
        "$@" <&0 &
    wait "$!"
}

start=$SECONDS
say "installing the packages (scripts/deps.sh $groups)"
# An install cut short by an earlier run's end is finished first.
inside bash -c "dpkg --configure -a && scripts/deps.sh $groups && apt-get clean"
say "packages ready in $((SECONDS - start)) s; running: $*"
inside "$@"
