// The simulator's known test signal: a 440 Hz sine on the left channel and
// a 660 Hz sine at half the level on the right, 44100 frames per second,
// signed 16-bit. The same frame index always gives the same samples.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

inline constexpr int kSignalFramesPerSecond = 44100;

std::int16_t testSignalSample(std::uint64_t frame, int channel);

// Writes frames frames from firstFrame on as interleaved little-endian PCM
// (4 bytes per frame) to out.
void fillTestSignal(std::uint64_t firstFrame, std::size_t frames, std::uint8_t* out);

}  // namespace sim
