#!/usr/bin/env bash
# Soak run (not part of CI): the driver for device 5 against the NEXUS
# stand-in and a simulated 16x16 TVHRCP router, for a given time, under
# routes, polls, line noise from the router, router-side changes, and junk on
# the desktop bus (garbage frames, half frames, a peer that never reads).
# Every few seconds it samples the driver's resident memory and open
# descriptors, and at the end says whether they stayed flat.
#
#   tools/soak.sh [SECONDS (600)] [SAMPLE_EVERY (10)]
#
# Builds vxr, kora-nexus and kora-routersim in build-rel (Release). Needs python3
# for the bus junk. The work directory is kept when the run fails.
set -euo pipefail
seconds=${1:-600}
every=${2:-10}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-rel"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target vxr kora-nexus kora-routersim >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kora-soak.XXXXXX")
export KORA_DESKTOP="$work/desktop" KC_ROOT="$work/root" KC_COMDIR="$work/com"
export TMPDIR="$work/root/temp"
unset KC_SYSTEM
mkdir -p "$KORA_DESKTOP" "$KC_ROOT/config/system" "$KC_ROOT/data" "$TMPDIR" "$KC_COMDIR"
chmod 700 "$KORA_DESKTOP"
printf '%s\r\n' '[VXR]' 'Name=Soak Router' 'Simulation=0' 'DebugMode=1' 'TallyDelay=500' \
    'InitTallyDelay=100' 'SaveDelay=1' '[Database]' 'DatabaseSize_0=16' 'DatabaseSize_1=16' \
    '[Com_1]' 'Port=1' 'MinDest=1' 'MaxDest=16' 'Protocol=TVHRCP' 'Speed=38400' \
    > "$KC_ROOT/config/system/dev_005.ini"

pids=()
ok=0
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if [ "$ok" = 1 ]; then rm -rf "$work"; else echo "soak files kept in $work"; fi
}
trap cleanup EXIT

"$build/tools/routersim/kora-routersim" --protocol tvhrcp --dests 16 --sources 16 \
    --link "$KC_COMDIR/com1" --fifo "$work/router.ctl" > "$work/router.log" 2>&1 &
pids+=($!)
until grep -q '^READY' "$work/router.log" 2>/dev/null; do sleep 0.1; done

mkfifo "$work/nexus.in"
"$build/tools/kora-nexus/kora-nexus" --stay < "$work/nexus.in" > "$work/nexus.log" 2>&1 &
pids+=($!)
exec 3> "$work/nexus.in"  # kept open: NEXUS reads commands from it
until [ -f "$KORA_DESKTOP/nexus.hwnd" ]; do sleep 0.1; done
"$build/app/vxr/vxr" 5 2> "$work/vxr.log" &
driver=$!
pids+=($driver)
until [ -f "$KORA_DESKTOP/vxr_005.hwnd" ]; do
    kill -0 "$driver" 2>/dev/null || { echo "the driver ended at start; see $work/vxr.log"; exit 1; }
    sleep 0.1
done
window=$(cat "$KORA_DESKTOP/vxr_005.hwnd")

# Routes and polls as NEXUS sends them, changes and noise from the router side.
traffic() {
    local n=0
    while :; do
        n=$((n + 1))
        echo "RC 5 $((RANDOM % 16 + 1)) $((RANDOM % 16 + 1)) ',---' 1" >&3
        [ $((n % 5)) = 0 ] && echo "RP 5 1 16 1" >&3
        [ $((n % 7)) = 0 ] && echo "set $((RANDOM % 16 + 1)) $((RANDOM % 16 + 1))" > "$work/router.ctl"
        [ $((n % 11)) = 0 ] && echo "noise 20 bytes" > "$work/router.ctl"
        sleep 0.05
    done
}
traffic &
pids+=($!)

# Junk on the bus: bad magic, oversized lengths, half frames, a text with
# control characters, and a peer that sends and never reads its replies.
python3 - "$KORA_DESKTOP/$window.win" "$window" > "$work/junk.log" 2>&1 <<'PY' &
import os, random, socket, struct, sys, time
path, window = sys.argv[1], int(sys.argv[2], 16)
def frame(kind, msg, payload=b"", to=window):
    return b"KDB1" + bytes([kind, 0, 0, 0]) + struct.pack("<IIIIQq", 0, to, msg, len(payload), 0, 0) + payload
def junk():
    choice = random.randrange(5)
    if choice == 0: return os.urandom(random.randrange(1, 200))
    if choice == 1: return b"KDB1" + bytes([1, 0, 0, 0]) + struct.pack("<IIII", 0, window, 2189, 1 << 20)
    if choice == 2: return frame(1, 2189, b"RC 5 1 2 ',---' 1\n\x07\x1b[2J forged\x00")[:random.randrange(8, 60)]
    if choice == 3: return frame(1, 2189, b"RC 5 1 2 ',---' 1\nbus: FORGED RECORD\x00")
    return frame(2, random.randrange(0, 70000), os.urandom(random.randrange(0, 100)))
while True:
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        if random.randrange(20) == 0:  # never reads: sends until the driver drops it
            s.settimeout(10)
            try:
                for _ in range(200): s.sendall(frame(1, 2119, b"x" * 60000))
            except OSError: pass
        else:
            s.sendall(junk())
        s.close()
    except OSError as e:
        print("junk:", e, flush=True)
    time.sleep(0.02)
PY
pids+=($!)

sample() {
    local rss fds
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$driver/status")
    fds=$(ls "/proc/$driver/fd" | wc -l)
    echo "$rss $fds"
}
echo "soak: ${seconds}s, sampling every ${every}s; driver pid $driver; work $work"
printf '%8s %10s %5s\n' "time/s" "RSS/kB" "fds"
first="" last="" maxrss=0 maxfds=0 samples=()
for ((t = 0; t <= seconds; t += every)); do
    kill -0 "$driver" 2>/dev/null || { echo "the driver ended; see $work/vxr.log"; exit 1; }
    read -r rss fds < <(sample)
    printf '%8d %10d %5d\n' "$t" "$rss" "$fds"
    # The first sample after a minute is the reference (start-up allocations settle).
    if [ -z "$first" ] && { [ "$t" -ge 60 ] || [ "$seconds" -lt 120 ]; }; then first="$rss $fds"; fi
    last="$rss $fds"
    ((rss > maxrss)) && maxrss=$rss
    ((fds > maxfds)) && maxfds=$fds
    [ "$t" -lt "$seconds" ] && sleep "$every"
done
read -r rss0 fds0 <<< "$first"
read -r rss1 fds1 <<< "$last"
flat_rss=no flat_fds=no
((rss1 <= rss0 + rss0 / 20 + 256)) && flat_rss=yes
((fds1 <= fds0 + 2)) && flat_fds=yes
echo "RSS: reference $rss0 kB, end $rss1 kB, max $maxrss kB: flat $flat_rss"
echo "fds: reference $fds0, end $fds1, max $maxfds: flat $flat_fds"
echo "driver log: $(wc -l < "$work/vxr.log") lines, of them 'dropped peer': $(grep -c 'dropped peer' "$work/vxr.log" || true)"
echo "lines with a raw control character in the driver log: $(LC_ALL=C grep -c $'[\x01-\x08\x0b-\x1f\x7f]' "$work/vxr.log" || true)"
echo "forged records (a line starting 'bus: FORGED'): $(grep -c '^bus: FORGED' "$work/vxr.log" || true)"
if [ "$flat_rss" = yes ] && [ "$flat_fds" = yes ]; then ok=1; else exit 1; fi
