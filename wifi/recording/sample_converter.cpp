/*
 * Turns PCM bodies into floats in one fixed buffer, and moves the time stamp on by what each
 * delivery to the sink held.
 */
#include "wifi/recording/sample_converter.h"

#include <algorithm>

namespace recording {

void SampleConverter::addBody(const unsigned char* pcm, std::size_t frames, std::size_t bodyLength, bool force) {
  std::size_t samplesLeft = frames * 2;
  while (samplesLeft > 0) {
    // count_ is below kCapacity here because a full buffer is emptied at once, so n is at least 1.
    const std::size_t n = std::min(samplesLeft, kCapacity - count_);
    float* out = samples_ + count_;
    for (std::size_t i = 0; i < n; ++i) out[i] = toFloat(pcm + 2 * i);
    pcm += 2 * n;
    count_ += n;
    samplesLeft -= n;
    if (count_ == kCapacity) deliver();
  }
  if (count_ > kDeliveryThreshold || force || bodyLength < kDeliveryThreshold) deliver();
}

void SampleConverter::flush() { deliver(); }

void SampleConverter::deliver() {
  if (count_ == 0) return;
  sink_.deliver(samples_, static_cast<int>(count_), timeStamp_);
  // For 4096 floats the stamp moves from 0 to 46439909; the factor 0.5 is there because two floats
  // make one frame.
  timeStamp_ = static_cast<long long>(static_cast<double>(timeStamp_) +
                                      static_cast<double>(count_) * 1000000000.0 / kFramesPerSecond * 0.5);
  count_ = 0;
}

}  // namespace recording
