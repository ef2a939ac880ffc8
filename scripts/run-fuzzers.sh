#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short time.
# Usage: scripts/run-fuzzers.sh [seconds per target, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

failed=0
while read -r target; do
  [[ -n "$target" ]] || continue
  name=$(basename "$target")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  # Seeds sit in a seeds/ folder next to the target's sources.
  rel=$(dirname "${target#"$PWD"/build/fuzz/}")
  seeds="$rel/seeds"
  echo "== fuzzing $name for ${seconds}s"
  args=("$corpus")
  [[ -d "$seeds" ]] && args+=("$seeds")
  if ! "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "${args[@]}" \
      >"build/fuzz/$name.log" 2>&1; then
    echo "!! $name failed; last lines:"
    tail -40 "build/fuzz/$name.log"
    failed=1
  fi
done <build/fuzz/fuzz_targets.txt
exit $failed
