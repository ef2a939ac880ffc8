// Puts a ContentSimulator on the ALSA sequencer as a client of its own, the
// way a USB instrument appears there: a client named like the instrument
// with one port that others may read from and write to. A host on
// libhollin's ALSA backend finds it in the device list under that name and
// talks to the simulated instrument through the kernel's sequencer.
//
// Messages from the host arrive as sequencer events on the link's reading
// thread; its reader reassembles the System Exclusive messages and hands
// them to the simulator. The instrument's messages go to the port's
// subscribers (the host subscribes when it connects).
//
// Destroy the link before the simulator it serves.
#pragma once

#include <memory>
#include <string>

#include "sim/content/simulator.h"

namespace sim::content {

class SequencerMidiLink {
 public:
  static constexpr const char* kDefaultDeviceName = "Groovebox Simulator";

  // Opens the client and attaches the simulator, or answers null with the
  // reason in error (no sequencer on this machine).
  static std::unique_ptr<SequencerMidiLink> open(ContentSimulator& simulator, std::string* error,
                                                 std::string deviceName = kDefaultDeviceName);
  // Detaches and closes the client (the host sees the device go).
  ~SequencerMidiLink();
  SequencerMidiLink(const SequencerMidiLink&) = delete;
  SequencerMidiLink& operator=(const SequencerMidiLink&) = delete;

  // The name the host finds in its device list (client and port name).
  const std::string& deviceName() const { return deviceName_; }
  static constexpr const char* deviceType() { return "native"; }
  // The sequencer address of the port.
  int client() const;
  int port() const { return port_; }

  // System Exclusive messages from the host that were broken off.
  std::size_t brokenMessages() const;
  // Instrument messages the sequencer refused to deliver.
  std::size_t failedSends() const;

 private:
  struct State;
  SequencerMidiLink(ContentSimulator& simulator, std::string deviceName);

  ContentSimulator& simulator_;
  std::string deviceName_;
  int port_ = -1;
  std::shared_ptr<State> state_;
};

}  // namespace sim::content
