// How one simulated instrument is served on several links at once.
//
// SharedInstrument gives one instrument (the content or the firmware side)
// to any number of links: each link gets a tap of its own, a
// sim::MidiInstrument. What a tap delivers goes to the instrument, and the
// instrument's answers go to the link that delivered last, so a host on
// any link gets the answers to what it sent (the instrument does one
// transfer at a time, whichever link it comes over).
//
// MidiRoles is what one MIDI link serves: the content side and the
// firmware side behind one device, as the instrument has them. Each
// message from the host goes to the side it belongs to (firmware: the
// identity request and the update's messages, whose address begins with
// 0C 64; everything else: content); both sides write to the link.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "sim/content/midi_instrument.h"

namespace sim::serve {

class SharedInstrument {
 public:
  // Takes the instrument's output for as long as it lives.
  explicit SharedInstrument(sim::MidiInstrument& instrument);
  ~SharedInstrument();
  SharedInstrument(const SharedInstrument&) = delete;
  SharedInstrument& operator=(const SharedInstrument&) = delete;

  // A new tap; it lives as long as the SharedInstrument.
  sim::MidiInstrument& tap();

  // Bytes delivered to the instrument and sent by it since the last call.
  struct Traffic {
    std::uint64_t in = 0;
    std::uint64_t out = 0;
  };
  Traffic takeTraffic();

 private:
  class Tap;
  struct State;
  sim::MidiInstrument& instrument_;
  std::shared_ptr<State> state_;
  std::vector<std::unique_ptr<Tap>> taps_;
};

class MidiRoles final : public sim::MidiInstrument {
 public:
  // firmware may be null: content only.
  MidiRoles(sim::MidiInstrument& content, sim::MidiInstrument* firmware);

  void setOutput(Output output) override;
  void deliver(std::vector<std::uint8_t> message) override;

  // Whether a complete message (or the first bytes of one, at least 9 or
  // up to its end) belongs to the firmware side.
  static bool isFirmwareMessage(std::span<const std::uint8_t> message);

 private:
  sim::MidiInstrument& content_;
  sim::MidiInstrument* firmware_;
};

}  // namespace sim::serve
