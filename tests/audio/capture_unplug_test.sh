#!/usr/bin/env bash
# In the kernel guest's "alsa" set-up: groovebox-host capture records from
# the loopback card's capture side, the card is unbound mid-recording, and
# the tool must end with status 1 naming the device and the cause, leaving
# a readable file of what it captured.
set -uo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
[[ -e /proc/asound/Loopback ]] || { echo "no loopback card (run in the kernel guest's alsa set-up)"; exit 77; }

"$tool" capture --device plughw:CARD=Loopback,DEV=1 --quiet "$work/take.wav" >"$work/out.txt" 2>"$work/err.txt" &
pid=$!
for _ in $(seq 100); do grep -q recording "$work/out.txt" && break; sleep 0.1; done
sleep 1
echo snd_aloop.0 > /sys/bus/platform/drivers/snd_aloop/unbind &
unbind=$!
wait "$pid"
status=$?
wait "$unbind"
cat "$work/out.txt" "$work/err.txt"
[[ $status -eq 1 ]] || fail "exit status $status after the card went away"
grep -q 'plughw:CARD=Loopback,DEV=1' "$work/err.txt" || fail "the device is not named"
grep -q 'No such device' "$work/err.txt" || fail "the cause is not named"
frames=$(soxi -s "$work/take.wav") || fail "the file is not readable"
[[ $frames -gt 0 ]] || fail "the file holds no audio"
echo "capture unplug test passed: $frames frames"
