// The audio-input platform layer: the machine's capture devices and a
// capture stream that delivers interleaved 32-bit float stereo blocks,
// behind one interface with a backend per system (ALSA PCM capture on
// Linux, and the virtual in-process input that tests and host developers
// use).
//
// A stream delivers every block on its own capture thread, one call at a
// time, in capture order: blocks of framesPerBlock frames while the device
// runs, and one shorter block when a finite input (the virtual input's
// signal or file) ends with a part of a block. After stop() returns the
// handler is not called again.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat::audio_in {

inline constexpr int kChannels = 2;

struct InputDevice {
  std::string name;  // what a host chooses the device by
  std::string id;    // what a stream is opened with
};

struct StreamConfig {
  int sampleRate = 44100;
  std::size_t framesPerBlock = 4096;
};

// One block: frames x 2 floats (left, right, left, right ...), lent for the
// call; sampleTime is the number of frames the stream captured before the
// block's first frame.
using BlockHandler = std::function<void(const float* samples, std::size_t frames, double sampleTime)>;

class CaptureStream {
 public:
  // Stops the stream if it runs and releases the device.
  virtual ~CaptureStream() = default;

  // Starts capturing. False, with error set, when the device does not start;
  // a stream runs at most once.
  virtual bool start(std::string* error) = 0;

  // Stops capturing and waits until the capture thread has ended. False when
  // the stream was not running.
  virtual bool stop() = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;

  // The backend's name as RAV_AUDIO_INPUT spells it.
  virtual const char* name() const = 0;

  // The devices that can capture, in the system's order.
  virtual std::vector<InputDevice> inputDevices() = 0;

  // The name of the system's default capture device; empty when there is
  // none.
  virtual std::string defaultInputName() = 0;

  // Opens the device with the given id for capture in 32-bit float stereo
  // at config's rate (an empty id: the default input). Null, with error set,
  // when it cannot be opened or configured. handler runs on the stream's
  // capture thread.
  virtual std::unique_ptr<CaptureStream> open(const std::string& id, const StreamConfig& config,
                                              BlockHandler handler, std::string* error) = 0;
};

// The process-wide backend: RAV_AUDIO_INPUT names it ("alsa", "virtual");
// unset or unknown, ALSA.
AudioInput& audioInput();

// Replaces the backend (tests). Pass nullptr to go back to the default.
void setAudioInputForTesting(std::shared_ptr<AudioInput> input);

}  // namespace plat::audio_in
