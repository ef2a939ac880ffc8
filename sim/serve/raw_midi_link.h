// Puts a simulated instrument on a raw MIDI device of the kernel ("hw:CARD,DEV",
// the card by number or by its id, for example the gadget side of a USB
// MIDI cable, hw:fmidi,0): it reads and writes the device node
// (/dev/snd/midiC<card>D<dev>) directly.
//
// The reading thread reads in large pieces as soon as bytes are there (a
// USB gadget has no flow control toward the host: a slow reader loses
// bytes) and hands each reassembled System Exclusive message to the
// instrument. When the device goes (the cable is pulled, the gadget
// unbound) the link closes it and opens it again as soon as a device of
// that name is back. goAway() and comeBack() are a rebooting instrument:
// the device is closed, and opened again.
//
// Destroy the link before the instrument it serves.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sim/content/midi_instrument.h"

namespace sim::serve {

class RawMidiLink {
 public:
  // The device node of "hw:CARD,DEV[,SUB]", or nothing (error says why).
  static std::optional<std::string> deviceNode(const std::string& name, std::string* error);

  // Opens the device and attaches the instrument, or answers null with the
  // reason.
  static std::unique_ptr<RawMidiLink> open(sim::MidiInstrument& instrument, const std::string& name,
                                           std::string* error);
  ~RawMidiLink();
  RawMidiLink(const RawMidiLink&) = delete;
  RawMidiLink& operator=(const RawMidiLink&) = delete;

  const std::string& name() const { return name_; }
  // Whether the device is open now.
  bool isOpen() const;

  void goAway();
  void comeBack();

  std::size_t brokenMessages() const;
  std::size_t failedSends() const;

 private:
  struct State;
  RawMidiLink(sim::MidiInstrument& instrument, std::string name);

  sim::MidiInstrument& instrument_;
  std::string name_;
  std::shared_ptr<State> state_;
};

}  // namespace sim::serve
