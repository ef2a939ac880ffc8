#include "sim/audio/test_signal.h"

#include <cmath>

namespace sim {
namespace {

constexpr double kPi = 3.14159265358979323846;

}  // namespace

std::int16_t testSignalSample(std::uint64_t frame, int channel) {
  const double frequency = channel == 0 ? 440.0 : 660.0;
  const double level = channel == 0 ? 16000.0 : 8000.0;
  // The phase is taken modulo one period of the frequency's frame count, so
  // long recordings keep full precision.
  const std::uint64_t period = kSignalFramesPerSecond;  // both frequencies repeat every second
  const double t = static_cast<double>(frame % period) / kSignalFramesPerSecond;
  return static_cast<std::int16_t>(std::lround(level * std::sin(2.0 * kPi * frequency * t)));
}

void fillTestSignal(std::uint64_t firstFrame, std::size_t frames, std::uint8_t* out) {
  for (std::size_t i = 0; i < frames; ++i) {
    for (int channel = 0; channel < 2; ++channel) {
      const auto value = static_cast<std::uint16_t>(testSignalSample(firstFrame + i, channel));
      *out++ = static_cast<std::uint8_t>(value & 0xFF);
      *out++ = static_cast<std::uint8_t>(value >> 8);
    }
  }
}

}  // namespace sim
