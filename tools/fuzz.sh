#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each: first over its seed
# corpus (fuzz/corpus/<target>), then fuzzing for the given seconds.
#   tools/fuzz.sh [seconds per target] [target...]
# A long run is the same with more seconds (tools/fuzz.sh 3600 profile).
# KORA_FUZZ_BUILD names a build tree configured with -DKORA_FUZZ=ON to use
# (tools/test.sh passes its own); without it the targets get build-fuzz.
# New inputs that raise coverage go to <tree>/corpus/<target>; a crash
# leaves its input in the tree and fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
shift || true
build="${KORA_FUZZ_BUILD:-$root/build-fuzz}"
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(bus_message command command_fields ini profile mapping tally_file protocol_receive
           web_request wiretap_decode port_name web_settings status_file bus_frame name_query)
fi
if [ -z "${KORA_FUZZ_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1" -DKORA_FUZZ=ON -DKORA_WITH_QT=OFF \
      -DKORA_PARTS="core;config;serial;protocols;panel;platform;web;tools;fuzz" >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/%/_fuzz}" >/dev/null
# Parsers that read files get them from memory-backed storage when there is some.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export KORA_FUZZ_SCRATCH=$(mktemp -d /dev/shm/kora-fuzz.XXXXXX)
  trap 'rm -rf "$KORA_FUZZ_SCRATCH"' EXIT
else
  export KORA_FUZZ_SCRATCH="$build/scratch"
fi
mkdir -p "$KORA_FUZZ_SCRATCH"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The longest input per target: 4096 bytes, or what its file can hold (an
# index file is 16384 bytes after the target's three bytes of settings).
max_len() {
  case $1 in
    tally_file) echo 16387 ;;
    *) echo 4096 ;;
  esac
}
# One target per processor at a time; each leaves its report in <tree>/<t>.log
# and a crash's input as <tree>/<t>-crash-... Each reports its executions per
# second of processor time, which the load of the machine changes less than
# the time on the clock.
fuzz_one() {
  local t=$1 corpus="$build/corpus/$1" log="$build/$1.log"
  mkdir -p "$corpus"
  # Seeds first, then new inputs for the time given.
  local TIMEFORMAT='cpu-seconds: %U %S'
  if ! { time "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
      -max_len="$(max_len "$t")" -timeout=10 -artifact_prefix="$build/$t-" \
      "$corpus" "$root/fuzz/corpus/$t" >"$log" 2>&1; } 2>"$log.time"; then
    tail -40 "$log" >&2
    echo "fuzz: $t FAILED (see $log)" >&2
    return 1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  cpu=$(awk '/^cpu-seconds:/ {print $2 + $3}' "$log.time")
  echo "fuzz: $t ok, $runs executions in ${seconds}s," \
    "$(awk -v r="$runs" -v c="$cpu" 'BEGIN {printf "%d", (c > 0 ? r / c : 0)}') per CPU-second"
}
failed=0
running=0
for t in "${targets[@]}"; do
  if ((running >= $(nproc))); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
