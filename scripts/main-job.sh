#!/usr/bin/env bash
# The main job: sets the machine up, builds the libraries and the
# command-line host, then writes example content of every type (a project
# with samples, waveforms, elements and sounds; a sound; an element; a
# waveform), sends each to the built-in instrument simulator, fetches it
# back and verifies it byte for byte (data files identical, description
# values equal), showing progress: first over the virtual MIDI link, then
# through the kernel's ALSA sequencer in a guest (scripts/with-kernel.sh;
# skipped where no guest can boot), then over the TCP link to the
# simulator's TCP server on loopback, then over BLE MIDI to the simulator as
# a virtual BLE MIDI peripheral. Then it
# writes a firmware file with all four blocks (Installer, Boot, Program,
# Wave) and updates the built-in instrument's firmware with it, over the
# virtual MIDI link and over the TCP link; the simulator checks every byte
# against the file and reports what it stored. The updates wait as a real
# instrument needs (reboots, 2-second pauses after headers, 20 and 50
# seconds of reboot waiting over TCP): about 20 s over MIDI and 2.5 minutes
# over TCP.
# Exits non-zero when anything fails or does not verify.
#
# Usage: scripts/main-job.sh [work directory, default build/main-job]
set -euo pipefail
cd "$(dirname "$0")/.."
work=${1:-build/main-job}

scripts/install-deps.sh
cmake --preset default
cmake --build --preset default --target groovebox-host groovebox-record

host=build/default/tools/groovebox-host/groovebox-host
"$host" roundtrip --work "$work/midi"
# The same through the kernel's ALSA sequencer, with the simulator as a
# sequencer client, in a guest (reported as skipped where none can boot).
mkdir -p "$work/alsa"
alsa_work=$(cd "$work/alsa" && pwd)
status=0
scripts/with-kernel.sh --setup alsa --share "$alsa_work" --timeout 240 -- \
  "$host" roundtrip --sequencer --work "$alsa_work/run" || status=$?
alsa="the ALSA sequencer (in a kernel guest)"
if [[ $status -eq 77 ]]; then
  alsa="not the ALSA sequencer (skipped: no kernel guest here)"
  echo "main job: the round trip through the ALSA sequencer was skipped (no kernel guest here)"
elif [[ $status -ne 0 ]]; then
  exit "$status"
fi
"$host" roundtrip --wifi --work "$work/wifi"
"$host" roundtrip --ble --work "$work/ble"
"$host" firmware-example "$work/firmware.bin" --overwrite
"$host" update "$work/firmware.bin" --simulator
"$host" update "$work/firmware.bin" --simulator-wifi
echo "main job: verified content round trips (project, sound, element, waveform) over the virtual MIDI system," \
  "$alsa, the TCP link on loopback and the virtual BLE system; firmware updates of the built-in instrument" \
  "over the virtual MIDI system and the TCP link"
