#!/usr/bin/env bash
# The command-line host as a user runs it, against its built-in instrument:
# the main job's round trips, transfers over MIDI and over the TCP link,
# what the parser refuses, and that failures name their cause, exit
# non-zero and leave nothing behind that the tool created.
# Usage: host_tool_test.sh <groovebox-host> <scratch directory>
set -uo pipefail
host=$1
work=$2
# shellcheck source=/dev/null
source "$(dirname "$0")/../../support/tool_expect.sh"

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

contains() {  # contains <file> <text>: an empty text is in every file
  [[ -z $2 ]] || grep -qF -- "$2" "$1"
}

# expect_streams <exit code> <text on stdout> <text on stderr> <command...>
expect_streams() {
  local code=$1 out_text=$2 err_text=$3
  shift 3
  local rc
  "$@" >"$work/stdout" 2>"$work/stderr"
  rc=$?
  if [[ $rc -ne $code ]] || ! contains "$work/stdout" "$out_text" || ! contains "$work/stderr" "$err_text"; then
    fail "$* (exit $rc, wanted $code, \"$out_text\" on stdout and \"$err_text\" on stderr)"
    tail -n 5 "$work/stdout" "$work/stderr"
  fi
}

# ---- The parser: help, version, refusals --------------------------------
expect_streams 0 "groovebox-host 1.0.0" "" "$host" --version
for command in "" list example send fetch verify simulate "simulate push" "simulate request" roundtrip update firmware-example capture discover; do
  # shellcheck disable=SC2086
  expect_streams 0 "usage: groovebox-host $command" "" "$host" $command --help
  # shellcheck disable=SC2086
  [[ -s $work/stderr ]] && fail "$command --help wrote to standard error"
done
expect_streams 2 "" "usage: groovebox-host [OPTIONS] SUBCOMMAND" "$host"
expect_streams 2 "" "roundtrip" "$host"  # no command: the commands listed
expect_streams 2 "" "--scan: takes whole seconds (0 to 9999), not \"abc\"" "$host" list --scan abc
expect_streams 2 "" "usage: groovebox-host send" "$host" send sound "$work/s" --number 1 --bogus
expect_streams 2 "" "was not expected: extra" "$host" verify sound "$work/a" "$work/b" extra
expect_streams 2 "" "usage: groovebox-host roundtrip" "$host" roundtrip --work "$work/r" surplus
expect_streams 2 "" "not in {project,sound,element,waveform}" "$host" send noise "$work/s" --number 1
expect_streams 2 "" "--number is required" "$host" send sound "$work/s"
expect_streams 2 "" "not in range" "$host" fetch sound "$work/out" --number 16384 --simulator
expect_streams 2 "" "\"127.0.0.1:x\" has no port of 1 to 65535 after the colon" \
  "$host" send sound "$work/s" --number 1 --wifi 127.0.0.1:x
expect_streams 2 "" "--wifi needs ADDRESS[:PORT] or NAME" "$host" send sound "$work/s" --number 1 --wifi
expect_streams 2 "" "--slots needs --simulator" "$host" fetch sound "$work/out" --number 1 --slots "$work/x"
expect_streams 2 "" "unknown" "$host" unknown

# ---- The main job ---------------------------------------------------------
# --work DIR: a new folder below DIR, and nothing of DIR's removed.
mkdir -p "$work/roundtrip"
echo mine >"$work/roundtrip/precious"
expect 0 "main job: verified round trips of a project, a sound, an element and a waveform over MIDI" \
  "$host" roundtrip --work "$work/roundtrip"
expect 0 "sending project: 100%" "$host" roundtrip --work "$work/roundtrip"
[[ $(cat "$work/roundtrip/precious" 2>/dev/null) == mine ]] || fail "roundtrip --work removed a file it did not create"
[[ $(find "$work/roundtrip" -mindepth 1 -maxdepth 1 -type d | wc -l) -eq 2 ]] ||
  fail "two roundtrip runs did not make two work folders"
