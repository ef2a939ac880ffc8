#include "audio/stereo_audio_buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace whistan {
namespace {

[[noreturn]] void preconditionFailed(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

constexpr std::size_t kBytesPerFrame = 2 * sizeof(float);

// Not zeroed: every constructor fills it.
std::unique_ptr<float[]> samplesFor(std::size_t frames) { return std::unique_ptr<float[]>(new float[2 * frames]); }

}  // namespace

StereoAudioBuffer::StereoAudioBuffer(std::size_t sampleSize)
    : sampleSize_(sampleSize), samples_(samplesFor(sampleSize)) {
  initializeWithZero();
}

StereoAudioBuffer::StereoAudioBuffer(const float* interleavedLR, std::size_t numberOfBytes) {
  if (numberOfBytes % kBytesPerFrame != 0)
    preconditionFailed(" `Float, Stereo` を期待しているので、バイト数は 4 * 2 = 8 の倍数になるはずです");
  sampleSize_ = numberOfBytes / kBytesPerFrame;
  samples_ = samplesFor(sampleSize_);
  float* __restrict left = left_();
  float* __restrict right = right_();
  for (std::size_t i = 0; i < sampleSize_; ++i) {
    left[i] = interleavedLR[2 * i];
    right[i] = interleavedLR[2 * i + 1];
  }
}

StereoAudioBuffer::StereoAudioBuffer(const StereoAudioBuffer& other)
    : sampleSize_(other.sampleSize_), samples_(samplesFor(other.sampleSize_)) {
  std::copy(other.samples_.get(), other.samples_.get() + 2 * sampleSize_, samples_.get());
}

StereoAudioBuffer& StereoAudioBuffer::operator=(const StereoAudioBuffer& other) {
  if (this != &other) *this = StereoAudioBuffer(other);
  return *this;
}

float StereoAudioBuffer::operator()(StereoChannel channel, std::size_t index) const {
  if (index >= sampleSize_) preconditionFailed("領域外へのアクセスです");
  return samples_[(channel == StereoChannel::left ? 0 : sampleSize_) + index];
}

float& StereoAudioBuffer::operator()(StereoChannel channel, std::size_t index) {
  if (index >= sampleSize_) preconditionFailed("領域外へのアクセスです");
  return samples_[(channel == StereoChannel::left ? 0 : sampleSize_) + index];
}

void StereoAudioBuffer::copyAsInterleavedFloatLR(float* __restrict destination) const {
  const float* __restrict left = samples_.get();
  const float* __restrict right = samples_.get() + sampleSize_;
  for (std::size_t i = 0; i < sampleSize_; ++i) {
    destination[2 * i] = left[i];
    destination[2 * i + 1] = right[i];
  }
}

void StereoAudioBuffer::nonInterleavedLR(const std::function<void(float* left, float* right)>& function) {
  const std::size_t n = sampleSize_;
  auto left = std::make_unique<float[]>(n);
  auto right = std::make_unique<float[]>(n);
  std::copy(left_(), left_() + n, left.get());
  std::copy(right_(), right_() + n, right.get());
  function(left.get(), right.get());
  std::copy(left.get(), left.get() + n, left_());
  std::copy(right.get(), right.get() + n, right_());
}

void StereoAudioBuffer::initializeWithZero() { std::fill(samples_.get(), samples_.get() + 2 * sampleSize_, 0.0f); }

}  // namespace whistan
