#!/usr/bin/env bash
# Ctrl-C (SIGINT) in the middle of send, fetch and roundtrip: the transfer
# is cancelled through the library, its end waited for, what the tool made
# removed (and nothing else), and the tool exits 130 with a line.
# The instrument that never answers is a TCP server that takes the
# connection and stays silent, so the transfer is surely under way.
# Usage: interrupt_tool_test.sh <groovebox-host> <scratch directory>
set -uo pipefail
host=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# A server that accepts and reads, never answering; prints its port.
coproc silent {
  exec /usr/bin/python3 -I -u -c '
import socket, sys, threading
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1])
def drain(c):
    try:
        while c.recv(65536): pass
    except OSError:
        pass
while True:
    c, _ = s.accept()
    threading.Thread(target=drain, args=(c,), daemon=True).start()
'
}
read -r port <&"${silent[0]}" || { echo "FAILED: the silent server did not start"; exit 1; }

# interrupt <log> <command...>: runs it, sends SIGINT once the transfer has
# begun ("waiting" or progress in its output, or after 1 s), answers its exit
# status.
interrupt() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  local pid=$! i
  for ((i = 0; i < 100; ++i)); do
    grep -qE "waiting|: [0-9]+%" "$log" 2>/dev/null && break
    sleep 0.02
  done
  sleep 0.3
  kill -INT "$pid"
  wait "$pid"
}

"$host" example sound "$work/sound" --number 3 >/dev/null || fail "example content"
cp -a "$work/sound" "$work/sound-before"

# send: cancelled, the content directory untouched.
interrupt "$work/send.log" "$host" send sound "$work/sound" --number 3 --wifi "127.0.0.1:$port"
rc=$?
[[ $rc -eq 130 ]] || fail "send: exit $rc, wanted 130"
grep -qF "interrupted: the send was cancelled; the library reported: cancelled by the sending side (result 0x20)" "$work/send.log" ||
  { fail "send: no line saying it was cancelled"; cat "$work/send.log"; }
diff -r "$work/sound" "$work/sound-before" >/dev/null || fail "send changed its content directory"

# fetch into a new destination: it is removed again, receive folder and all.
interrupt "$work/fetch.log" "$host" fetch sound "$work/new/dest" --number 3 --wifi "127.0.0.1:$port"
rc=$?
[[ $rc -eq 130 ]] || fail "fetch: exit $rc, wanted 130"
grep -qF "interrupted: the fetch was cancelled" "$work/fetch.log" ||
  { fail "fetch: no line saying it was cancelled"; cat "$work/fetch.log"; }
[[ -e $work/new ]] && fail "fetch left $(find "$work/new" | head -5)"

# fetch into a destination that holds something already: only what the
# fetch made goes.
mkdir -p "$work/dest/kept"
echo mine >"$work/dest/precious"
interrupt "$work/fetch2.log" "$host" fetch sound "$work/dest" --number 3 --wifi "127.0.0.1:$port"
rc=$?
[[ $rc -eq 130 ]] || fail "fetch into an existing folder: exit $rc, wanted 130"
[[ $(cat "$work/dest/precious" 2>/dev/null) == mine ]] || fail "fetch removed a file it did not create"
[[ -d $work/dest/kept ]] || fail "fetch removed a folder it did not create"
[[ -e $work/dest/tmp ]] && fail "fetch left its receive folder"

# roundtrip against the built-in instrument over the TCP link, interrupted
# at different moments: whenever it comes, its temporary folder is gone.
mkdir -p "$work/tmp"
interrupted_once=0
for delay in 0.05 0.1 0.15 0.2 0.3; do
  env TMPDIR="$work/tmp" "$host" roundtrip --wifi >"$work/roundtrip.log" 2>&1 &
  pid=$!
  sleep "$delay"
  kill -INT "$pid" 2>/dev/null
  wait "$pid"
  rc=$?
  case $rc in
    0) ;;
    130)
      interrupted_once=1
      grep -qF "main job interrupted: the transfer was cancelled and the work folder removed" "$work/roundtrip.log" ||
        { fail "roundtrip: no line saying it was interrupted"; tail -5 "$work/roundtrip.log"; }
      ;;
    *) fail "roundtrip interrupted after $delay s: exit $rc"; tail -5 "$work/roundtrip.log" ;;
  esac
  [[ -z $(ls -A "$work/tmp") ]] && continue
  fail "roundtrip interrupted after $delay s left $(ls -A "$work/tmp")"
  rm -rf "${work:?}/tmp/"*
done
[[ $interrupted_once -eq 1 ]] || fail "no roundtrip was interrupted in the middle"

exec {silent[1]}>&-
kill "$silent_PID" 2>/dev/null
rm -rf "$work"
exit $((failures > 0))
