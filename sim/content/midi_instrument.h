// What a simulated instrument offers a MIDI link: complete messages in, and
// an output for its own messages. The content and the firmware simulators
// both sit behind the one virtual MIDI link (virtual_midi_link.h).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

class MidiInstrument {
 public:
  using Output = std::function<void(const std::vector<std::uint8_t>& message)>;

  virtual ~MidiInstrument() = default;
  // Where the instrument's messages go (null: dropped).
  virtual void setOutput(Output output) = 0;
  // One complete message from the host; any thread.
  virtual void deliver(std::vector<std::uint8_t> message) = 0;
};

}  // namespace sim
