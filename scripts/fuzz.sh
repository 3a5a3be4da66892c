#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for the given number of seconds (default
# 25), as many at a time as there are usable cores (KESTROVA_FUZZ_JOBS overrides). Each target
# starts from a temporary copy of its committed seed corpus (fuzz/corpus/<name>/) and its
# regression inputs (fuzz/regressions/<name>/), with its dictionary (fuzz/dict/<name>.dict)
# when there is one; the repository is never written. A crash, leak, sanitizer report or an
# input taking over 1 s fails the run, and the failing input is printed with the command that
# replays it. The last line is the summary: "fuzz: N passed, N failed" (also written to
# build/fuzz/summary.txt).
#
#   scripts/fuzz.sh [SECONDS]               build, then run
#   scripts/fuzz.sh --build-only            build only (CI times the two apart)
#   scripts/fuzz.sh --no-build [SECONDS]    run what is built
set -euo pipefail
build=1 run=1
case "${1:-}" in
  --build-only) run=0; shift ;;
  --no-build) build=0; shift ;;
esac
seconds=${1:-25}
cd "$(dirname "$0")/.."
root=$(pwd)
if [ "$build" = 1 ]; then
  scripts/bootstrap.sh
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
fi
[ "$run" = 1 ] || exit 0

jobs=${KESTROVA_FUZZ_JOBS:-$(nproc)}
mapfile -t targets < <(sed -n 's/^kestrova_fuzz_target(\([A-Za-z0-9_]*\).*/\1/p' fuzz/CMakeLists.txt)
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:symbolize=1${symbolizer:+:external_symbolizer_path=$symbolizer}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

run_target() {
  local name=$1 dir="$work/$1"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  for src in "fuzz/corpus/$name" "fuzz/regressions/$name"; do
    if [ -d "$src" ]; then find "$src" -maxdepth 1 -type f -exec cp {} "$dir/corpus/" \;; fi
  done
  local args=("$dir/corpus" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048
              -print_final_stats=1 -artifact_prefix="$dir/artifacts/")
  if [ -f "fuzz/dict/$name.dict" ]; then args+=(-dict="fuzz/dict/$name.dict"); fi
  if "build/fuzz/fuzz/$name" "${args[@]}" >"$dir/log" 2>&1; then
    echo 0 >"$dir/rc"
  elif only_slow_under_load "$name" "$dir"; then
    echo 0 >"$dir/rc"
  else
    echo 1 >"$dir/rc"
  fi
}

# A time-out found while the machine is busy (other targets, other builds) is replayed alone,
# three times; it fails the run only when it is slow again. Any other finding fails at once.
only_slow_under_load() {
  local name=$1 dir=$2 artifact found=0
  for artifact in "$dir"/artifacts/*; do
    [ -f "$artifact" ] || continue
    case "$(basename "$artifact")" in timeout-*) ;; *) return 1 ;; esac
    found=1
    "build/fuzz/fuzz/$name" -timeout=1 -runs=3 "$artifact" >>"$dir/replay.log" 2>&1 || return 1
  done
  [ "$found" = 1 ] || return 1
  echo "fuzz: $name: a time-out under load did not recur when replayed alone" >>"$dir/note"
  return 0
}

start=$(date +%s)
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$name" &
done
wait

passed=0
failed=0
for name in "${targets[@]}"; do
  dir="$work/$name"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1)
  if [ "$(cat "$dir/rc" 2>/dev/null)" = 0 ]; then
    passed=$((passed + 1))
    printf 'fuzz: %-22s ok      %8s execs  %6s exec/s\n' "$name" "${runs:-?}" "${rate:-?}"
    if [ -f "$dir/note" ]; then cat "$dir/note"; fi
  else
    failed=$((failed + 1))
    printf 'fuzz: %-22s FAILED  %8s execs  %6s exec/s\n' "$name" "${runs:-?}" "${rate:-?}"
    echo "---- $name: log (last 60 lines)"
    tail -n 60 "$dir/log"
    for artifact in "$dir"/artifacts/*; do
      [ -f "$artifact" ] || continue
      echo "---- $name: reproducer $(basename "$artifact") ($(stat -c %s "$artifact") bytes), base64:"
      base64 -w 76 "$artifact"
      echo "---- replay: mkdir -p fuzz/regressions/$name && echo '<base64 above>' | base64 -d >fuzz/regressions/$name/$(basename "$artifact") && build/fuzz/fuzz/$name fuzz/regressions/$name/$(basename "$artifact")"
    done
  fi
done
# Regression inputs kept for a target that does not exist would silently never run.
for dir in fuzz/regressions/*/; do
  [ -d "$dir" ] || continue
  name=$(basename "$dir")
  if ! printf '%s\n' "${targets[@]}" | grep -qx "$name"; then
    failed=$((failed + 1))
    echo "fuzz: fuzz/regressions/$name has no target of that name in fuzz/CMakeLists.txt"
  fi
done
echo "fuzz: ${#targets[@]} targets, ${seconds} s each, ${jobs} at a time, $(( $(date +%s) - start )) s in all"
echo "fuzz: $passed passed, $failed failed" | tee build/fuzz/summary.txt
[ "$failed" -eq 0 ]
