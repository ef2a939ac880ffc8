// The virtual audio input: capture devices that a program makes up, each
// playing a signal or an audio file as its input at a chosen speed. libwhistan
// uses VirtualAudioInput::shared() when RAV_AUDIO_INPUT=virtual, and
// exports this class for host developers who work without an input device;
// tests install their own.
//
// Every stream opened on a device plays its source from the beginning, in
// blocks of the configured size, on a capture thread of its own. At speed
// 1 a block arrives when its last frame would have been captured in real
// time (4096 frames at 44100 Hz: every 93 ms, timed by the runtime's clock,
// so tests move it by hand); at speed 2 twice as often; at speed 0 as fast
// as the receiver takes them. A finite source ends with a shorter last
// block (when its length is not a whole number of blocks) and then the
// stream delivers nothing more: that is the end of the input.
//
// A file is read through the audio-file layer (libsndfile: any format it
// reads, converted to float); a mono file is played on both channels, a
// file of more channels gives its first two, and its frames are played as
// they are, without conversion of the sample rate.
//
// Example: a device playing one second of a 440 Hz tone in real time, in a
// C++ program started with RAV_AUDIO_INPUT=virtual (without it libwhistan
// captures from ALSA and finds no "Tone").
//   auto input = plat::audio_in::VirtualAudioInput::shared();
//   std::vector<float> tone(2 * 44100);
//   for (std::size_t i = 0; i < 44100; ++i)
//     tone[2 * i] = tone[2 * i + 1] = 0.5f * std::sin(2 * M_PI * 440 * i / 44100.0);
//   input->addSignal({.name = "Tone", .id = "tone"}, tone, 1.0);
//   WhistanStartWithDevice("Tone");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/audio_in/audio_input.h"

#if defined(__GNUC__)
#define WHISTAN_VIRTUAL_API __attribute__((visibility("default")))
#else
#define WHISTAN_VIRTUAL_API
#endif

namespace plat::audio_in {

struct VirtualDevice {
  std::string name = "Virtual Input";
  std::string id = "virtual";
  bool captures = true;  // false: listed by the system, but not as an input
};

// An endless or finite signal: fills up to frames frames (interleaved
// stereo) that follow firstFrame and answers how many it filled; fewer than
// asked ends the input.
using VirtualSignal = std::function<std::size_t(std::uint64_t firstFrame, float* samples, std::size_t frames)>;

class WHISTAN_VIRTUAL_API VirtualAudioInput final : public AudioInput,
                                                    public std::enable_shared_from_this<VirtualAudioInput> {
 public:
  // The input behind RAV_AUDIO_INPUT=virtual; lives for the process.
  static std::shared_ptr<VirtualAudioInput> shared();

  VirtualAudioInput();
  ~VirtualAudioInput() override;

  // Adds (or replaces, by id) a device. speed: 1 for real time, 0 for as fast
  // as possible. The first capturing device added is the default input until
  // setDefaultDevice says otherwise.
  void addSignal(const VirtualDevice& device, std::vector<float> interleavedStereo, double speed);
  void addGenerator(const VirtualDevice& device, VirtualSignal signal, double speed);
  // The file is opened by each stream; false, with error set, when it cannot
  // be read now.
  bool addFile(const VirtualDevice& device, const std::string& path, double speed, std::string* error);
  bool removeDevice(const std::string& id);
  void removeAllDevices();
  // The default input by id; empty: none.
  void setDefaultDevice(const std::string& id);

  // Failures to order (tests): opening or starting a stream of the device
  // fails from now on.
  void failOpening(const std::string& id);
  void failStarting(const std::string& id);
  // Streams of the device opened from now on fail after delivering frames
  // frames, as a device that is unplugged: their end handler hears
  // cause.
  void unplugAfter(const std::string& id, std::uint64_t frames, const std::string& cause = "the device was unplugged");
  // Streams opened and not yet destroyed, and of those the ones running.
  std::size_t openStreams() const;
  std::size_t runningStreams() const;
  // Streams that have played their source to the end, since this input was
  // made; and a wait (real time) until there are count of them.
  std::size_t endedInputs() const;
  bool waitForEndedInputs(std::size_t count, std::chrono::nanoseconds timeout);

  const char* name() const override { return "virtual"; }
  std::vector<InputDevice> inputDevices() override;
  std::string defaultInputName() override;
  std::unique_ptr<CaptureStream> open(const std::string& id, const StreamConfig& config, BlockHandler handler,
                                      EndHandler ended, std::string* error) override;

 private:
  struct Entry;
  void add(const VirtualDevice& device, std::shared_ptr<Entry> entry);
  void streamCounts(int open, int running, int ended);

  mutable std::mutex mutex_;
  std::vector<std::string> order_;
  std::map<std::string, std::shared_ptr<Entry>> devices_;
  std::string default_;
  bool defaultChosen_ = false;
  std::set<std::string> failOpening_;
  std::set<std::string> failStarting_;
  std::map<std::string, std::pair<std::uint64_t, std::string>> unplugAfter_;
  std::size_t openStreams_ = 0;
  std::size_t runningStreams_ = 0;
  std::size_t endedInputs_ = 0;
  std::condition_variable endedChanged_;
};

}  // namespace plat::audio_in
