#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each: first over its seed
# corpus (fuzz/corpus/<target>), then fuzzing for the given seconds.
#   tools/fuzz.sh [seconds per target] [target...]
# New inputs that raise coverage go to build-fuzz/corpus/<target>; a crash
# leaves its input in build-fuzz/ and fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
shift || true
build="$root/build-fuzz"
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(bus_message command ini profile mapping tally_file protocol_receive web_request)
fi
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1" \
    -DKORA_FUZZ=ON -DKORA_WERROR=OFF -DKORA_WITH_QT=OFF \
    -DKORA_PARTS="core;config;protocols;panel;platform;web;fuzz" >/dev/null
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
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  seeds="$root/fuzz/corpus/$t"
  cd "$build"
  log="$build/$t.log"
  # Seeds first, then new inputs for the time given.
  if ! "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
      -max_len=4096 -timeout=10 "$corpus" "$seeds" >"$log" 2>&1; then
    tail -40 "$log" >&2
    echo "fuzz: $t FAILED (see $log)" >&2
    exit 1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  echo "fuzz: $t ok, $runs executions in ${seconds}s"
done
