#!/usr/bin/env bash
# Sets up the machine, then builds and runs the tests four ways: a ThreadSanitizer build of the
# concurrency tests, an AddressSanitizer + UndefinedBehaviorSanitizer build of everything, a clang
# build that runs the fuzz targets for a bounded time, and a normal build of everything. The last line
# printed is ctest's summary of the normal build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
font_dir=$(./scripts/setup.sh | tail -n 1)
jobs=$(nproc)

configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DPADLOOM_WERROR=ON -DPADLOOM_FONT_DIR="$font_dir" "$@" >/dev/null
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/client/tests/tsan.supp"

configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPADLOOM_SANITIZE=thread
cmake --build build/tsan --target concurrency_tests
ctest --test-dir build/tsan -L concurrency --output-on-failure -j"$jobs"

configure build/asan -DCMAKE_BUILD_TYPE=Debug -DPADLOOM_SANITIZE=address,undefined
cmake --build build/asan
ctest --test-dir build/asan --output-on-failure -j"$jobs"

# libFuzzer targets (clang), each run for a bounded time.
CC=clang CXX=clang++ configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPADLOOM_FUZZ=ON \
  -DPADLOOM_SANITIZE=address,undefined
cmake --build build/fuzz --target fuzz_targets
ctest --test-dir build/fuzz -L fuzz --output-on-failure -j"$jobs"

configure build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release
ctest --test-dir build/release --output-on-failure -j"$jobs"
