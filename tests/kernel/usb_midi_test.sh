#!/usr/bin/env bash
# The instrument behind a USB MIDI cable in the guest (set-up usb-midi):
# groovebox-host serve plays it on the gadget side, and the same program,
# a host on libhollin, libcarrow and libpraxen, talks to it through the
# kernel's USB MIDI driver on the host side ("USB Groove MIDI 1").
#
# Usage: usb_midi_test.sh GROOVEBOX_HOST CASE
#   content   every file type sent and fetched back, compared file by file,
#             through the sequencer port f_midi:0; a project through hw:fmidi,0
#   firmware  an update whose two reboots unplug the gadget and plug it in
#             again; every block confirmed and checked by the instrument
#   sequencer-update  (set-up alsa, no cable) an update of serve --midi, a
#             sequencer client of its own: each reboot removes its port and
#             makes it again, and the host reconnects by name
#   pulled-send, pulled-fetch, pulled-update
#             the cable pulled mid-send, mid-fetch or mid-update: it ends with
#             its result, nothing stored before is lost (the instrument's
#             slot, the host's earlier copy), and the next transfer after the
#             cable is back succeeds
set -u

host="$1"
case_name="$2"
work="$(mktemp -d /tmp/usb-midi-test.XXXXXX)"
gadget_script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/usb-gadget.sh"
device="${RAV_USB_DEVICE:-}"
failures=0
serve_pid=""

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
check() {  # check WHAT COMMAND...: the command must succeed
  local what="$1"
  shift
  if "$@" >"$work/last.out" 2>&1; then
    echo "ok: $what (at ${SECONDS} s)"
  else
    fail "$what (status $?)"
    sed 's/^/    /' "$work/last.out"
  fi
}

serve() {  # serve ARGS...: the instrument, waited for until it serves
  "$host" serve --slots "$work/slots" --firmware "$work/firmware.bin" "$@" >"$work/serve.log" 2>&1 &
  serve_pid=$!
  for _ in $(seq 300); do
    grep -q '^serving' "$work/serve.log" && return 0
    kill -0 "$serve_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the instrument did not start serving:"
  cat "$work/serve.log"
  exit 1
}
stop_serving() {
  [ -n "$serve_pid" ] || return 0
  kill -INT "$serve_pid"
  wait "$serve_pid" || fail "serve ended with status $?"
  serve_pid=""
  echo "--- what the instrument reported"
  cat "$work/serve.log"
}
trap 'stop_serving >/dev/null 2>&1' EXIT

