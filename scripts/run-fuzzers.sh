#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
#
# Usage: scripts/run-fuzzers.sh [SECONDS] [--jobs N] [--merge-seeds]
#   SECONDS        time per target (default 20); the test command runs 10
#   --jobs N       run N targets at once (default 1)
#   --merge-seeds  afterwards, merge what each run found into the target's
#                  seeds/ folder in the repository (only inputs that add
#                  coverage are kept); for the long run:
#                    scripts/run-fuzzers.sh 600 --jobs 6 --merge-seeds
#
# Every run stops at the first sanitizer report (halt_on_error=1); a
# target's log is build/fuzz/<target>.log, its working corpus
# build/fuzz/corpus/<target>/, an input that made it fail
# build/fuzz/artifacts/<target>-crash-…, and a one-line summary of each run is printed.
# Before the targets, two canaries with deliberate undefined behaviour must
# stop at it: one through the build's flags alone, one through the run's
# options alone. Each target runs with TMPDIR at an empty folder of its own
# and fails if it leaves anything there.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
jobs=1
merge=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --jobs) jobs=${2:?--jobs needs a number}; shift 2 ;;
    --merge-seeds) merge=1; shift ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "run-fuzzers.sh: unknown option $1" >&2; exit 2 ;;
    *) seconds=$1; shift ;;
  esac
done
[[ $seconds =~ ^[0-9]+$ ]] || { echo "run-fuzzers.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2; }
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "run-fuzzers.sh: --jobs must be a positive number, not '$jobs'" >&2; exit 2; }

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_all

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# A canary passes when it stopped, non-zero, at its own signed overflow.
# fuzz_canary_undefined runs without the run's UBSAN_OPTIONS: what stops it
# is -fno-sanitize-recover=all, the flag every target is built with.
# fuzz_canary_undefined_recoverable may go on after a report: what stops it
# is halt_on_error=1 above, the option every target runs with.
checkCanary() {
  local canary=$1 name log
  name=$(basename "$canary")
  log="build/fuzz/$name.log"
  mkdir -p build/fuzz/canary-artifacts
  local environment=()
  [[ $name == fuzz_canary_undefined ]] && environment=(env UBSAN_OPTIONS=print_stacktrace=1)
  if "${environment[@]}" "$canary" -runs=1 -artifact_prefix=build/fuzz/canary-artifacts/ >"$log" 2>&1; then
    echo "!! $name went on past undefined behaviour: the fuzz build or run would not stop at it ($log)"
    return 1
  fi
  if ! grep -q 'runtime error: signed integer overflow' "$log"; then
    echo "!! $name stopped, but not at its undefined behaviour; last lines of $log:"
    tail -20 "$log"
    return 1
  fi
  echo "== $name stopped at its undefined behaviour"
}

failed=0
canaries=0
while read -r canary; do
  [[ -n "$canary" ]] || continue
  canaries=$((canaries + 1))
  checkCanary "$canary" || failed=1
done <build/fuzz/fuzz_canaries.txt
if [[ $canaries -ne 2 ]]; then
  echo "!! expected the two canaries in build/fuzz/fuzz_canaries.txt, found $canaries"
  failed=1
fi
[[ $failed == 0 ]] || exit 1

# Seeds sit in a seeds/ folder next to the target's sources, or in
# seeds/<target>/ where a folder holds more than one target.
seedsOf() {
  local target=$1 folder
  folder="$(dirname "${target#"$PWD"/build/fuzz/}")/seeds"
  if [[ -d "$folder/$(basename "$target")" ]]; then
    echo "$folder/$(basename "$target")"
  else
    echo "$folder"
  fi
}

runOne() {
  local target=$1 name corpus seeds log
  name=$(basename "$target")
  corpus="build/fuzz/corpus/$name"
  seeds=$(seedsOf "$target")
  log="build/fuzz/$name.log"
  mkdir -p "$corpus"
  local args=("$corpus")
  [[ -d "$seeds" ]] && args+=("$seeds")
  # Scratch files go to an empty folder of the run's own (in memory where
  # there is /dev/shm), which must be empty again when the target ends.
  local scratch
  scratch=$(mktemp -d /dev/shm/rav-fuzz-"$name".XXXXXX 2>/dev/null || mktemp -d -t rav-fuzz-"$name".XXXXXX)
  # An input that makes a target fail is kept under build/fuzz/artifacts/.
  mkdir -p build/fuzz/artifacts
  if ! TMPDIR=$scratch "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/artifacts/$name-" "${args[@]}" >"$log" 2>&1; then
    rm -rf "$scratch"
    echo "!! $name failed; last lines of $log:"
    tail -40 "$log"
    return 1
  fi
  local left
  left=$(find "$scratch" -mindepth 1 -maxdepth 2 | head -5)
  rm -rf "$scratch"
  if [[ -n "$left" ]]; then
    echo "!! $name left files in its scratch folder (TMPDIR):"
    echo "$left"
    return 1
  fi
  # The last status line and the final counts.
  local runs rate status
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  status=$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -oE '(cov|ft|corp): [^ ]+' | tr '\n' ' ' || true)
  echo "== $name: ${seconds}s, ${runs:-?} runs, ${rate:-?} exec/s, ${status}"
  if [[ $merge == 1 ]]; then
    mkdir -p "$seeds"
    "$target" -merge=1 "$seeds" "$corpus" >>"$log" 2>&1 || { echo "!! $name: merging into $seeds failed"; return 1; }
  fi
}

running=0
pids=()
while read -r target; do
  [[ -n "$target" ]] || continue
  runOne "$target" &
  pids+=($!)
  running=$((running + 1))
  if [[ $running -ge $jobs ]]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done <build/fuzz/fuzz_targets.txt
while [[ $running -gt 0 ]]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
