#!/usr/bin/env bash
# Sets up the machine, builds, and runs the driver for device 5 against the
# NEXUS stand-in and a simulated router on a pseudo-terminal.
#   tools/run-demo.sh [PROTOCOL]     (TVHRCP when none is given)
# Type commands at the prompt; they go to the driver as NEXUS would send them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
word=$(echo "${1:-TVHRCP}" | tr '[:lower:]' '[:upper:]')
sim=$(echo "$word" | tr '[:upper:]' '[:lower:]')
# The size each router's wire format carries at most; 16 x 16 otherwise.
dests=16 sources=16
case "$word" in
    TVHRCP|PROBEL|NETWORK|COX|SIMPLE|SONY|BTSESSWITCH|BTSASCII|NTPEQ|LEITCH|PESA|VISTEK|QUARTZ) ;;
    ADRIENNE) dests=1 ;;
    SIMOSRTR) dests=10 sources=10 ;;
    SIMOSGPI) dests=9 sources=2 ;;
    *) echo "run-demo: unknown protocol '$1'" >&2; exit 2 ;;
esac
"$root/tools/setup.sh" demo
# The three programs alone, without the tests, in a folder of the demo's own.
build="$root/build-demo"
echo "run-demo: building vxr, kora-nexus and kora-routersim in $build" \
    "(the first build takes several minutes; later ones only what changed)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORA_TESTS=OFF \
    -DKORA_PARTS="core;config;serial;platform;protocols;panel;app;tools" >/dev/null
# One target that depends on the three: one build whose progress counts up once.
cmake --build "$build" -j"$(nproc)" --target kora-demo

work=$(mktemp -d "${TMPDIR:-/tmp}/kora-demo.XXXXXX")
export KORA_DESKTOP="$work/desktop" KC_ROOT="$work/root" KC_COMDIR="$work/com"
unset KC_SYSTEM
mkdir -p "$KC_ROOT/config/system" "$KC_ROOT/data" "$KC_ROOT/temp" "$KC_COMDIR"
printf '%s\r\n' '[VXR]' 'Name=Demo Router' 'Simulation=0' 'DebugMode=0' 'TallyDelay=500' \
    '[Database]' "DatabaseSize_0=$sources" "DatabaseSize_1=$dests" \
    '[Com_1]' 'Port=1' 'MinDest=1' "MaxDest=$dests" "Protocol=$word" 'Speed=38400' \
    > "$KC_ROOT/config/system/dev_005.ini"
# The names NEXUS gives the operator panel's lists, one per source and destination.
{
    for i in $(seq 1 "$sources"); do printf '5 0 %d Camera %d\n' "$i" "$i"; done
    for i in $(seq 1 "$dests"); do printf '5 1 %d Monitor %d\n' "$i" "$i"; done
} > "$work/names.txt"
# Example numbers the router has: a source and destination of its own.
pick() { if [ "$2" -le "$1" ]; then echo "$2"; else echo "$1"; fi; }
src=$(pick "$sources" 3) dst=$(pick "$dests" 4) other=$(pick "$sources" 7) odst=$(pick "$dests" 2)
# Seconds between two polls of one destination: TallyDelay 500 ms a destination.
poll=$(((dests * 500 + 999) / 1000))

pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

"$build/tools/routersim/kora-routersim" --protocol "$sim" --dests "$dests" --sources "$sources" \
    --link "$KC_COMDIR/com1" --fifo "$work/router.ctl" > "$work/router.log" 2>&1 &
pids+=($!)
until grep -q '^READY' "$work/router.log" 2>/dev/null; do sleep 0.1; done

# The driver starts once NEXUS has written its handle file.
(
    until [ -f "$KORA_DESKTOP/nexus.hwnd" ]; do sleep 0.1; done
    exec "$build/app/vxr/vxr" 5 2> "$work/vxr.log"
) &
pids+=($!)

# The banner is shown by the stand-in once the driver's start-up tallies are
# in (summed up in one line), so that it stays on screen.
{
    cat <<TEXT
Driver for device 5: $sources sources x $dests destinations, $word router on $KC_COMDIR/com1.
Commands are taken once the driver has polled the router once (the REVERTIVES
line above); until then it drops them and says so in a DRIVER line.
Type, for example:
TEXT
    example() { printf '  %-28s %s\n' "$1" "$2"; }
    example "RC 5 $src $dst ',---' 1" "route source $src to destination $dst"
    example "RP 5 1 $dst 1" "poll destinations 1..$dst"
    example "RL 5 $dst $dst 1 1" "lock destination $dst"
    example "NS 5 1 'TXRX=1' a b c" "make the driver RxOnly (it routes, but reports nothing)"
    example "NS 5 1 'TXRX=2' a b c" "make it TxRx again"
    example "shutdown 5" "close the driver (it saves its files)"
    example "quit" "leave"
    cat <<TEXT
Another panel can route on the router:  echo 'set $odst $other' > $work/router.ctl
(the driver learns it from the router's report, or at its next poll of
destination $odst: each is polled every $poll s or so)
How the driver is, from another terminal:
  KORA_DESKTOP=$KORA_DESKTOP $build/app/vxr/vxr --status 5
The driver's own lines come as DRIVER lines. The demo's files ($work)
are removed when it ends.
TEXT
    if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ "${KORA_HEADLESS:-}" != 1 ]; then
        echo "The driver's window opens minimised on your display: restore it, press MORE >> to route by hand."
    else
        cat <<TEXT
No display here, so the driver runs headless. To see its window, run this demo
in a desktop session (or over ssh -X), or look at the pictures that
docs/make-screenshots.sh makes from the real program on a virtual X server.
TEXT
    fi
} > "$work/banner.txt"
"$build/tools/kora-nexus/kora-nexus" --names "$work/names.txt" --sum-up --explain \
    --banner "$work/banner.txt" --driver-log "$work/vxr.log"
