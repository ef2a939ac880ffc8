#!/usr/bin/env bash
# Runs a command of the host inside a fresh guest booted with a stock Debian
# kernel under qemu, for tests that need real kernel subsystems (ALSA,
# Bluetooth) which the build machines' own kernel lacks.
#
# The guest sees the host's root read-only under a writable overlay (so it
# runs the host's own programs and libraries), the --share folders read-write
# at their own paths, and starts in the current folder with the host's
# environment. The command's standard output and error are printed when the
# guest ends; its exit status is this script's.
#
# Usage: scripts/with-kernel.sh [OPTIONS] [--] COMMAND [ARGS...]
#        scripts/with-kernel.sh --prepare
#
# Options:
#   --setup NAME              guest set-up: none (default), alsa, bluetooth, usb-midi
#   --share DIR               share DIR read-write (repeatable), for example the build folder
#   --timeout SECONDS         bound on the whole run, boot included (default 120)
#   --bluetoothd-midi-plugin  bluetooth: run bluetoothd with its MIDI plugin
#                             (off by default: bluetoothd runs with -P midi,
#                             which disables the plugin)
#   --verbose                 also print the guest's console and set-up logs
#   --prepare                 only prepare the kernel cache (downloads once)
#   -h, --help                this text
#
# Set-ups (the variables they export to the command are listed in
# docs/ARCHITECTURE.md):
#   alsa       snd-seq-dummy, snd-virmidi, snd-aloop loaded
#   bluetooth  hci0 and hci1 from btvirt, a private system bus, bluetoothd,
#              both adapters powered
#   usb-midi   a USB MIDI cable: dummy_hcd, the configfs MIDI gadget "groove"
#              (scripts/usb-gadget.sh) bound, enumerated by snd-usb-audio as
#              "USB Groove"; the gadget side is hw:fmidi,0 / f_midi:0
#
# Exit status: the command's; 77 when no guest can be had here (qemu missing,
# packages not downloadable, the guest did not boot), with the reason;
# 124 when the timeout ended the run; 125 when the set-up failed or the guest
# ended without a status; 2 on a usage error.
#
# Environment: RAV_KERNEL_CACHE (cache folder, default ~/.cache/rav-kernel),
# RAV_KERNEL_PACKAGE (kernel package), RAV_KERNEL_MEMORY (guest MiB, 1024),
# RAV_KERNEL_CPUS (guest processors, 2), RAV_KERNEL_APPEND (extra kernel
# command-line words), RAV_KERNEL_QEMU (the qemu program).

set -u

readonly SKIP=77 TIMED_OUT=124 GUEST_FAILED=125 USAGE=2
here="$(cd "$(dirname "$0")" && pwd)"
kernel_scripts="$here/kernel"

usage() {
  sed -n '2,/^$/s/^# \{0,1\}//p' "$0"
}
usage_error() {
  echo "with-kernel: $*" >&2
  echo "usage: scripts/with-kernel.sh [--setup NAME] [--share DIR]... [--timeout SECONDS] [--] COMMAND [ARGS...]" >&2
  exit "$USAGE"
}
skip() {
  echo "with-kernel: skipped: $*" >&2
  exit "$SKIP"
}
die() {
  echo "with-kernel: $*" >&2
  exit "$GUEST_FAILED"
}

setup=none
shares=()
timeout_seconds=120
options=()
verbose=0
prepare_only=0
while [ "$#" -gt 0 ]; do
  case "$1" in
    --setup)
      [ "$#" -ge 2 ] || usage_error "--setup needs a name"
      setup="$2"
      shift 2
      ;;
    --share)
      [ "$#" -ge 2 ] || usage_error "--share needs a folder"
      [ -d "$2" ] || usage_error "--share $2: no such folder"
      shares+=("$(cd "$2" && pwd -P)")
      shift 2
      ;;
    --timeout)
      [ "$#" -ge 2 ] || usage_error "--timeout needs seconds"
      case "$2" in '' | *[!0-9]* | 0) usage_error "--timeout $2: not a positive number of seconds" ;; esac
      timeout_seconds="$2"
      shift 2
      ;;
    --bluetoothd-midi-plugin)
      options+=(bluetoothd-midi-plugin)
      shift
      ;;
    --verbose)
      verbose=1
      shift
      ;;
    --prepare)
      prepare_only=1
      shift
      ;;
    -h | --help)
      usage
      exit 0
      ;;
    --)
      shift
      break
      ;;
    -*) usage_error "unknown option: $1" ;;
    *) break ;;
  esac
done

case "$setup" in
  none | alsa | bluetooth | usb-midi) ;;
  *) usage_error "--setup $setup: unknown set-up (none, alsa, bluetooth, usb-midi)" ;;
esac

if [ "$prepare_only" -eq 1 ]; then
  [ "$#" -eq 0 ] || usage_error "--prepare takes no command"
  "$kernel_scripts/prepare.sh" --retry >/dev/null
  exit $?
fi
[ "$#" -gt 0 ] || usage_error "no command given"