# Without --work: a temporary folder, removed at the end unless --keep.
mkdir -p "$work/tmp"
expect 0 "over the TCP link" env TMPDIR="$work/tmp" "$host" roundtrip --wifi
[[ -z $(ls -A "$work/tmp") ]] || fail "roundtrip left its temporary folder behind"
expect 0 "the main job's files are in $work/tmp/groovebox-roundtrip-" env TMPDIR="$work/tmp" "$host" roundtrip --keep
[[ -n $(ls -A "$work/tmp") ]] || fail "roundtrip --keep removed its folder"

# Over BLE MIDI: the built-in instrument as a virtual BLE MIDI peripheral,
# found by the scan and listed as "BLE".
expect 0 "Groovebox Simulator BLE" "$host" list --simulator --ble --scan 1
expect 0 "verified round trips of a project, a sound, an element and a waveform over BLE MIDI" \
  "$host" roundtrip --ble --work "$work/roundtrip-ble"
expect_streams 2 "" "--ble needs --simulator" "$host" send sound "$work/s" --number 1 --ble

# ---- Content kept by the built-in instrument between runs (--slots) -------
expect 0 "example sound 300 written" "$host" example sound "$work/s" --number 300
expect 0 "the instrument stored the sound as number 300" \
  "$host" send sound "$work/s" --number 300 --simulator --slots "$work/slots"
expect 0 "content written to" "$host" fetch sound "$work/out" --number 300 --simulator --slots "$work/slots"
fetched=$(find "$work/out" -mindepth 1 -maxdepth 1 -type d ! -name tmp | head -1)
expect 0 "data files identical, description values equal" "$host" verify sound "$work/s" "$fetched"

# Over the TCP link: sent over WiFi, fetched back over WiFi and over MIDI.
expect 0 "example element 1200 written" "$host" example element "$work/e" --number 1200
expect 0 "the instrument stored the element as number 1200" \
  "$host" send element "$work/e" --number 1200 --simulator --wifi --slots "$work/slots"
expect 0 "content written to" "$host" fetch element "$work/wifi-out" --number 1200 --simulator --wifi \
  --slots "$work/slots"
fetched_wifi=$(find "$work/wifi-out" -mindepth 1 -maxdepth 1 -type d ! -name tmp | head -1)
expect 0 "data files identical" "$host" verify element "$work/e" "$fetched_wifi"
expect 0 "content written to" "$host" fetch element "$work/midi-out" --number 1200 --simulator --slots "$work/slots"

