#include "audio/stereo_audio_buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace whistan {
namespace {

[[noreturn]] void preconditionFailed(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

constexpr std::size_t kBytesPerFrame = 2 * sizeof(float);

}  // namespace

StereoAudioBuffer::StereoAudioBuffer(std::size_t sampleSize) : left_(sampleSize, 0.0f), right_(sampleSize, 0.0f) {}

StereoAudioBuffer::StereoAudioBuffer(const float* interleavedLR, std::size_t numberOfBytes) {
  if (numberOfBytes % kBytesPerFrame != 0)
    preconditionFailed(" `Float, Stereo` を期待しているので、バイト数は 4 * 2 = 8 の倍数になるはずです");
  const std::size_t frames = numberOfBytes / kBytesPerFrame;
  left_.resize(frames);
  right_.resize(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    left_[i] = interleavedLR[2 * i];
    right_[i] = interleavedLR[2 * i + 1];
  }
}

float StereoAudioBuffer::operator()(StereoChannel channel, std::size_t index) const {
  if (index >= sampleSize()) preconditionFailed("領域外へのアクセスです");
  return channel == StereoChannel::left ? left_[index] : right_[index];
}

float& StereoAudioBuffer::operator()(StereoChannel channel, std::size_t index) {
  if (index >= sampleSize()) preconditionFailed("領域外へのアクセスです");
  return channel == StereoChannel::left ? left_[index] : right_[index];
}

void StereoAudioBuffer::copyAsInterleavedFloatLR(float* destination) const {
  for (std::size_t i = 0, n = sampleSize(); i < n; ++i) {
    destination[2 * i] = left_[i];
    destination[2 * i + 1] = right_[i];
  }
}

void StereoAudioBuffer::nonInterleavedLR(const std::function<void(float* left, float* right)>& function) {
  const std::size_t n = sampleSize();
  auto left = std::make_unique<float[]>(n);
  auto right = std::make_unique<float[]>(n);
  std::copy(left_.begin(), left_.end(), left.get());
  std::copy(right_.begin(), right_.end(), right.get());
  function(left.get(), right.get());
  std::copy(left.get(), left.get() + n, left_.begin());
  std::copy(right.get(), right.get() + n, right_.begin());
}

void StereoAudioBuffer::initializeWithZero() {
  std::fill(left_.begin(), left_.end(), 0.0f);
  std::fill(right_.begin(), right_.end(), 0.0f);
}

}  // namespace whistan
