#!/usr/bin/env bash
# Runs in the "alsa" guest (scripts/with-kernel.sh --setup alsa): the
# sequencer lists the virtual raw MIDI ports as clients, and a SysEx written
# to a raw MIDI port arrives through the sequencer as one System Exclusive
# event with the same bytes.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

[ -n "${RAV_ALSA_VIRMIDI:-}" ] || fail "RAV_ALSA_VIRMIDI is not set: run this in the alsa guest"

clients="$(aconnect -l)"
virtual="$(grep -c "^client [0-9]*: 'Virtual Raw MIDI " <<<"$clients" || true)"
[ "$virtual" -ge 1 ] || fail "the sequencer lists no Virtual Raw MIDI client:"$'\n'"$clients"
grep -q "^client [0-9]*: 'Midi Through'" <<<"$clients" || fail "the sequencer lists no Midi Through client"
echo "sequencer lists $virtual Virtual Raw MIDI clients"

# The sequencer client behind raw MIDI device 0 of the virtual card.
client="$(sed -n "s/^client \([0-9]*\): 'Virtual Raw MIDI [0-9]*-0'.*/\1/p" <<<"$clients" | head -n 1)"
[ -n "$client" ] || fail "no sequencer client for raw MIDI device 0"

dump="$(mktemp)"
trap 'kill "$dumper" 2>/dev/null || true; rm -f "$dump"' EXIT
# aseqdump writes each event at once only with a line-buffered stdout.
stdbuf -oL aseqdump -p "$client:0" >"$dump" 2>&1 &
dumper=$!
for _ in $(seq 50); do
  grep -q "Waiting for data" "$dump" && break
  sleep 0.1
done
grep -q "Waiting for data" "$dump" || fail "aseqdump did not start: $(cat "$dump")"

sysex="F0 43 10 4C 00 00 7E 00 01 02 03 10 20 40 7F F7"
amidi -p "$RAV_ALSA_VIRMIDI,0" -S "$sysex"
for _ in $(seq 50); do
  grep -q "System exclusive" "$dump" && break
  sleep 0.1
done
kill "$dumper"
wait "$dumper" 2>/dev/null || true

events="$(grep "System exclusive" "$dump" || true)"
[ -n "$events" ] || fail "no System Exclusive event arrived on $client:0:"$'\n'"$(cat "$dump")"
[ "$(wc -l <<<"$events")" -eq 1 ] || fail "the SysEx arrived split:"$'\n'"$events"
received="$(sed 's/.*System exclusive *//' <<<"$events" | tr -s ' ' | sed 's/ *$//')"
[ "$received" = "$sysex" ] || fail "sent $sysex, received $received"
echo "SysEx arrived through the sequencer: $received"
