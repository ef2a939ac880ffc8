// One use of an input device: a capture stream of the audio-input platform
// layer in 32-bit float, stereo, interleaved, 4096-frame blocks, whose
// blocks go to the host's sampling callback, to a receiver (the Recorder),
// or to both.
//
// Sampling: each block is copied into a new block of interleaved floats
// that the library frees once the callback has returned; the callbacks run
// one at a time, in capture order, on the library's sampling queue, never
// on the capture thread. Receiver: each block travels as a
// StereoAudioBuffer, handed over on the capture thread. A block with
// neither is dropped. Only a recording input whose host set a sampling
// callback during the recording has both.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "audio/stereo_audio_buffer.h"
#include "platform/audio_in/audio_input.h"

namespace whistan {

using SamplingCallback = void (*)(const float* samples, int count, double sampleTime);

// Receives the blocks of an input, on its capture thread; returns at once.
class AudioReceivable {
 public:
  virtual void input(StereoAudioBuffer buffer) = 0;

 protected:
  ~AudioReceivable() = default;
};

class SystemAudioIn {
 public:
  static constexpr std::uint32_t numberOfSamples = 4096;
  static constexpr std::uint32_t bufferByteSize = numberOfSamples * 2 * sizeof(float);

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
  // runs; on any failure what was opened is released and the reason logged.
  bool startInput();
  // Stops capturing and releases the device; after it returns no block of
  // this input reaches the receiver, and no new sampling callback is queued.
  // False when the input was not running.
  bool stopInput();
  bool isRunning() const;

  const std::string& deviceUid() const { return deviceUid_; }

 private:
  void inputCallback(const float* samples, std::size_t frames, double sampleTime);

  const double sampleRate_;
  const std::string deviceUid_;
  std::atomic<SamplingCallback> samplingCallback_{nullptr};
  mutable std::mutex receivableMutex_;
  std::shared_ptr<AudioReceivable> receivable_;
  mutable std::mutex streamMutex_;
  std::unique_ptr<plat::audio_in::CaptureStream> stream_;
};

// Waits until every sampling callback queued so far has returned. Does not
// wait when called from a sampling callback.
void waitForSamplingCallbacks();

}  // namespace whistan
