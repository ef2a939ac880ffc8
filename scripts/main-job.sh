#!/usr/bin/env bash
# The main job: sets the machine up, builds the libraries and the
# command-line host, then writes example content of every type (a project
# with samples, waveforms, elements and sounds; a sound; an element; a
# waveform), sends each to the built-in instrument simulator, fetches it
# back and verifies it byte for byte (data files identical, description
# values equal), showing progress: first over the virtual MIDI link, then
# over the TCP link to the simulator's TCP server on loopback, then over BLE
# MIDI to the simulator as a virtual BLE MIDI peripheral. Then it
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
cmake --build --preset default --target groovebox-host

host=build/default/tools/groovebox-host/groovebox-host
"$host" roundtrip --work "$work/midi"
"$host" roundtrip --wifi --work "$work/wifi"
"$host" roundtrip --ble --work "$work/ble"
"$host" firmware-example "$work/firmware.bin"
"$host" update "$work/firmware.bin" --simulator
"$host" update "$work/firmware.bin" --simulator-wifi
