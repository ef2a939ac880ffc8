#!/usr/bin/env bash
# The command-line host against its built-in instrument: the main job's
# round trips, and the result words and exit codes of failures.
# Usage: host_tool_test.sh <groovebox-host> <scratch directory>
set -uo pipefail
host=$1
work=$2
# shellcheck source=/dev/null
source "$(dirname "$0")/../../support/tool_expect.sh"

expect 0 "main job: verified round trips of a project, a sound, an element and a waveform" \
  "$host" roundtrip --work "$work/roundtrip"
expect 0 "sending project: 100%" "$host" roundtrip --work "$work/roundtrip"

# Over BLE MIDI: the built-in instrument as a virtual BLE MIDI peripheral,
# found by the scan and listed as "BLE".
expect 0 "Groovebox Simulator BLE" "$host" list --simulator --ble --scan 1
expect 0 "verified round trips of a project, a sound, an element and a waveform over BLE MIDI" \
  "$host" roundtrip --ble --work "$work/roundtrip-ble"

# Content kept by the built-in instrument between runs, in its slot directory.
expect 0 "example sound 300 written" "$host" example sound "$work/s" --number 300
expect 0 "the instrument stored the sound as number 300" \
  "$host" send sound "$work/s" --number 300 --simulator="$work/slots"
expect 0 "content written to" "$host" fetch sound "$work/out" --number 300 --simulator="$work/slots"
fetched=$(find "$work/out" -mindepth 1 -maxdepth 1 -type d ! -name tmp | head -1)
expect 0 "data files identical, description values equal" "$host" verify sound "$work/s" "$fetched"

# Failures in words, with a non-zero exit.
expect 1 "the instrument has nothing to send (result 87)" \
  "$host" fetch sound "$work/out" --number 301 --simulator="$work/slots"
expect 1 "the directory to send from does not exist" \
  "$host" send sound "$work/missing" --number 1 --simulator
printf 'x' >>"$fetched/sound.bin"
expect 1 "mismatch: sound 0: data file of 1792 bytes came back with 1793" \
  "$host" verify sound "$work/s" "$fetched"
expect 2 "send needs a known type and --number N" "$host" send noise "$work/s"

rm -rf "$work"
exit $((failures > 0))
