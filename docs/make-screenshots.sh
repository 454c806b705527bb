#!/usr/bin/env bash
# Makes the screenshots in docs/screenshots/ from the real program: vxr runs
# with its window on a virtual X server (Xvfb) beside the NEXUS stand-in, once
# per layout; ImageMagick's import grabs the window, and xdotool opens the
# About box and the configuration viewer through the menu's mnemonics.
# The web page comes from its browser test, when the build has the tests.
# Usage: docs/make-screenshots.sh [build directory]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out="$root/docs/screenshots"
if [ ! -x "$build/app/vxr/vxr" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j"$(nproc)" --target vxr kora-nexus >/dev/null
fi
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/kora-shots.XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1024x900x24 -nolisten tcp 2>/dev/null &
pids+=($!)
read -r -t 10 number <&3
export DISPLAY=":$number" KORA_HEADLESS=0 ASAN_OPTIONS=detect_leaks=0
unset QT_QPA_PLATFORM WAYLAND_DISPLAY

for i in $(seq 1 16); do
    echo "5 0 $i Camera $i"
    echo "5 1 $i Monitor $i"
done > "$work/names.txt"

# One run of the driver with the given Dialog options; leaves its window id in $window.
start() {
    local extend=$1 small=$2 run="$work/run-$1-$2"
    export KORA_DESKTOP="$run/desktop" KC_ROOT="$run/root" TMPDIR="$run/tmp"
    unset KC_SYSTEM KC_COMDIR
    mkdir -p "$KC_ROOT/config/system" "$KC_ROOT/data" "$KC_ROOT/temp" "$TMPDIR"
    printf '%s\r\n' '[VXR]' 'Name=Studio Router' 'Simulation=1' 'FirstVirtual=15' \
        '[Database]' 'DatabaseSize_0=16' 'DatabaseSize_1=16' \
        '[Dialog]' "Extend=$extend" "SmallScreen=$small" 'EnableBtn=1' 'Park=1' \
        > "$KC_ROOT/config/system/dev_005.ini"
    mkfifo "$run/nexus.in"
    sleep 60 > "$run/nexus.in" &
    pids+=($!)
    "$build/tools/kora-nexus/kora-nexus" --names "$work/names.txt" < "$run/nexus.in" \
        > "$run/nexus.log" 2>&1 &
    pids+=($!)
    until [ -f "$KORA_DESKTOP/nexus.hwnd" ]; do sleep 0.1; done
    "$build/app/vxr/vxr" 5 2> "$run/vxr.log" &
    vxr=$!
    pids+=($vxr)
    until grep -q '^REGISTERED' "$run/nexus.log"; do sleep 0.1; done
    # A few routes, so that the lists show tallies.
    printf '%s\n' "RC 5 3 1 ',---' 1" "RC 5 7 2 ',---' 1" "RC 5 12 4 ',---' 1" > "$run/nexus.in"
    window=""
    until [ -n "$window" ]; do
        sleep 0.2
        window=$(xdotool search --name '^VXR_005 - ' | head -1 || true)
    done
    sleep 1
}

stop() {
    kill "$vxr" 2>/dev/null || true
    wait "$vxr" 2>/dev/null || true
}

grab() {
    import -window "$1" "$out/$2.png"
    echo "docs/screenshots/$2.png"
}

# A dialog opened by two mnemonic keys, grabbed by its title.
grabDialog() {
    local keys=("$1" "$2") title=$3 name=$4 dialog=""
    xdotool windowfocus --sync "$window" key --clearmodifiers "${keys[0]}"
    sleep 0.3
    xdotool key "${keys[1]}"
    until [ -n "$dialog" ]; do
        sleep 0.2
        dialog=$(xdotool search --name "^$title\$" | head -1 || true)
    done
    sleep 0.5
    grab "$dialog" "$name"
    xdotool windowfocus --sync "$dialog" key Return
}

start 0 0
grab "$window" layout-status
grabDialog alt+a a "About VXR32.exe" about
grabDialog alt+f v "VXR32 Configuration Information" config-viewer
stop
start 1 0
grab "$window" layout-routing
stop
start 0 1
grab "$window" layout-small-status
stop
start 1 1
grab "$window" layout-small-routing
stop

# The web page, from its browser test (headless Chromium against the driver).
if [ -x "$build/tests/e2e/test_e2e" ]; then
    KORA_SCREENSHOT_DIR="$out" "$build/tests/e2e/test_e2e" --gtest_filter='WebPage.*' >/dev/null
fi
