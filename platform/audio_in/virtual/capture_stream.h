// One stream of the virtual input: plays its signal in blocks on a capture
// thread of its own, paced on the runtime's clock (see audio_input.h).
#pragma once

#include <functional>
#include <memory>

#include "platform/audio_in/virtual/audio_input.h"

namespace plat::audio_in {

// Told of streams opened (+1, 0), started (0, +1), stopped (0, -1) and
// destroyed (-1, 0).
using StreamCounter = std::function<void(int open, int running)>;

// failStart: start() fails (tests).
std::unique_ptr<CaptureStream> makeVirtualCapture(VirtualSignal signal, double speed, const StreamConfig& config,
                                                  BlockHandler handler, bool failStart, StreamCounter counted);

}  // namespace plat::audio_in