# Waits until the file of a running command shows a percentage of at least $2.
wait_for_progress() {
  local file="$1" at="$2" pattern="$3" pid="$4" n
  for _ in $(seq 600); do
    n="$(grep -o "$pattern [0-9]*%" "$file" 2>/dev/null | tail -n 1 | grep -o '[0-9]*' | tail -n 1)"
    [ -n "$n" ] && [ "$n" -ge "$at" ] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# The host side's device must go with the cable and come back with it.
wait_for_device() {  # wait_for_device present|absent
  for _ in $(seq 200); do
    if grep -q "\"$RAV_USB_PRODUCT\"" /proc/asound/seq/clients; then
      [ "$1" = present ] && return 0
    else
      [ "$1" = absent ] && return 0
    fi
    sleep 0.05
  done
  fail "the host side's device is not $1"
  return 1
}

"$host" firmware-example "$work/firmware.bin" --sizes 65536,4096,200000,100000 >/dev/null ||
  { echo "cannot write the firmware file"; exit 1; }

# The project's UUID (it never travels: the host names the fetched folder).
uuid_of() { sed -n 's|.*<UUID>\(.*\)</UUID>.*|\1|p' "$1/project.xml" | head -n 1; }
fetch_project() {  # fetch_project SENT DEST [OPTIONS...]: into DEST/<UUID of SENT>
  local sent="$1" dest="$2"
  shift 2
  "$host" fetch project "$dest" --number 1 --uuid "$(uuid_of "$sent")" --device "$device" "$@"
}

round_trip() {  # round_trip LINK TYPE...: each type sent to a slot, fetched back, compared
  local link="$1" type
  shift
  for type in "$@"; do
    rm -rf "$work/sent-$type" "$work/fetched-$type"
    "$host" example "$type" "$work/sent-$type" --number 2 >/dev/null
    check "$link: send $type" "$host" send "$type" "$work/sent-$type" --number 2 --device "$device"
    local uuid=()
    [ "$type" != project ] || uuid=(--uuid "$(uuid_of "$work/sent-$type")")
    check "$link: fetch $type" "$host" fetch "$type" "$work/fetched-$type" --number 2 "${uuid[@]}" --device "$device"
    check "$link: $type compared" "$host" verify "$type" "$work/sent-$type" "$work/fetched-$type"/*
    # File by file: the same names, and the data files byte for byte.
    local sent fetched
    sent="$(cd "$work/sent-$type" && find . -type f | sort)"
    fetched="$(cd "$work/fetched-$type"/* && find . -type f | sort)"
    [ "$sent" = "$fetched" ] || fail "$link: $type: the fetched files are not the sent ones: $fetched"
    local f
    while IFS= read -r f; do
      case "$f" in *.xml) continue ;; esac  # descriptions: compared by value above
      cmp -s "$work/sent-$type/$f" "$work/fetched-$type"/*/"$f" || fail "$link: $type: $f differs"
    done <<<"$sent"
  done
}

case "$case_name" in
  content)
    serve --midi-port "$RAV_USB_GADGET_PORT"
    round_trip "sequencer port $RAV_USB_GADGET_PORT" project sound element waveform
    stop_serving
    serve --raw-midi "$RAV_USB_GADGET_RAW_MIDI"
    # The project carries files of every other kind too.
    round_trip "raw MIDI $RAV_USB_GADGET_RAW_MIDI" project
    stop_serving
    ;;
  firmware)
    serve --midi-port "$RAV_USB_GADGET_PORT" --usb-gadget "$RAV_USB_GADGET"
    check "update with --blocks program,wave" "$host" update "$work/firmware.bin" --blocks program,wave --device "$device"
    grep -q 'connected to .* again' "$work/last.out" || fail "the host did not reconnect by name"
    stop_serving
    # Into the loader, as the updater after the Installer, and back to normal.
    [ "$(grep -c 'the instrument reboots, off the USB bus' "$work/serve.log")" -eq 3 ] ||
      fail "three reboots off the USB bus expected"
    for block in Installer Program Wave; do
      grep -q "firmware (MIDI): $block block, .*confirmed, verified: every byte as in the file" "$work/serve.log" ||
        fail "the $block block was not confirmed and verified"
    done
    if grep -q 'not verified' "$work/serve.log"; then fail "a block was not verified"; fi
    ;;
  sequencer-update)
    device="Groovebox Simulator"
    serve --midi
    check "update of the sequencer client" "$host" update "$work/firmware.bin" --blocks program,wave --device "$device"
    [ "$(grep -c 'connected to .* again' "$work/last.out")" -ge 2 ] || fail "the host did not reconnect by name twice"
    stop_serving
    [ "$(grep -c 'the instrument reboots$' "$work/serve.log")" -eq 3 ] || fail "three reboots expected"
    for block in Installer Program Wave; do
      grep -q "firmware (MIDI): $block block, .*confirmed, verified: every byte as in the file" "$work/serve.log" ||
        fail "the $block block was not confirmed and verified"
    done
    ;;
  pulled-send | pulled-fetch)
    serve --midi-port "$RAV_USB_GADGET_PORT" --usb-gadget "$RAV_USB_GADGET"
    "$host" example project "$work/first" --number 1 >/dev/null
    "$host" example project "$work/second" --number 7 >/dev/null
    check "first project sent" "$host" send project "$work/first" --number 1 --device "$device"
    check "first project fetched" fetch_project "$work/first" "$work/fetched"
    if [ "$case_name" = pulled-send ]; then
      # Mid-send: the instrument keeps the first project in its slot.
      "$host" send project "$work/second" --number 1 --device "$device" >"$work/pulled.out" 2>&1 &
      pid=$!
      wait_for_progress "$work/pulled.out" 30 "sending project:" "$pid" || fail "the send did not get to 30%"
    else
      # Mid-fetch: the host keeps its earlier copy of the project.
      fetch_project "$work/first" "$work/fetched" >"$work/pulled.out" 2>&1 &
      pid=$!
      wait_for_progress "$work/pulled.out" 30 "fetching project:" "$pid" || fail "the fetch did not get to 30%"
    fi
    # The instrument holds still while the cable is pulled, so that the pull
    # lands inside the transfer however fast the guest runs (an optimized
    # build sends a whole project in about a second); it goes on once the
    # cable is out and finds its link gone.
    kill -STOP "$serve_pid"
    "$gadget_script" unplug "$RAV_USB_GADGET"
    wait_for_device absent
    kill -CONT "$serve_pid"
    wait "$pid"
    status=$?
    echo "${case_name#pulled-} with the cable pulled: status $status, $(tail -n 1 "$work/pulled.out") (at ${SECONDS} s)"
    [ "$status" -eq 1 ] || fail "the pulled ${case_name#pulled-} did not fail with status 1"
    grep -q 'result [0-9]' "$work/pulled.out" || fail "the pulled ${case_name#pulled-} ended without a result"
    "$gadget_script" plug "$RAV_USB_GADGET"
    wait_for_device present
    uuid="$(uuid_of "$work/first")"
    # The earlier copy on the host: intact; beside it at most the library's
    # "tmp" with the pieces of the broken receive.
    check "the host's earlier copy is intact" "$host" verify project "$work/first" "$work/fetched/$uuid"
    left="$(cd "$work/fetched" && ls | grep -v -x -e "$uuid" -e tmp)"
    [ -z "$left" ] || fail "the pulled transfer left other folders behind: $left"
    rm -rf "$work/after"
    check "slot 1 still the first project" fetch_project "$work/first" "$work/after"
    check "slot 1 compared with the first project" "$host" verify project "$work/first" "$work/after/$uuid"
    check "the next send after the replug" "$host" send project "$work/second" --number 1 --device "$device"
    rm -rf "$work/after-replug"
    check "the next fetch after the replug" fetch_project "$work/second" "$work/after-replug"
    check "the project sent after the replug compared" "$host" verify project "$work/second" \
      "$work/after-replug/$(uuid_of "$work/second")"
    stop_serving
    ;;
  pulled-update)
    # Mid-update, within the Installer block's data after the first reboot:
    # the update ends with its result, and the next one succeeds.
    # An Installer of 4 MB takes seconds over the cable, so the pull below
    # lands inside its data however fast the guest runs.
    "$host" firmware-example "$work/firmware.bin" --sizes 4000000,4096,65536,65536 --overwrite >/dev/null
    serve --midi-port "$RAV_USB_GADGET_PORT" --usb-gadget "$RAV_USB_GADGET"
    "$host" update "$work/firmware.bin" --blocks program,wave --device "$device" >"$work/update.out" 2>&1 &
    pid=$!
    for _ in $(seq 2400); do
      grep -q 'Sending Installer Data' "$work/update.out" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    grep -q 'Sending Installer Data' "$work/update.out" || fail "the update did not get to the Installer data"
    "$gadget_script" unplug "$RAV_USB_GADGET"
    echo "cable pulled at ${SECONDS} s"
    wait_for_device absent
    wait "$pid"
    status=$?
    cp "$work/update.out" "$work/pulled-update.out"
    echo "update with the cable pulled: status $status, $(tail -n 1 "$work/update.out") (at ${SECONDS} s)"
    [ "$status" -eq 1 ] || fail "the pulled update did not fail with status 1"
    grep -q 'result [0-9]' "$work/update.out" || fail "the pulled update ended without a result"
    "$gadget_script" plug "$RAV_USB_GADGET"
    wait_for_device present
    check "the next update after the replug" "$host" update "$work/firmware.bin" --blocks program,wave --device "$device"
    stop_serving
    echo "--- the pulled update"
    cat "$work/pulled-update.out"
    echo "--- the next update"
    cat "$work/last.out"
    # The broken Installer block is reported as it stood; the next update's
    # blocks each confirmed and verified.
    grep -q 'firmware (MIDI): Installer block, [0-9]* of 4000000 bytes, not confirmed' "$work/serve.log" ||
      fail "the broken Installer block was not reported"
    for block in Installer Program Wave; do
      [ "$(grep -c "firmware (MIDI): $block block, .*confirmed, verified" "$work/serve.log")" -ge 1 ] ||
        fail "the $block block of the update after the replug was not verified"
    done
    ;;
  *)
    echo "unknown case $case_name"
    exit 2
    ;;
esac

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
rm -rf "$work"
echo "all passed"
