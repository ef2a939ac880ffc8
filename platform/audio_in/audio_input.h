// The audio-input platform layer: the machine's capture devices and a
// capture stream that delivers interleaved 32-bit float stereo blocks,
// behind one interface with a backend per system (ALSA PCM capture on
// Linux, and the virtual in-process input that tests and host developers
// use).
//
// A stream delivers every block on its own capture thread, one call at a
// time, in capture order: blocks of framesPerBlock frames while the device
// runs, one shorter block when a finite input (the virtual input's signal
// or file) ends with a part of a block, and one shorter block before a gap
// (frames the device lost), so that no block straddles a gap. A stream
// that stops by itself (the end of a finite input, a device that fails or
// goes away) says so once through its end handler, after its last block,
// on the capture thread. After stop() returns neither handler is called
// again.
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
// call; sampleTime is the device's frame position of the block's first
// frame, counted from 0 at the start: frames the device lost (an overrun,
// a suspend) advance it, so a gap between two blocks shows as a jump.
using BlockHandler = std::function<void(const float* samples, std::size_t frames, double sampleTime)>;

// How a stream stopped by itself: a finite input came to its end (failed
// false), or the device failed or went away (failed true; cause names the
// device and what happened).
struct StreamEnd {
  bool failed = false;
  std::string cause;
};
using EndHandler = std::function<void(const StreamEnd& end)>;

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

  // False for a stream without a clock of its own, which captures as fast
  // as its receiver takes the blocks (the virtual input at speed 0): a
  // receiver may make it wait instead of dropping blocks. A device with a
  // clock loses what its capture thread does not read in time.
  virtual bool paced() const { return true; }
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

  // The id to open for a name that is not in the list but names a device
  // of the system all the same (an ALSA PCM name such as "plughw:1,0");
  // empty when it names none.
  virtual std::string idForName(const std::string& /*name*/) { return {}; }

  // Opens the device with the given id for capture in 32-bit float stereo
  // at config's rate (an empty id: the default input). Null, with error set,
  // when it cannot be opened or configured. Both handlers run on the
  // stream's capture thread; ended may be empty.
  virtual std::unique_ptr<CaptureStream> open(const std::string& id, const StreamConfig& config,
                                              BlockHandler handler, EndHandler ended, std::string* error) = 0;
};

// The process-wide backend: RAV_AUDIO_INPUT names it ("alsa", "virtual");
// unset or unknown, ALSA.
AudioInput& audioInput();

// Replaces the backend (tests). Pass nullptr to go back to the default.
void setAudioInputForTesting(std::shared_ptr<AudioInput> input);

}  // namespace plat::audio_in
