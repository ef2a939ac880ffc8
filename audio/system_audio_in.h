// One use of an input device: a capture stream of the audio-input platform
// layer in 32-bit float, stereo, interleaved, 4096-frame blocks, whose
// blocks go to the host's sampling callback, to a receiver (the Recorder),
// or to both.
//
// Sampling: each block is copied into a new block of interleaved floats
// that the library frees once the callback has returned; the callbacks run
// one at a time, in capture order, on the library's sampling queue, never
// on the capture thread. At most kMaxSamplingBlocks blocks (about 1.5 s)
// wait for a slow callback; a block beyond that is dropped and counted, so
// memory stays bounded and a stop waits for little. The callback is read
// and its block queued under one lock, and setSamplingCallback takes that
// lock: once it has returned, no block is queued for the old callback any
// more. Receiver: each block is lent to it on the capture thread, as the
// stream delivered it (the receiver copies what it keeps). A block with
// neither is dropped. Only a recording
// input whose host set a sampling callback during the recording has both.
//
// The sample time of a block is the device's frame position of its first
// frame: frames the device lost (an overrun, a suspend) make it jump, and
// are counted in lostFrames() with a line in the log. A stream that stops
// by itself (the end of a finite input, a device that fails or goes away)
// leaves the input ended (isRunning() false, ended() true, failure() the
// cause of a failure), and the receiver hears of it after its last block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/audio_in/audio_input.h"

namespace whistan {

using SamplingCallback = void (*)(const float* samples, int count, double sampleTime);

// Receives the blocks of an input, on its capture thread; returns at once.
class AudioReceivable {
 public:
  // frames x 2 floats (left, right, ...), lent for the call.
  virtual void input(const float* interleavedLR, std::size_t frames) = 0;
  // The input stopped by itself after its last block: failed with cause,
  // or at the end of a finite input.
  virtual void inputEnded(bool /*failed*/, const std::string& /*cause*/) {}
  // Told before the input starts: false for an input without a clock of its
  // own, which a receiver may hold instead of dropping blocks.
  virtual void inputPaced(bool /*paced*/) {}

 protected:
  ~AudioReceivable() = default;
};

class SystemAudioIn {
 public:
  static constexpr std::uint32_t numberOfSamples = 4096;
  static constexpr std::uint32_t bufferByteSize = numberOfSamples * 2 * sizeof(float);
  static constexpr std::size_t kMaxSamplingBlocks = 16;

  // deviceUid empty: the system's default input.
  SystemAudioIn(double sampleRate, std::string deviceUid);
  // Stops the input if it runs.
  ~SystemAudioIn();

  SystemAudioIn(const SystemAudioIn&) = delete;
  SystemAudioIn& operator=(const SystemAudioIn&) = delete;

  // Both may change while the input runs; the next block sees the change.
  void setSamplingCallback(SamplingCallback callback);
  void setAudioReceivable(std::shared_ptr<AudioReceivable> receivable);

  // Opens the device and starts capturing. Refused (false) while the input
  // runs; an input that ended by itself is released and opened again. On
  // any failure what was opened is released and the reason logged (and
  // given in error).
  bool startInput(std::string* error = nullptr);
  // Stops capturing and releases the device; after it returns no block of
  // this input reaches the receiver, and no new sampling callback is queued.
  // False when the input was not running.
  bool stopInput();
  // Started, and neither stopped nor ended by itself.
  bool isRunning() const;

  // Since the last start: the stream stopped by itself, and why when it
  // failed (empty otherwise).
  bool ended() const { return ended_.load(); }
  std::string failure() const;
  // Since the last start: frames the device lost, and frames the sampling
  // callback did not get because too many waited for it.
  std::uint64_t lostFrames() const { return lostFrames_.load(); }
  std::uint64_t samplingDroppedFrames() const { return samplingDropped_.load(); }

  const std::string& deviceUid() const { return deviceUid_; }

 private:
  void inputCallback(const float* samples, std::size_t frames, double sampleTime);
  void streamEnded(const plat::audio_in::StreamEnd& end);

  const double sampleRate_;
  const std::string deviceUid_;
  std::mutex samplingMutex_;  // guards samplingCallback_ and the queueing of its blocks
  SamplingCallback samplingCallback_ = nullptr;
  mutable std::mutex receivableMutex_;
  std::shared_ptr<AudioReceivable> receivable_;
  mutable std::mutex streamMutex_;
  std::unique_ptr<plat::audio_in::CaptureStream> stream_;
  // Capture-thread state, reset by each start.
  std::uint64_t nextSampleTime_ = 0;
  std::atomic<bool> ended_{false};
  std::atomic<std::uint64_t> lostFrames_{0};
  std::atomic<std::uint64_t> samplingDropped_{0};
  mutable std::mutex failureMutex_;
  std::string failure_;
};

// Waits until every sampling callback queued so far has returned. Does not
// wait when called from a sampling callback.
void waitForSamplingCallbacks();

}  // namespace whistan
