#!/usr/bin/env bash
# Builds everything and runs every test, then the reliability stages:
#   1. preset ci: the whole suite, warnings as errors
#   2. static analysis (scripts/lint.sh: clang-tidy and cppcheck)
#   3. preset debug-asan: the whole suite again under AddressSanitizer and
#      UndefinedBehaviorSanitizer, halting on the first report
#   4. preset tsan: the concurrency test under ThreadSanitizer
#   5. preset fuzz: each libFuzzer target for FUZZ_SECONDS (default 30)
#   6. presets arm64 and armhf: the plug-in and its own tests, cross-built and
#      run under qemu-user (scripts/arm.sh)
#   7. presets arm64-tools and armhf-tools: the host, the simulator, the INDI driver
#      and the Alpaca server for ARM, their end-to-end tests under qemu-user, and each
#      architecture's Debian package installed and run in a root of its own (scripts/arm.sh)
#   8. the tests that depend on where the clone is, again from a clone in a folder of
#      mode 700 (scripts/private-clone.sh), natively and for arm64
# Every stage runs even when an earlier one failed; the script fails when
# any did, and lists them at the end with the time each took.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tarvion_install_deps

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-30}
failed=()
timings=()

stage() {
  local name=$1
  shift
  local start=$SECONDS
  echo "== $name"
  # A subshell outside any condition, so that set -e holds inside it.
  set +e
  (
    set -e
    "$@"
  )
  local rc=$?
  set -e
  if [ "$rc" -eq 0 ]; then
    timings+=("$(printf '%-36s %4ds  ok' "$name" $((SECONDS - start)))")
  else
    timings+=("$(printf '%-36s %4ds  FAILED' "$name" $((SECONDS - start)))")
    failed+=("$name")
  fi
}

ci_suite() {
  cmake --preset ci >/dev/null
  cmake --build --preset ci -j "$jobs"
  ctest --preset ci -j "$jobs"
}

asan_suite() {
  # Halt on the first report; leaks count as reports.
  export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  cmake --preset debug-asan >/dev/null
  cmake --build --preset debug-asan -j "$jobs"
  ctest --preset debug-asan -j "$jobs"
}

tsan_concurrency() {
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs" --target reliability_concurrency_test
  ctest --preset tsan -R '^Concurrency' --no-tests=error
}

stage "build and test (ci)" ci_suite
stage "static analysis" scripts/lint.sh
stage "address+undefined sanitizers" asan_suite
stage "thread sanitizer" tsan_concurrency
stage "fuzzing (${fuzz_seconds}s per target)" scripts/fuzz.sh "$fuzz_seconds"
stage "arm64 plug-in (qemu-aarch64)" scripts/arm.sh plugin arm64
stage "armhf plug-in (qemu-arm)" scripts/arm.sh plugin armhf
stage "arm64 tools (qemu-aarch64)" scripts/arm.sh tools arm64
stage "armhf tools (qemu-arm)" scripts/arm.sh tools armhf
stage "private clone (mode 700)" scripts/private-clone.sh

echo "== summary (${SECONDS}s in all)"
printf '%s\n' "${timings[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
