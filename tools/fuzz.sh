#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each: first over its seed
# corpus (fuzz/corpus/<target>), then fuzzing for the given seconds.
#   tools/fuzz.sh [seconds per target] [target...]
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
  targets=(bus_message command ini profile mapping tally_file protocol_receive web_request
           wiretap_decode port_name web_settings status_file)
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
# One target per processor at a time; each leaves its report in <tree>/<t>.log
# and a crash's input as <tree>/<t>-crash-...
fuzz_one() {
  local t=$1 corpus="$build/corpus/$1" log="$build/$1.log"
  mkdir -p "$corpus"
  # Seeds first, then new inputs for the time given.
  if ! "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
      -max_len=4096 -timeout=10 -artifact_prefix="$build/$t-" \
      "$corpus" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
    tail -40 "$log" >&2
    echo "fuzz: $t FAILED (see $log)" >&2
    return 1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  echo "fuzz: $t ok, $runs executions in ${seconds}s"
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
