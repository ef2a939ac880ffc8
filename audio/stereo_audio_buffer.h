// The two-channel float buffer in which a captured block travels from the
// input to its receiver: the left and the right samples apart, sampleSize
// frames each, in one allocation (left, then right).
//
// Misuse that only a programming error can produce (a byte count that is
// not a whole number of float stereo frames, an index outside the buffer)
// stops the program with a message.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

namespace whistan {

enum class StereoChannel { left, right };

inline constexpr StereoChannel kStereoChannels[] = {StereoChannel::left, StereoChannel::right};

class StereoAudioBuffer {
 public:
  // sampleSize frames of silence.
  explicit StereoAudioBuffer(std::size_t sampleSize);
  // numberOfBytes / 8 frames from interleaved float pairs (left, right, ...).
  StereoAudioBuffer(const float* interleavedLR, std::size_t numberOfBytes);

  StereoAudioBuffer(const StereoAudioBuffer& other);
  StereoAudioBuffer& operator=(const StereoAudioBuffer& other);
  StereoAudioBuffer(StereoAudioBuffer&&) noexcept = default;
  StereoAudioBuffer& operator=(StereoAudioBuffer&&) noexcept = default;

  static constexpr std::size_t channelSize = 2;
  std::size_t sampleSize() const { return sampleSize_; }

  float operator()(StereoChannel channel, std::size_t index) const;
  float& operator()(StereoChannel channel, std::size_t index);

  // Writes sampleSize() frames (left, right, left, right ...) to destination.
  void copyAsInterleavedFloatLR(float* destination) const;

  // Lends function writable copies of both channels, then copies them back.
  void nonInterleavedLR(const std::function<void(float* left, float* right)>& function);

  void initializeWithZero();

  std::span<const float> left() const { return {samples_.get(), sampleSize_}; }
  std::span<const float> right() const { return {samples_.get() + sampleSize_, sampleSize_}; }

 private:
  float* left_() { return samples_.get(); }
  float* right_() { return samples_.get() + sampleSize_; }

  std::size_t sampleSize_;
  std::unique_ptr<float[]> samples_;
};

}  // namespace whistan
