// A two-channel float buffer: sampleSize frames of a left and a right
// sample. (A captured block no longer travels in one: the input lends its
// blocks to the receiver, and the recorder copies each into a buffer of its
// own pool.)
//
// The frames are kept interleaved as they are captured and as files take
// them; the channels are reached by subscript, and nonInterleavedLR lends
// them apart.
//
// Misuse that only a programming error can produce (a byte count that is
// not a whole number of float stereo frames, an index outside the buffer)
// stops the program with a message.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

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

  // sampleSize() x 2 floats: left, right, left, right ...
  const float* interleavedLR() const { return samples_.get(); }

 private:
  std::size_t sampleSize_;
  std::unique_ptr<float[]> samples_;
};

}  // namespace whistan
