#!/usr/bin/env bash
# Sets up the machine, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs the whole test suite, and builds and checks the Debian package.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh" test
build="$root/build-asan"
# -O1 with light debug info: the usual sanitizer build, and quick to compile.
# The benchmarks are left out here (they assert nothing; build them in Release).
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1" \
    -DKORA_SANITIZE=ON -DKORA_PARTS="core;config;serial;protocols;panel;platform;web;app;tools;e2e" >/dev/null
cmake --build "$build" -j"$(nproc)"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
# One process per test binary or shard; the end-to-end shards mostly wait on
# their processes, so twice as many run as there are cores.
ctest --output-on-failure -j"$(($(nproc) * 2))" --timeout 300
# Every parser that takes outside input: its seed corpus, then a short fuzz.
"$root/tools/fuzz.sh" 5
# The Debian package, from a Release build of the programs.
"$root/tools/package-check.sh"
