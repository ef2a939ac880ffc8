// Puts a ContentSimulator on a device of libhollin's virtual MIDI system, so
// that a host connected to that device through libhollin talks to the
// simulated instrument.
//
// Messages from the host arrive as packet lists at the device's
// destination; the link reassembles the System Exclusive messages with its
// own reader and hands them to the simulator. The instrument's messages
// leave from the device's source, cut into packets and packet lists by the
// split plan (by default one packet per message).
//
// Destroy the link before the simulator it serves.
//
// Build targets: sim_content_midi for programs on the shared libhollin (the
// command-line host, benchmarks), sim_content_midi_static for tests that link
// libhollin's static libraries; either way the link meets the one virtual
// MIDI system that libhollin opens (RAV_MIDI_BACKEND=virtual, or no real MIDI
// system on the machine).
#pragma once

#include <memory>
#include <string>

#include "platform/midi/virtual/virtual_midi.h"
#include "sim/content/faults.h"
#include "sim/content/midi_instrument.h"

namespace sim::content {

class VirtualMidiLink {
 public:
  static constexpr const char* kDefaultDeviceName = "Groovebox Simulator";

  // Adds a device of the given name (one entity with one source and one
  // destination) to midi and attaches the simulator to it.
  explicit VirtualMidiLink(sim::MidiInstrument& instrument,
                           plat::midi::virt::VirtualMidi& midi = plat::midi::virt::VirtualMidi::shared(),
                           std::string deviceName = kDefaultDeviceName);
  // Detaches and unplugs the device.
  ~VirtualMidiLink();
  VirtualMidiLink(const VirtualMidiLink&) = delete;
  VirtualMidiLink& operator=(const VirtualMidiLink&) = delete;

  // Takes the device away (as a rebooting instrument does) and brings one of
  // the same name back; it gets a new id. Any thread.
  void unplug();
  void plugIn();
  bool pluggedIn() const;

  plat::midi::virt::Ref device() const;
  // Name, id and type to pass to HollinConnectToDevice.
  const std::string& deviceName() const { return deviceName_; }
  std::string deviceId() const;
  static constexpr const char* deviceType() { return "native"; }

  // How the instrument's messages are cut into packets and packet lists
  // from now on (any thread).
  void setSplit(SplitPlan split);

  // System Exclusive messages from the host that were broken off by a
  // stray status byte (and so never reached the simulator).
  std::size_t brokenMessages() const;
  // Instrument messages the virtual system refused to send.
  std::size_t failedSends() const;

 private:
  struct State;
  sim::MidiInstrument& instrument_;
  plat::midi::virt::VirtualMidi& midi_;
  std::string deviceName_;
  std::shared_ptr<State> state_;
};

}  // namespace sim::content
