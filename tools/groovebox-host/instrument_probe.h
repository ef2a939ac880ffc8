// Which MIDI devices are the instrument: each candidate is asked for its
// identity with the universal Identity Request that libpraxen's updater
// sends, and a reply is matched with the updater's own reader against the
// identity settings (PRAXEN_FAMILY_CODE, PRAXEN_MODEL_CODE; defaults those
// of the instrument). Candidates are the "native" MIDI devices except the
// sequencer's "Midi Through" ports, which echo what they are sent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tools/groovebox-host/midi_host.h"

namespace host {

struct ProbeResult {
  std::vector<Device> asked;        // every candidate asked, in list order
  std::vector<Device> instruments;  // those that answered as the instrument
};

// Connects to each candidate in turn, asks, waits up to answerWait for the
// reply, and disconnects again (libhollin holds one connection at a time).
// The wait is shown on a terminal.
ProbeResult findInstruments(MidiHost& midi, std::chrono::milliseconds answerWait = std::chrono::milliseconds(600));

// Whether a device is asked at all.
bool isProbeCandidate(const Device& device);

// The one device that answers as the instrument; otherwise nothing, and
// describeProbe's words in error.
std::optional<Device> theInstrument(MidiHost& midi, std::string* error);

// "no MIDI device answered ..." or "several ...": the devices with the
// --device to use, for an error message.
std::string describeProbe(const ProbeResult& probe, const std::vector<Device>& devices);

}  // namespace host
