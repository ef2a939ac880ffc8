#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs the whole suite: every test in
# the default, asan (AddressSanitizer + UndefinedBehaviorSanitizer) and tsan
# (ThreadSanitizer) presets, then a short run of every fuzz target.
# The tests labelled "kernel" run in guests of their own
# (scripts/with-kernel.sh), several side by side, each once: the backends'
# guests under AddressSanitizer in the asan preset; the whole-system runs
# (the BLE round trips through the real stack, the instrument behind a USB
# cable, the installed tools and examples; label "unsanitized_guest") on the
# optimized default build, four times faster under emulation than asan's.
# The guests cost minutes on a two-processor machine; `ctest --preset
# default -L kernel` and `ctest --preset asan -L kernel` (or tsan) run them
# all by hand. They are skipped,
# with the reason, where no guest can be booted. Builds go through ccache,
# installed here and kept between runs of the machine. Each stage's heading
# gives the time so far and the processor time used so far.
# Fails when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# A compiler cache kept between runs of this machine (ccache, in
# ~/.cache/ccache; the build picks it up where it is installed): a later run
# in the same folder compiles only what changed. Paths are kept relative to
# the checkout, and the build folder is left out of the key (ccache puts it
# in for objects with debug information), so a checkout in another folder
# hits too, for the files compiled one by one (about 60 %; the files
# compiled together name their sources by absolute path; an object's debug
# information names the folder of its first build).
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
command -v ccache > /dev/null && ccache --zero-stats > /dev/null

jobs=$(nproc)
# Each stage's heading says how long the run has taken so far, and the
# processor time its commands have used so far (user + system, of the
# commands that ended), from which a run on a larger machine tells what
# two processors would need.
clock_ticks=$(getconf CLK_TCK)
cpu_seconds() {  # the ended children's user and system time, from the kernel's record of this shell
  awk -v hz="$clock_ticks" '{ sub(/^.*\) /, ""); printf "%d", ($14 + $15) / hz }' "/proc/$$/stat"
}
stage() { echo "==== $* ($((SECONDS / 60)) min $((SECONDS % 60)) s, $(cpu_seconds) s of processor time)"; }
run_ctest() {
  if [[ -x scripts/with-test-services.sh ]]; then
    scripts/with-test-services.sh ctest --preset "$1" -j "$jobs" -LE kernel
  else
    ctest --preset "$1" -j "$jobs" -LE kernel
  fi
}

# Each guest keeps about two processors busy; at least two run side by side.
kernel_jobs=$((jobs / 2 > 2 ? jobs / 2 : 2))
# Two emulated processors per guest where the machine has them, one where
# two guests share two processors: a second emulated processor that has to
# wait for a host processor slows its guest down instead (two USB guests
# side by side on two processors: 45 s with two each, 28 s with one).
# A test that needs two sets its own.
export RAV_KERNEL_CPUS=${RAV_KERNEL_CPUS:-$((jobs / kernel_jobs >= 2 ? 2 : 1))}
# With one emulated processor each, one guest more than the processors: a
# guest that waits (a pulled cable's 36-second timeout, a reboot) leaves
# its processor to the others (the optimized build's guests on two
# processors: 161 s two at a time, 117 s three at a time). Small machines
# only: each guest takes 1 GiB.
if ((RAV_KERNEL_CPUS == 1 && jobs <= 4)); then kernel_jobs=$((jobs + 1)); fi
run_kernel_tests() {  # run_kernel_tests PRESET LABEL [LABEL LEFT OUT]
  stage "preset $1: kernel tests ($2${3:+, less $3})"
  ctest --preset "$1" -j "$kernel_jobs" -L "$2" ${3:+-LE "$3"}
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
    asan) run_kernel_tests "$preset" kernel unsanitized_guest ;;
  esac
done

stage "fuzz"
scripts/run-fuzzers.sh "${RAV_FUZZ_SECONDS:-10}" --jobs "$jobs"
command -v ccache > /dev/null && ccache --show-stats | head -n 4
stage "all passed"
