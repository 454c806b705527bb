#!/usr/bin/env bash
# Sets up the machine, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs the whole test suite, fuzzes every parser briefly, and builds and checks
# the Debian package.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Each step says when it starts, in seconds since the run began.
step() { echo "test: $* (at ${SECONDS} s)"; }
step "setting up"
# What the build needs first; the rest (the browser, Xvfb, the package
# tools) installs while the tests compile.
"$root/tools/setup.sh" build
setup_log=$(mktemp)
"$root/tools/setup.sh" test >"$setup_log" 2>&1 &
setup=$!
step "checking the format"
# The code follows .clang-format; a change's repeated lines are listed where
# the duplicates tool is installed (it only reports).
(cd "$root" && git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --dry-run -Werror)
if command -v duplicates >/dev/null; then duplicates --change --repo "$root"; fi
build="$root/build-asan"
# One clang tree serves the tests and the fuzz targets: the sanitizers on,
# the libraries with the fuzzer's coverage instrumentation, the test code
# without optimisation and with GoogleTest's headers precompiled, the
# sources of a target compiled together (a unity build), by Ninja. A tree
# made by another compiler or generator is made again.
cache="$build/CMakeCache.txt"
if [ -f "$cache" ] && ! { grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$cache" &&
    grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$cache"; }; then
    rm -rf "$cache" "$build/CMakeFiles"
fi
step "building the tests"
cmake -G Ninja -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1" -DKORA_WERROR=ON -DKORA_FUZZ=ON -DKORA_PCH=ON \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
    -DKORA_PARTS="core;config;serial;protocols;panel;platform;web;app;tools;e2e;fuzz" >/dev/null
cmake --build "$build" -j"$(nproc)"
step "waiting for the rest of the setup"
wait "$setup" || { cat "$setup_log" >&2; echo "test: the setup failed" >&2; exit 1; }
# The package's Release build, by GCC with Debian's hardening flags, runs
# beside the tests, which mostly wait on their processes; it yields the
# processor to them. The tests (without optimisation: they run in the
# sanitizer build) and the benchmarks are then built in the same Release
# tree, so that the whole tree keeps compiling cleanly with GCC too.
package_log="$build/package-check.log"
(
    KORA_WERROR=ON nice -n 10 "$root/tools/package-check.sh" &&
        cmake -S "$root" -B "$root/build-pkg" -DKORA_TESTS=ON -DKORA_QUICK_TESTS=ON \
            -DKORA_PARTS="core;config;serial;protocols;panel;platform;web;app;tools;bench;e2e" &&
        nice -n 10 cmake --build "$root/build-pkg" -j"$(nproc)"
) >"$package_log" 2>&1 &
package=$!
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# One process per test binary or shard; the end-to-end shards mostly wait on
# their processes, so twice as many run as there are cores.
step "running the tests; the package is built beside them"
tests=0
(cd "$build" && ctest --output-on-failure -j"$(($(nproc) * 2))" --timeout 300) || tests=$?
packaged=0
step "waiting for the package check"
wait "$package" || packaged=$?
cat "$package_log"
((tests == 0)) || { echo "test: the test suite failed" >&2; exit 1; }
((packaged == 0)) || { echo "test: the package check or the GCC build failed" >&2; exit 1; }
# Every parser that takes outside input: its seed corpus, then a short fuzz.
step "fuzzing"
KORA_FUZZ_BUILD="$build" "$root/tools/fuzz.sh" 5
step "done"
