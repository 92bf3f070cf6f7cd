#!/usr/bin/env bash
# Installs the Debian packages that the named groups need, and only those that are missing.
# Usage: scripts/deps.sh GROUP...   (groups: build demo test wm windows bench lint docs package
#        release gnome kde root)
# The groups name Debian 12's packages; `renamed` below gives another release's names where they
# differ, picked by the release this runs on (/etc/os-release).
set -euo pipefail

declare -A group=(
    [build]="cmake ninja-build g++ pkg-config libx11-dev libxcb1-dev libxrandr-dev libxrender-dev libxcomposite-dev libxext-dev libxfixes-dev libxdamage-dev libglib2.0-dev libpipewire-0.3-dev"
    [demo]="xvfb xauth openbox xdotool x11-utils imagemagick"
    # xdg-desktop-portal-wlr: sway's ScreenCast portal, which shares whole monitors alone.
    [test]="libgtest-dev libgmock-dev python3 xvfb xauth xfonts-base openbox xdotool x11-utils x11-xserver-utils wmctrl xterm tmux libxdamage-dev libxres-dev mutter xwayland dbus-daemon python3-dbus python3-xlib foot fonts-dejavu-core sway libwayland-dev libwayland-bin wayland-protocols plasma-wayland-protocols pipewire pipewire-bin wireplumber python3-gi xdg-desktop-portal xdg-desktop-portal-wlr dbus-bin"
    # The window managers of the matrix test; kwin_x11 draws no frames without its Breeze style.
    # gedit and gnome-text-editor: GTK 3 and libadwaita windows with their own shadow, under xfwm4;
    # chromium: a window that announces a margin and paints it, or leaves it see-through.
    [wm]="openbox picom xfwm4 mutter kwin-x11 kwin-style-breeze i3-wm awesome fluxbox bspwm xmonad herbstluftwm dbus-daemon xterm xdotool wmctrl x11-utils gedit gnome-text-editor chromium"
    # Headless GNOME Shell with its ScreenCast portal and PipeWire, the native test windows, and
    # the real applications shared in its tests (their pictures read with GdkPixbuf and Xlib).
    [gnome]="gnome-shell pipewire pipewire-bin wireplumber xdg-desktop-portal xdg-desktop-portal-gnome dbus-daemon python3-dbus python3-gi gir1.2-atspi-2.0 gir1.2-gdkpixbuf-2.0 python3-xlib at-spi2-core libglib2.0-bin wayland-protocols libwayland-dev libwayland-bin libpipewire-0.3-dev gnome-text-editor firefox-esr"
    # Headless KDE Plasma: kwin_wayland with KDE's ScreenCast portal and its chooser (which needs
    # qtwayland5 to open and qml-module-org-kde-pipewire to load; on Debian 13, Plasma 6's
    # qt6-wayland and qml6-module-org-kde-pipewire), PipeWire, and the fixtures' input through
    # KWin's fake input protocol.
    [kde]="plasma-workspace kwin-wayland xwayland xdg-desktop-portal-kde qtwayland5 qml-module-org-kde-pipewire xdg-desktop-portal pipewire pipewire-bin wireplumber dbus-daemon dbus-bin python3-gi gir1.2-atspi-2.0 at-spi2-core x11-utils x11-xserver-utils xdotool wayland-protocols plasma-wayland-protocols libwayland-dev libwayland-bin libpipewire-0.3-dev"
    [windows]="g++-mingw-w64-x86-64-posix googletest wine wine64"
    [bench]="libbenchmark-dev libxdamage-dev libxres-dev ffmpeg"
    [lint]="clang-format clang-tidy"
    [docs]="imagemagick xterm xfonts-base x11-xserver-utils"
    [package]="dpkg-dev file"
    [release]="lintian devscripts"
    # What scripts/debian.sh needs on the host to make the other release's root.
    [root]="debootstrap"
)

# Debian 12's name => the name on a later release, "RELEASE:NAME" as the key. An empty value means
# the release needs nothing in its place. Plasma 6 is built on Qt 6.
declare -A renamed=(
    [13:qtwayland5]="qt6-wayland"
    [13:qml-module-org-kde-pipewire]="qml6-module-org-kde-pipewire"
    [14:qtwayland5]="qt6-wayland"
    [14:qml-module-org-kde-pipewire]="qml6-module-org-kde-pipewire"
)

# The release by its major number; testing (Debian 14, forky, for now) and unstable say none and
# take the newest known names.
release=$(. /etc/os-release && v=${VERSION_ID:-} && echo "${v%%.*}")
[[ -n "$release" ]] || release=14

wanted=()
for g in "$@"; do
    [[ -n "${group[$g]+x}" ]] || { echo "deps: unknown group '$g'" >&2; exit 2; }
    read -ra pkgs <<<"${group[$g]}"
    for p in "${pkgs[@]}"; do
        if [[ -n "${renamed[$release:$p]+x}" ]]; then
            read -ra now <<<"${renamed[$release:$p]}"
            wanted+=("${now[@]}")
        else
            wanted+=("$p")
        fi
    done
done

missing=()
for p in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

# Only the packages not yet installed, each once. Recommended packages are left out: every group
# names what it needs.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
if [[ $(id -u) -ne 0 ]]; then
    echo "Peephole needs these Debian packages. Install them as root (su -c '...', or sudo):" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
fi

# apt's own output goes to the log; on failure its tail is shown.
log=$(cd "$(dirname "$0")/.." && pwd)/build/deps.log
mkdir -p "$(dirname "$log")"
: >"$log"
apt_get() {
    if ! apt-get -o DPkg::Lock::Timeout=600 "$@" >>"$log" 2>&1; then
        tail -n 20 "$log" >&2
        echo "deps: apt-get failed; the whole log is in $log" >&2
        exit 1
    fi
}
export DEBIAN_FRONTEND=noninteractive
echo "deps: ${#missing[@]} packages missing: ${missing[*]}"
echo "deps: reading the package lists (log: $log)"
apt_get update
# A dry run counts what the install will really bring, dependencies included.
apt_get -s install --no-install-recommends "${missing[@]}"
count=$(grep -c '^Inst ' "$log" || true)
echo "deps: installing $count packages with their dependencies; this can take a few minutes"
apt_get install -y --no-install-recommends "${missing[@]}"
echo "deps: done"
