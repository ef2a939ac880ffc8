// Converts the recording's 16-bit PCM to floats and hands them to the host
// in blocks of about 46 ms, each with the time of its first sample.
//
// Samples are collected in a buffer of 8184 floats. After each body the
// block is delivered when more than 4092 floats wait, when the caller forces
// it, or when the body was shorter than 4092 bytes; otherwise they wait for
// the next body (so two 4096-byte bodies make one delivery of 4096 floats).
// A body that does not fit in what is left of the buffer fills it, the full
// buffer is delivered, and the rest goes on into the emptied buffer, so a
// body of any length is delivered in several blocks.
//
// The time stamp is the nanoseconds of audio delivered before the block:
// after each delivery it becomes trunc(stamp + floats * 1e9 / 44100 / 2),
// computed in double precision. It advances also when no one listens.
#pragma once

#include <cstddef>

namespace recording {

class SampleConverter {
 public:
  static constexpr std::size_t kCapacity = 8184;         // floats
  static constexpr std::size_t kDeliveryThreshold = 4092;  // floats; also the short-body limit in bytes
  static constexpr double kFramesPerSecond = 44100.0;

  class Sink {
   public:
    // samples: interleaved left/right floats, lent for the call; count is
    // even; timestamp: nanoseconds since the start of the recording.
    virtual void deliver(const float* samples, int count, long long timestamp) = 0;

   protected:
    ~Sink() = default;
  };

  explicit SampleConverter(Sink& sink) : sink_(sink) {}

  // Converts frames whole frames (4 bytes each: left, right, signed 16-bit
  // little-endian) of a body bodyLength bytes long, then delivers as above.
  void addBody(const unsigned char* pcm, std::size_t frames, std::size_t bodyLength, bool force);

  // Delivers whatever waits (the end of the recording).
  void flush();

  std::size_t waiting() const { return count_; }
  long long timeStamp() const { return timeStamp_; }

  // The float of one sample.
  static float toFloat(const unsigned char* littleEndian16) {
    const auto value = static_cast<short>(littleEndian16[0] | littleEndian16[1] << 8);
    return static_cast<float>(value) / 32767.0f;
  }

 private:
  void deliver();

  Sink& sink_;
  float samples_[kCapacity];
  std::size_t count_ = 0;
  long long timeStamp_ = 0;
};

}  // namespace recording
