#!/usr/bin/env bash
# Sets up the machine, then builds and runs the tests three ways: a ThreadSanitizer build of the
# concurrency tests, a clang AddressSanitizer + UndefinedBehaviorSanitizer build of everything that also
# runs the fuzz targets for a bounded time, and a normal build of everything. Every stage runs even when
# an earlier one fails; each prints its summary, and the last line sums them. The exit status is the
# worst stage's. A stage that does not configure or build counts as one failed test.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
if ! font_dir=$(./scripts/setup.sh | tail -n 1); then
  echo "setup: scripts/setup.sh failed"
  echo "total: 0 passed, 1 failed"
  exit 1
fi
jobs=$(nproc)

# intercept_tls_get_addr=0: the sanitizer runtimes of GCC 12 and clang 14 take a thread's dynamic TLS block
# that happens to start 16 bytes into a page for a pre-2.25 glibc one and read its bounds from the two
# words before it; LeakSanitizer's exit-time scan then crashes ("Tracer caught signal 11") and fails a
# passing test. Heap memory reachable only from a dlopened module's TLS is not looked at for leaks then.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:intercept_tls_get_addr=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/client/tests/tsan.supp"

summaries=()
total_passed=0
total_failed=0
worst=0

# stage <name> <build dir> <ctest arguments> -- <build target or "all"> -- <cmake configure arguments>
stage() {
  local name=$1 dir=$2; shift 2
  local ctest_args=() target configure_args=()
  while [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  shift; target=$1; shift 2
  configure_args=("$@")
  local start=$SECONDS status=0 passed=0 failed=0 summary
  local log="$dir/test-stage.log"
  echo "=== $name"
  if ! cmake -S . -B "$dir" -G Ninja -DPADLOOM_WERROR=ON -DPADLOOM_FONT_DIR="$font_dir" "${configure_args[@]}" >/dev/null; then
    status=1 failed=1 summary="configure failed, counted as 1 failed"
  elif ! cmake --build "$dir" --target "$target"; then
    status=1 failed=1 summary="build failed, counted as 1 failed"
  else
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" "${ctest_args[@]}" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    # "100% tests passed, 0 tests failed out of 120"
    local line
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    if [ -n "$line" ]; then
      failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
      passed=$(( $(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line") - failed ))
    else
      failed=1
    fi
    [ "$status" -ne 0 ] && [ "$failed" -eq 0 ] && failed=1
    summary="$passed passed, $failed failed"
  fi
  local minutes=$(( (SECONDS - start + 30) / 60 ))
  summaries+=("$name: $summary ($minutes min)")
  echo "$name: $summary ($minutes min)"
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  [ "$status" -gt "$worst" ] && worst=$status
}

# Every build keeps line tables only: reports and stack traces name files and lines, and it compiles faster.
stage tsan build/tsan -L concurrency -- concurrency_tests -- \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPADLOOM_SANITIZE=thread -DPADLOOM_LINE_TABLES=ON
# clang compiles the sanitized code in half GCC's time, and libFuzzer needs it: the same build runs the
# fuzz targets (label "fuzz"), each for a bounded time, beside every other test.
CC=clang CXX=clang++ stage asan build/clang-asan -- all -- \
  -DCMAKE_BUILD_TYPE=Debug -DPADLOOM_SANITIZE=address,undefined -DPADLOOM_FUZZ=ON -DPADLOOM_LINE_TABLES=ON
stage release build/release -- all -- \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPADLOOM_LINE_TABLES=ON

echo "=== summary ($(( (SECONDS + 30) / 60 )) min in all)"
printf '%s\n' "${summaries[@]}"
echo "total: $total_passed passed, $total_failed failed"
exit "$worst"
