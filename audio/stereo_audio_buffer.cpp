/*
 * Holds one heap block of 2 x sampleSize floats, allocated without clearing and then filled by the
 * constructor, with silence or by a copy. Subscripts, bulk copies and the split into two channels
 * all work on that one interleaved layout, so a change to it must reach each of them.
 */
#include "audio/stereo_audio_buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace whistan {
namespace {

[[noreturn]] void preconditionFailed(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

constexpr std::size_t kBytesPerFrame = 2 * sizeof(float);

// Not zeroed: every constructor fills it.
std::unique_ptr<float[]> samplesFor(std::size_t frames) { return std::unique_ptr<float[]>(new float[2 * frames]); }

// Frame 3 has its left sample at 2 * 3 = 6 and its right one at 7.
std::size_t offset(StereoChannel channel, std::size_t index) {
  return 2 * index + (channel == StereoChannel::left ? 0 : 1);
}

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
  // 32768 bytes make 32768 / 8 = 4096 frames. With zero bytes the source is not touched and may be
  // null.
  if (numberOfBytes > 0) std::memcpy(samples_.get(), interleavedLR, numberOfBytes);
}

StereoAudioBuffer::StereoAudioBuffer(const StereoAudioBuffer& other)
    : StereoAudioBuffer(other.samples_.get(), other.sampleSize_ * kBytesPerFrame) {}

StereoAudioBuffer& StereoAudioBuffer::operator=(const StereoAudioBuffer& other) {
  // The copy is complete before the move assignment replaces the old samples, so a failed
  // allocation leaves this buffer as it was.
  if (this != &other) *this = StereoAudioBuffer(other);
  return *this;
}

float StereoAudioBuffer::operator()(StereoChannel channel, std::size_t index) const {
  // The index counts frames, not floats; a negative value converted to size_t becomes huge and is
  // caught here too.
  if (index >= sampleSize_) preconditionFailed("領域外へのアクセスです");
  return samples_[offset(channel, index)];
}

float& StereoAudioBuffer::operator()(StereoChannel channel, std::size_t index) {
  if (index >= sampleSize_) preconditionFailed("領域外へのアクセスです");
  return samples_[offset(channel, index)];
}

void StereoAudioBuffer::copyAsInterleavedFloatLR(float* destination) const {
  if (sampleSize_ > 0) std::memcpy(destination, samples_.get(), sampleSize_ * kBytesPerFrame);
}

// Both arrays hold sampleSize() floats and live only for the call, so function must not keep the
// pointers. If it throws, the copy back is skipped and the samples stay unchanged.
void StereoAudioBuffer::nonInterleavedLR(const std::function<void(float* left, float* right)>& function) {
  const std::size_t n = sampleSize_;
  auto left = std::make_unique<float[]>(n);
  auto right = std::make_unique<float[]>(n);
  float* samples = samples_.get();
  for (std::size_t i = 0; i < n; ++i) {
    left[i] = samples[2 * i];
    right[i] = samples[2 * i + 1];
  }
  function(left.get(), right.get());
  for (std::size_t i = 0; i < n; ++i) {
    samples[2 * i] = left[i];
    samples[2 * i + 1] = right[i];
  }
}

void StereoAudioBuffer::initializeWithZero() { std::fill(samples_.get(), samples_.get() + 2 * sampleSize_, 0.0f); }

}  // namespace whistan
