#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs the whole suite: every test in
# the default, asan (AddressSanitizer + UndefinedBehaviorSanitizer) and tsan
# (ThreadSanitizer) presets, then a short run of every fuzz target.
# Fails when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
run_ctest() {
  if [[ -x scripts/with-test-services.sh ]]; then
    scripts/with-test-services.sh ctest --preset "$1" -j "$jobs"
  else
    ctest --preset "$1" -j "$jobs"
  fi
}

for preset in default asan tsan; do
  echo "==== preset $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  run_ctest "$preset"
done

echo "==== fuzz"
scripts/run-fuzzers.sh "${RAV_FUZZ_SECONDS:-20}"
echo "==== all passed"
