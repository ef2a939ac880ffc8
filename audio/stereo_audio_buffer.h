// The two-channel float buffer in which a captured block travels from the
// input to its receiver: the left and the right samples apart, sampleSize
// frames each.
//
// Misuse that only a programming error can produce (a byte count that is
// not a whole number of float stereo frames, an index outside the buffer)
// stops the program with a message.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace whistan {

enum class StereoChannel { left, right };

inline constexpr StereoChannel kStereoChannels[] = {StereoChannel::left, StereoChannel::right};

class StereoAudioBuffer {
 public:
  // sampleSize frames of silence.
  explicit StereoAudioBuffer(std::size_t sampleSize);
  // numberOfBytes / 8 frames from interleaved float pairs (left, right, ...).
  StereoAudioBuffer(const float* interleavedLR, std::size_t numberOfBytes);

  static constexpr std::size_t channelSize = 2;
  std::size_t sampleSize() const { return left_.size(); }

  float operator()(StereoChannel channel, std::size_t index) const;
  float& operator()(StereoChannel channel, std::size_t index);

  // Writes sampleSize() frames (left, right, left, right ...) to destination.
  void copyAsInterleavedFloatLR(float* destination) const;

  // Lends function writable copies of both channels, then copies them back.
  void nonInterleavedLR(const std::function<void(float* left, float* right)>& function);

  void initializeWithZero();

  const std::vector<float>& left() const { return left_; }
  const std::vector<float>& right() const { return right_; }

 private:
  std::vector<float> left_;
  std::vector<float> right_;
};

}  // namespace whistan
