#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each one for SECONDS seconds
# (default 600) on the seed corpus in fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# TARGET is one of the fuzz targets the build makes: transport_fuzz, parsers_fuzz,
# targets_fuzz, alpaca_fuzz, http_fuzz (default: every one; the preset needs the Alpaca server's
# libraries, and a target that was not built fails the run). New inputs go to build/fuzz/corpus/<target>/ (kept between
# runs, so a longer campaign picks up where the last one stopped); the seeds
# in the repository are only read. A crash, leak, sanitizer report or
# failed check stops that target, leaves the input in
# build/fuzz/artifacts/<target>/ and makes the script fail. The last line
# per target gives executions per second and total executions.
#
# Environment: FUZZ_JOBS=N runs N fuzzing processes per target at once
# (libFuzzer -fork=N); TARVION_FUZZ_TRACE=1 with a single input file as
# TARGET argument prints the commands the driver wrote:
#   build/fuzz/fuzz/transport_fuzz fuzz/corpus/transport_fuzz/session
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true
targets=("$@")

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
# Every fuzz target the configure made (fuzz/CMakeLists.txt lists them).
built=$(sed -n 's/^TARVION_FUZZ_TARGETS:INTERNAL=//p' build/fuzz/CMakeCache.txt | tr ';' ' ')
[ ${#targets[@]} -gt 0 ] || read -r -a targets <<<"$built"
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: the fuzz preset made no fuzz targets (build/fuzz/CMakeCache.txt)" >&2
  exit 1
fi

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

status=0
summary=()
for target in "${targets[@]}"; do
  bin=build/fuzz/fuzz/$target
  work=build/fuzz/corpus/$target
  artifacts=build/fuzz/artifacts/$target
  log=build/fuzz/$target.log
  if [ ! -x "$bin" ]; then
    echo "== $target: not built (the fuzz preset makes: $built)" >&2
    summary+=("$(printf '%-15s %-6s not built' "$target" FAILED)")
    status=1
    continue
  fi
  mkdir -p "$work" "$artifacts"
  fork=()
  [ -n "${FUZZ_JOBS:-}" ] && fork=(-fork="$FUZZ_JOBS")
  echo "== $target for ${seconds}s"
  if "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "${fork[@]}" "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
    tail -n 60 "$log"
  fi
  # "Done 123456 runs in 30 second(s)" and "stat::number_of_executed_units".
  runs=$(grep -oE 'stat::number_of_executed_units:[[:space:]]+[0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+$' || true)
  [ -n "$runs" ] || runs=$(grep -oE 'Done [0-9]+ runs' "$log" | tail -n 1 | grep -oE '[0-9]+' || true)
  # With FUZZ_JOBS the parent's lines read "#123456: cov: ... exec/s 789 ...".
  [ -n "$runs" ] || runs=$(grep -oE '^#[0-9]+: cov' "$log" | tail -n 1 | grep -oE '[0-9]+' || true)
  rate=$(grep -oE 'stat::average_exec_per_sec:[[:space:]]+[0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+$' || true)
  [ -n "$rate" ] || rate=$(grep -oE 'exec/s [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+' || true)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+' || true)
  line=$(printf '%-15s %-6s %10s runs %8s exec/s  cov %s' "$target" "$result" "${runs:-?}" "${rate:-?}" "${cov:-?}")
  summary+=("$line")
  echo "$line"
done

echo "== fuzz summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
exit "$status"
