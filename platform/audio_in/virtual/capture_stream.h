// One stream of the virtual input: plays its signal in blocks on a capture
// thread of its own, paced on the runtime's clock (see audio_input.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_in/virtual/audio_input.h"

namespace plat::audio_in {

// Told of streams opened (+1, 0, 0), started (0, +1, 0), stopped (0, -1, 0),
// destroyed (-1, 0, 0) and of inputs that reached their end (0, 0, +1).
using StreamCounter = std::function<void(int open, int running, int ended)>;

// What a stream plays: a signal that fills its blocks, or samples held in
// memory, which are handed on in place.
struct VirtualSource {
  VirtualSignal signal;
  std::shared_ptr<const std::vector<float>> samples;
  // The stream fails after this many frames (an unplugged device).
  std::optional<std::uint64_t> unplugAfter;
  std::string unplugCause;
};

// failStart: start() fails (tests).
std::unique_ptr<CaptureStream> makeVirtualCapture(VirtualSource source, double speed, const StreamConfig& config,
                                                  BlockHandler handler, EndHandler ended, bool failStart,
                                                  StreamCounter counted);

}  // namespace plat::audio_in
