#!/bin/bash
# Second stage of the test guest (pid 1 after switch_root), run with the
# host's own bash: mounts the shared folders, makes the requested set-up
# ready, runs the test command with the host's environment plus what the
# set-up exports, records its exit status and powers the guest off.
#
# Talks to scripts/with-kernel.sh only through the scratch folder:
#   in:  setup, cwd, shares, env, command (NUL-separated lists), prepared,
#        options (one word a line)
#   out: booted, ready | setup-failed, stdout, stderr, status, logs/

scratch=/run/rav-kernel
here="$(dirname "${BASH_SOURCE[0]}")"
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
logs="$scratch/logs"

power_off() {
  sync
  echo o >/proc/sysrq-trigger
  # The kernel needs a moment to power off; pid 1 must not end before.
  sleep 10
}

# Every program started here is slow to load under emulation: the script
# keeps to bash's builtins where it can.

# Reads a NUL-separated list from the scratch folder into the named array.
read_list() {
  local -n into="$1"
  into=()
  local item
  while IFS= read -r -d '' item; do
    into+=("$item")
  done <"$scratch/$2"
}

has_option() {
  local option
  for option in "${options[@]}"; do
    [ "$option" = "$1" ] && return 0
  done
  return 1
}

# Set-up scripts call this when the set-up cannot be made ready.
setup_failed() {
  echo "$*" >"$scratch/setup-failed"
  dmesg >"$logs/kernel.log" 2>&1
  setup_stop 2>/dev/null
  power_off
}

# Waits until a command succeeds, for at most $1 seconds.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# Notes how far the guest got, in seconds since the kernel started.
timeline() {
  local uptime
  read -r uptime _ </proc/uptime
  echo "$uptime s: $*" >>"$logs/timeline.log"
}

# Daemons that a set-up starts, stopped in reverse order at the end so that
# their logs are complete.
daemons=()
start_daemon() {
  local name="$1"
  shift
  "$@" >"$logs/$name.log" 2>&1 </dev/null &
  daemons+=("$!")
}
setup_stop() {
  local i
  for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do
    kill -TERM "${daemons[i]}" 2>/dev/null
    wait "${daemons[i]}" 2>/dev/null
  done
}

echo 1 >/proc/sys/kernel/printk
# /tmp stays the host's, writable through the overlay: the kernel cache or a
# build may sit there.
mkdir -p /dev/pts /dev/shm "$logs"
mount -t devpts -o mode=0620,ptmxmode=0666 devpts /dev/pts
mount -t tmpfs -o mode=1777 shm /dev/shm
echo rav-kernel >/proc/sys/kernel/hostname
ip link set lo up 2>/dev/null
: >"$scratch/booted"
timeline "second stage running"

read_list shares shares
for i in "${!shares[@]}"; do
  mkdir -p "${shares[i]}" &&
    mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 "ravshare$i" "${shares[i]}" ||
    setup_failed "cannot mount the shared folder ${shares[i]}"
done

prepared="$(<"$scratch/prepared")"
setup="$(<"$scratch/setup")"
mapfile -t options <"$scratch/options"
guest_env=("RAV_KERNEL_SETUP=$setup")
if [ "$setup" != none ]; then
  # shellcheck source=/dev/null
  . "$here/setup-$setup.sh" || setup_failed "no set-up named $setup"
  setup_start
fi
: >"$scratch/ready"
timeline "set-up $setup ready"

read_list host_env env
read_list command command
cwd="$(<"$scratch/cwd")"
cd "$cwd" || setup_failed "cannot enter $cwd"
env -i "${host_env[@]}" "${guest_env[@]}" "${command[@]}" >"$scratch/stdout" 2>"$scratch/stderr" </dev/null
status=$?
timeline "command ended with status $status"
setup_stop
echo "$status" >"$scratch/status"
power_off