# An address where nothing listens: refused at once, with the cause.
port=$(/usr/bin/python3 -I -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
expect 1 "cannot connect to 127.0.0.1:$port: Connection refused" \
  "$host" send sound "$work/s" --number 300 --wifi "127.0.0.1:$port"
expect 1 "cannot connect to 127.0.0.1:$port: Connection refused" \
  "$host" fetch sound "$work/never" --number 300 --wifi "127.0.0.1:$port"
# Host names are resolved by every command; a name that is neither a host
# nor a discovered instrument is refused with both causes.
expect 1 "cannot connect to 127.0.0.1:$port (localhost:$port): Connection refused" \
  "$host" send sound "$work/s" --number 300 --wifi "localhost:$port"
expect 1 "cannot find \"nosuchhost.invalid\": not a host name" \
  "$host" fetch sound "$work/never" --number 300 --wifi nosuchhost.invalid
expect 1 "cannot find \"nosuchhost.invalid\": not a host name" \
  "$host" update "$work/s/sound.xml" --wifi nosuchhost.invalid
[[ -e $work/never ]] && fail "a refused fetch left its destination behind"

# ---- The instrument's own transfers (simulate) ----------------------------
expect 0 "example project 2 written" "$host" example project "$work/p" --number 2
expect 0 "sending project: success" "$host" send project "$work/p" --number 2 --simulator --slots "$work/slots"
expect 2 "the instrument pushes only projects, not a sound" \
  "$host" simulate push sound --number 300 --slots "$work/slots" "$work/pushed-sound"
[[ -e $work/pushed-sound ]] && fail "a refused push created its destination"
expect 0 "content written to $work/pushed/" \
  "$host" simulate push project --number 2 --slots "$work/slots" "$work/pushed"
pushed=$(find "$work/pushed" -mindepth 1 -maxdepth 1 -type d ! -name tmp | head -1)
[[ -f $pushed/project.xml ]] || fail "the pushed project is not in $work/pushed/<UUID>"
expect 1 "cannot read $work/missing: No such file or directory" \
  "$host" simulate request sound --number 5 --slots "$work/slots" "$work/missing"
mkdir -p "$work/empty"
expect 1 "cannot send $work/empty: sound.xml is missing" \
  "$host" simulate request sound --number 5 --slots "$work/slots" "$work/empty"
expect 0 "the instrument stored it in slot sound-5" \
  "$host" simulate request sound --number 5 --slots "$work/slots" "$work/s"

# ---- Failures in words, with a non-zero exit ------------------------------
expect 1 "the instrument has nothing to send (result 0x57)" \
  "$host" fetch sound "$work/new/dest" --number 301 --simulator --slots "$work/slots"
[[ -e $work/new ]] && fail "a failed fetch left an empty destination behind"
expect 1 "the directory to send from does not exist" \
  "$host" send sound "$work/missing" --number 1 --simulator
# What the library would only call content it cannot send, named before any
# transfer: a file, an empty folder, a project where a sound is asked for.
touch "$work/a-file"
mkdir -p "$work/empty-dir"
expect 1 "cannot send $work/a-file: it is not a directory" "$host" send sound "$work/a-file" --number 1 --simulator
expect 1 "$work/no-such: $work/no-such does not exist" "$host" verify sound "$work/no-such" "$work/s"
expect 1 "cannot send $work/empty-dir: sound.xml is missing" "$host" send sound "$work/empty-dir" --number 1 --simulator
expect 1 "cannot send $work/p: sound.xml is missing" "$host" send sound "$work/p" --number 1 --simulator
# No device named so, and none to ask as the instrument: said with what is
# listed (here the virtual MIDI system holds nothing).
expect 1 "no MIDI device named \"nonesuch\" (no MIDI device is listed)" \
  env RAV_MIDI_BACKEND=virtual "$host" send sound "$work/s" --number 1 --device nonesuch
expect 1 "no MIDI device to ask whether it is the instrument; no MIDI device is listed at all" \
  env RAV_MIDI_BACKEND=virtual "$host" send sound "$work/s" --number 1
# Separate runs: what to pass.
expect 1 "send the content and fetch it with the same --slots DIR" \
  "$host" fetch sound "$work/nothing" --number 5 --simulator
expect 0 "fetch with --uuid" "$host" fetch project "$work/no-uuid" --number 2 --simulator --slots "$work/slots"
no_uuid=$(find "$work/no-uuid" -mindepth 1 -maxdepth 1 -type d | head -1)
expect 1 "fetch it with --uuid $(sed -n 's:.*<UUID>\(.*\)</UUID>.*:\1:p' "$work/p/project.xml")" \
  "$host" verify project "$work/p" "$no_uuid"
expect 1 "cannot write the example into $work/s: it is not an empty directory" \
  "$host" example sound "$work/s" --number 300
touch "$work/plain-file"
expect 1 "cannot create $work/plain-file/x: Not a directory" "$host" example sound "$work/plain-file/x"
# A destination on a read-only file system (root only: a private mount
# namespace holds the read-only mount).
if [[ $(id -u) -eq 0 ]] && unshare -m true 2>/dev/null; then
  mkdir -p "$work/read-only"
  in_read_only() {
    unshare -m bash -c 'mount -t tmpfs -o ro tmpfs "$1" && shift && exec "$@"' in-read-only "$work/read-only" "$@"
  }
  expect 1 "fetching sound: cannot write in $work/read-only: Read-only file system" \
    in_read_only "$host" fetch sound "$work/read-only" --number 300 --simulator --slots "$work/slots"
  expect 1 "cannot create $work/read-only/x: Read-only file system" \
    in_read_only "$host" example sound "$work/read-only/x"
fi
printf 'x' >>"$fetched/sound.bin"
expect 1 "mismatch: sound 0: data file of 1792 bytes came back with 1793" \
  "$host" verify sound "$work/s" "$fetched"

rm -rf "$work"
exit $((failures > 0))
