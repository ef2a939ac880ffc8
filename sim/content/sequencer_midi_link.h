// Puts a simulated instrument on the ALSA sequencer, in one of two ways:
//
//  - open(): as a client of its own, the way a USB instrument appears there:
//    a client named like the instrument with one port that others may read
//    from and write to. A host on libhollin's ALSA backend finds it in the
//    device list under that name and talks to the simulated instrument
//    through the kernel's sequencer.
//  - attach(): as a client that plays the instrument behind an existing
//    port, for instance the gadget side ("f_midi") of a USB MIDI cable: it
//    subscribes to that port both ways. When the port goes (the cable is
//    pulled, the gadget unbound) and a port of that client name comes back,
//    the link attaches to it again by itself; it follows the sequencer's
//    announcements for that.
//
// Messages from the host arrive as sequencer events on the link's reading
// thread; its reader reassembles the System Exclusive messages and hands
// them to the instrument. The instrument's messages go to the port's
// subscribers (the host subscribes when it connects; an attached link has
// subscribed to the port it plays).
//
// goAway() and comeBack() are a rebooting instrument: an own client removes
// its port and makes it again (the host sees the device go and come back),
// an attached link stops passing messages and attaches again.
//
// Destroy the link before the instrument it serves.
#pragma once

#include <memory>
#include <string>

#include "sim/content/midi_instrument.h"
#include "sim/content/simulator.h"  // what it serves most often

namespace sim::content {

class SequencerMidiLink {
 public:
  static constexpr const char* kDefaultDeviceName = "Groovebox Simulator";

  // Opens the client and attaches the instrument, or answers null with the
  // reason in error (no sequencer on this machine).
  static std::unique_ptr<SequencerMidiLink> open(sim::MidiInstrument& instrument, std::string* error,
                                                 std::string deviceName = kDefaultDeviceName);
  // Opens a client named clientName that plays the instrument behind the
  // port at address ("CLIENT:PORT", the client by number or by name), or
  // answers null with the reason (no sequencer, no such port).
  static std::unique_ptr<SequencerMidiLink> attach(sim::MidiInstrument& instrument, const std::string& address,
                                                   std::string* error, std::string clientName = kDefaultDeviceName);
  // Detaches and closes the client (the host sees the device go).
  ~SequencerMidiLink();
  SequencerMidiLink(const SequencerMidiLink&) = delete;
  SequencerMidiLink& operator=(const SequencerMidiLink&) = delete;

  // The name the host finds in its device list (client and port name).
  const std::string& deviceName() const { return deviceName_; }
  static constexpr const char* deviceType() { return "native"; }
  // The sequencer address of the own port.
  int client() const;
  int port() const;
  // The port an attached link plays now ("20:0"; empty while it is gone).
  std::string attachedTo() const;

  // A reboot: see above. Any thread but the reading thread.
  void goAway();
  void comeBack();

  // System Exclusive messages from the host that were broken off.
  std::size_t brokenMessages() const;
  // Instrument messages the sequencer refused to deliver.
  std::size_t failedSends() const;

 private:
  struct State;
  SequencerMidiLink(sim::MidiInstrument& instrument, std::string deviceName);
  bool start(std::string* error);

  sim::MidiInstrument& instrument_;
  std::string deviceName_;
  std::shared_ptr<State> state_;
};

}  // namespace sim::content