prepared="$("$kernel_scripts/prepare.sh")"
case $? in
  0) ;;
  "$SKIP") skip "no test kernel on this machine (see above)" ;;
  *) die "preparing the test kernel failed" ;;
esac

# --- The run's scratch folder, shared with the guest ------------------------
scratch=""
qemu_job=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [ -n "$qemu_job" ]; then
    kill -TERM "$qemu_job" 2>/dev/null && wait "$qemu_job" 2>/dev/null
  fi
  [ -n "$scratch" ] && rm -rf "$scratch"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

scratch="$(mktemp -d "${TMPDIR:-/tmp}/rav-kernel.XXXXXX")" || die "cannot create a scratch folder in ${TMPDIR:-/tmp}"
cp "$prepared/release" "$scratch/release"
echo "$prepared/root/lib/modules/$(cat "$prepared/release")" >"$scratch/modules-dir"
echo "$kernel_scripts/guest-main.sh" >"$scratch/stage2"
echo "$prepared" >"$scratch/prepared"
echo "$setup" >"$scratch/setup"
pwd -P >"$scratch/cwd"
printf '%s\n' "${options[@]}" >"$scratch/options"
: >"$scratch/shares"
[ "${#shares[@]}" -eq 0 ] || printf '%s\0' "${shares[@]}" >"$scratch/shares"
printf '%s\0' "$@" >"$scratch/command"
# The host's environment, less what names this shell or host-only sockets.
env -0 | grep -zEv '^(_|PWD|OLDPWD|SHLVL|DBUS_SYSTEM_BUS_ADDRESS|DBUS_SESSION_BUS_ADDRESS|XDG_RUNTIME_DIR)=' |
  grep -zE '^[A-Za-z_][A-Za-z0-9_]*=' >"$scratch/env"

# qemu's option syntax doubles commas inside values.
qemu_path() {
  printf '%s' "${1//,/,,}"
}
qemu_args=(
  -accel tcg,thread=multi -cpu max -machine q35
  -m "${RAV_KERNEL_MEMORY:-1024}" -smp "${RAV_KERNEL_CPUS:-2}"
  -nodefaults -no-user-config -display none -no-reboot -net none
  -serial "file:$(qemu_path "$scratch/console.log")"
  -kernel "$prepared/vmlinux" -initrd "$prepared/initramfs.img"
  -append "console=ttyS0 quiet loglevel=3 cryptomgr.notests ${RAV_KERNEL_APPEND:-} panic=-1 rdinit=/init"
  -virtfs "local,path=/,mount_tag=ravhost,security_model=none,readonly=on,multidevs=remap"
  -virtfs "local,path=$(qemu_path "$scratch"),mount_tag=ravscratch,security_model=none"
)
for i in "${!shares[@]}"; do
  qemu_args+=(-virtfs "local,path=$(qemu_path "${shares[i]}"),mount_tag=ravshare$i,security_model=none,multidevs=remap")
done

# qemu dies with this script even when it is killed outright (ctest's own
# timeout): the parent-death signal is set on both processes.
started=$SECONDS
setpriv --pdeathsig KILL -- timeout -k 5 "$timeout_seconds" \
  setpriv --pdeathsig KILL -- "${RAV_KERNEL_QEMU:-qemu-system-x86_64}" "${qemu_args[@]}" </dev/null >"$scratch/qemu.log" 2>&1 &
qemu_job=$!
wait "$qemu_job"
qemu_status=$?
qemu_job=""
elapsed=$((SECONDS - started))

show_file() {
  [ -s "$1" ] || return 0
  echo "---- $2" >&2
  cat "$1" >&2
}
show_guest_logs() {
  show_file "$scratch/qemu.log" "qemu"
  show_file "$scratch/console.log" "guest console"
  local log
  for log in "$scratch"/logs/*.log; do
    [ -f "$log" ] && show_file "$log" "guest $(basename "$log" .log)"
  done
}
show_output() {
  [ -f "$scratch/stdout" ] && cat "$scratch/stdout"
  [ -f "$scratch/stderr" ] && cat "$scratch/stderr" >&2
}

if [ -f "$scratch/status" ]; then
  status="$(cat "$scratch/status")"
  show_output
  if [ "$verbose" -eq 1 ] || [ "$status" -ne 0 ]; then
    show_guest_logs
  fi
  [ "$verbose" -eq 1 ] && echo "with-kernel: guest ran ${elapsed}s, command status $status" >&2
  exit "$status"
fi

show_output
if [ ! -f "$scratch/booted" ]; then
  show_guest_logs
  if [ "$qemu_status" -eq "$TIMED_OUT" ]; then
    skip "the guest did not boot within ${timeout_seconds}s"
  fi
  skip "the guest did not boot (qemu exit status $qemu_status)"
fi
show_guest_logs
if [ -f "$scratch/setup-failed" ]; then
  die "set-up $setup failed: $(cat "$scratch/setup-failed")"
fi
if [ "$qemu_status" -eq "$TIMED_OUT" ]; then
  echo "with-kernel: timed out after ${timeout_seconds}s: $*" >&2
  exit "$TIMED_OUT"
fi
die "the guest ended without the command's exit status (qemu exit status $qemu_status)"
