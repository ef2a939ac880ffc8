#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs the whole suite: every test in
# the default, asan (AddressSanitizer + UndefinedBehaviorSanitizer) and tsan
# (ThreadSanitizer) presets, then a short run of every fuzz target.
# The tests labelled "kernel" run in guests of their own
# (scripts/with-kernel.sh), several side by side: each once, under
# AddressSanitizer in the asan preset, except the two BLE round trips
# through the real stack (label "unsanitized_guest"), which exist in the
# default preset only. Under emulation the guests cost minutes on a
# two-processor machine; `ctest --preset default -L kernel` and
# `ctest --preset tsan -L kernel` run them all by hand. They are skipped,
# with the reason, where no guest can be booted.
# Fails when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
# Each stage's heading says how long the run has taken so far.
stage() { echo "==== $* ($((SECONDS / 60)) min $((SECONDS % 60)) s)"; }
run_ctest() {
  if [[ -x scripts/with-test-services.sh ]]; then
    scripts/with-test-services.sh ctest --preset "$1" -j "$jobs" -LE kernel
  else
    ctest --preset "$1" -j "$jobs" -LE kernel
  fi
}

# Each guest keeps about two processors busy; at least two run side by side.
kernel_jobs=$((jobs / 2 > 2 ? jobs / 2 : 2))
run_kernel_tests() {
  stage "preset $1: kernel tests ($2)"
  ctest --preset "$1" -j "$kernel_jobs" -L "$2"
}

stage "kernel guest"
scripts/with-kernel.sh --prepare || echo "the kernel tests will be reported as skipped (reason above)"

for preset in default asan tsan; do
  stage "preset $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  stage "preset $preset: tests"
  run_ctest "$preset"
  case $preset in
    default) run_kernel_tests "$preset" unsanitized_guest ;;
    asan) run_kernel_tests "$preset" kernel ;;
  esac
done

stage "fuzz"
scripts/run-fuzzers.sh "${RAV_FUZZ_SECONDS:-10}" --jobs "$jobs"
stage "all passed"
