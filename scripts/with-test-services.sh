#!/usr/bin/env bash
# Runs a command next to the real services that the WiFi library talks to,
# all of them private to this run and confined to the loopback interface:
#
#   - a network namespace of its own that holds only `lo`,
#   - a private D-Bus system bus (dbus-daemon),
#   - avahi-daemon limited to `lo`, registered on that bus,
#   - python3-dbusmock's NetworkManager template on that bus.
#
# The command runs inside the namespace with DBUS_SYSTEM_BUS_ADDRESS pointing
# at the private bus; its exit status is this script's exit status. Whatever
# this script started is stopped again on every way out (normal end, failure,
# Ctrl-C, TERM). Names carry this shell's pid and a random part, so several
# runs may go on side by side.
#
# Usage:   scripts/with-test-services.sh COMMAND [ARGS...]
# Example: scripts/with-test-services.sh ctest --preset default
#
# Needs root (network namespaces). Installs nothing: the packages below must
# be present already (scripts/install-deps.sh installs them).

set -u

readonly REQUIRED_PACKAGES="dbus avahi-daemon python3 python3-dbusmock iproute2"
readonly SYSTEM_PYTHON=/usr/bin/python3

die() {
  echo "with-test-services: $*" >&2
  exit 1
}

if [ "$#" -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

[ "$(id -u)" -eq 0 ] || die "needs root to create a network namespace"

missing=""
for tool in ip dbus-daemon dbus-send avahi-daemon; do
  command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
[ -x "$SYSTEM_PYTHON" ] || missing="$missing $SYSTEM_PYTHON"
if [ -z "$missing" ] && ! "$SYSTEM_PYTHON" -I -c 'import dbusmock' >/dev/null 2>&1; then
  missing="$missing dbusmock(python module)"
fi
[ -z "$missing" ] || die "missing:$missing (Debian packages: $REQUIRED_PACKAGES)"

run_id="$$-${RANDOM}${RANDOM}"
netns="rav-test-$run_id"
workdir=""
netns_created=0
bus_pid=""
avahi_pid=""
nm_pid=""
command_pid=""

# Stops one process that this script started: TERM, then KILL after a grace
# period. Works for children and for the forked bus daemon alike.
stop_process() {
  local pid="$1"
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  local i
  for i in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  stop_process "$command_pid"
  stop_process "$nm_pid"
  stop_process "$avahi_pid"
  stop_process "$bus_pid"
  if [ "$netns_created" -eq 1 ]; then
    ip netns del "$netns" 2>/dev/null || true
  fi
  if [ -n "$workdir" ]; then
    rm -rf "$workdir"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

show_log() {
  echo "---- $1" >&2
  cat "$1" >&2 2>/dev/null || true
}

workdir="$(mktemp -d "${TMPDIR:-/tmp}/rav-test-services.XXXXXX")" || die "cannot create a work directory"
bus_socket="$workdir/system_bus_socket"
bus_address="unix:path=$bus_socket"

# The namespace: only lo, and lo up.
ip netns add "$netns" || die "cannot create network namespace $netns"
netns_created=1
ip netns exec "$netns" ip link set lo up || die "cannot bring up lo in $netns"

# Runs a command inside the namespace with the private bus. Background jobs
# use the expanded form directly, so that $! is the process itself (ip and
# env exec into it) and not a subshell.
in_netns() {
  ip netns exec "$netns" env DBUS_SYSTEM_BUS_ADDRESS="$bus_address" "$@"
}

# Waits until a command succeeds, for at most $1 tenths of a second.
wait_until() {
  local tries="$1"
  shift
  local i
  for i in $(seq 1 "$tries"); do
    if "$@" >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# --- Private system bus ---------------------------------------------------
# shellcheck source=lib/system-bus-config.sh
. "$(dirname "$0")/lib/system-bus-config.sh"
write_system_bus_config "$bus_address" >"$workdir/system-bus.conf"

bus_pid="$(in_netns dbus-daemon --config-file="$workdir/system-bus.conf" --fork --print-pid=1 2>"$workdir/bus.log")"
case "$bus_pid" in
  '' | *[!0-9]*)
    bus_pid=""
    show_log "$workdir/bus.log"
    die "the private system bus did not start"
    ;;
esac

bus_call() {
  in_netns dbus-send --system --print-reply "$@"
}

# --- Avahi, on lo only ----------------------------------------------------
cat >"$workdir/avahi-daemon.conf" <<EOF
[server]
host-name=rav-test-$run_id
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no

[reflector]
enable-reflector=no
EOF

# avahi-daemon keeps its pid file and socket under /run/avahi-daemon and
# refuses to start when another daemon's pid file is there; give it a /run of
# its own inside the mount namespace that `ip netns exec` creates.
ip netns exec "$netns" env DBUS_SYSTEM_BUS_ADDRESS="$bus_address" \
  sh -c 'mount -t tmpfs -o mode=0755 rav-test-run /run && mkdir -p /run/avahi-daemon &&
    exec avahi-daemon -f "$1" --no-drop-root --no-chroot --no-rlimits --no-proc-title' \
  avahi-start "$workdir/avahi-daemon.conf" >"$workdir/avahi.log" 2>&1 &
avahi_pid=$!

avahi_running() {
  bus_call --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState | grep -q 'int32 2'
}
if ! wait_until 200 avahi_running; then
  show_log "$workdir/avahi.log"
  die "avahi-daemon did not reach the running state"
fi

# --- NetworkManager mock --------------------------------------------------
ip netns exec "$netns" env DBUS_SYSTEM_BUS_ADDRESS="$bus_address" \
  "$SYSTEM_PYTHON" -I -m dbusmock --system --template networkmanager >"$workdir/nm-mock.log" 2>&1 &
nm_pid=$!

nm_present() {
  bus_call --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.NetworkManager | grep -q 'boolean true'
}
if ! wait_until 200 nm_present; then
  show_log "$workdir/nm-mock.log"
  die "the NetworkManager mock did not appear on the bus"
fi

# --- The command ------------------------------------------------------------
ip netns exec "$netns" env DBUS_SYSTEM_BUS_ADDRESS="$bus_address" "$@" &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=""
exit "$status"
