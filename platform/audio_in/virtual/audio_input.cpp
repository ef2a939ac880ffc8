/*
 * Keeps a registry of made-up capture devices and opens streams on them. Adding a device wraps its
 * samples, generator or file path in a function that fills a source, so opening treats all three
 * alike. open() looks the device up under the mutex, copies what it needs, then builds the source
 * and the stream with the mutex released. Streams report back through a callback that adjusts the
 * shared counters under the same mutex and wakes a waiting test.
 */
#include "platform/audio_in/virtual/audio_input.h"

#include "platform/audio_in/virtual/capture_stream.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/audio_file/audio_file.h"

namespace plat::audio_in {

// Held by shared pointer, so an entry that open() has picked up stays alive even if the device is
// replaced or removed before the source is built.
struct VirtualAudioInput::Entry {
  VirtualDevice device;
  double speed = 1.0;
  // A fresh signal for each stream; null with error set when there is none.
  // A fresh source for each stream; false with error set when there is none.
  std::function<bool(VirtualSource* source, std::string* error)> sourceForStream;
};

namespace {

// Plays a file through the audio-file layer as stereo frames.
class FileSignal {
 public:
  explicit FileSignal(std::unique_ptr<audio_file::FloatFileReader> reader) : reader_(std::move(reader)) {}

  // The frame position is ignored: the reader advances by itself, so blocks must be asked for in
  // order and a reader cannot serve two streams.
  std::size_t operator()(std::uint64_t, float* samples, std::size_t frames) {
    const std::size_t channels = static_cast<std::size_t>(reader_->channels());
    if (channels == kChannels) return reader_->read(samples, frames);
    scratch_.resize(frames * channels);
    const std::size_t got = reader_->read(scratch_.data(), frames);
    // Going through scratch_, frame 1 of a six-channel file comes from samples 6 and 7; a mono
    // frame 1 gives sample 1 to both sides.
    for (std::size_t i = 0; i < got; ++i) {
      samples[2 * i] = scratch_[i * channels];
      samples[2 * i + 1] = scratch_[i * channels + (channels > 1 ? 1 : 0)];
    }
    return got;
  }

 private:
  std::unique_ptr<audio_file::FloatFileReader> reader_;
  std::vector<float> scratch_;
};

}  // namespace

std::shared_ptr<VirtualAudioInput> VirtualAudioInput::shared() {
  // The pointer is never deleted, so the input is still there during static destruction at exit.
  static auto* input = new std::shared_ptr<VirtualAudioInput>(std::make_shared<VirtualAudioInput>());
  return *input;
}

VirtualAudioInput::VirtualAudioInput() = default;
VirtualAudioInput::~VirtualAudioInput() = default;

void VirtualAudioInput::add(const VirtualDevice& device, std::shared_ptr<Entry> entry) {
  std::lock_guard lock(mutex_);
  // A replaced device keeps its place in the list.
  if (!devices_.count(device.id)) order_.push_back(device.id);
  devices_[device.id] = std::move(entry);
  // After the automatic default is removed, the next capturing device added takes its place; those
  // already listed do not. Once setDefaultDevice has run, even with an empty id, this never
  // applies.
  if (!defaultChosen_ && default_.empty() && device.captures) default_ = device.id;
}

void VirtualAudioInput::addSignal(const VirtualDevice& device, std::vector<float> interleavedStereo, double speed) {
  // One constant buffer is shared by the entry and the sources made from it, so opening a stream
  // copies no samples.
  auto samples = std::make_shared<const std::vector<float>>(std::move(interleavedStereo));
  auto entry = std::make_shared<Entry>();
  entry->device = device;
  entry->speed = speed;
  entry->sourceForStream = [samples](VirtualSource* source, std::string*) {
    source->samples = samples;
    return true;
  };
  add(device, std::move(entry));
}

void VirtualAudioInput::addGenerator(const VirtualDevice& device, VirtualSignal signal, double speed) {
  auto entry = std::make_shared<Entry>();
  entry->device = device;
  entry->speed = speed;
  entry->sourceForStream = [signal = std::move(signal)](VirtualSource* source, std::string*) {
    // Each stream gets its own copy of the function. State it holds by value starts afresh, while
    // state it reaches through a pointer is shared between streams.
    source->signal = signal;
    return true;
  };
  add(device, std::move(entry));
}

bool VirtualAudioInput::addFile(const VirtualDevice& device, const std::string& path, double speed,
                                std::string* error) {
  // This reader is dropped at once and serves only as a check. Each stream opens the path again,
  // and if that fails, open() returns null.
  if (!audio_file::audioFiles().openForReading(path, error)) return false;
  auto entry = std::make_shared<Entry>();
  entry->device = device;
  entry->speed = speed;
  entry->sourceForStream = [path](VirtualSource* source, std::string* error) {
    std::unique_ptr<audio_file::FloatFileReader> reader = audio_file::audioFiles().openForReading(path, error);
    if (!reader) return false;
    // std::function needs a copyable target and FileSignal owns a unique_ptr, hence the shared
    // pointer.
    auto file = std::make_shared<FileSignal>(std::move(reader));
    source->signal = [file](std::uint64_t first, float* out, std::size_t frames) { return (*file)(first, out, frames); };
    return true;
  };
  add(device, std::move(entry));
  return true;
}

bool VirtualAudioInput::removeDevice(const std::string& id) {
  std::lock_guard lock(mutex_);
  // Ordered failures and unplugs are kept by id, so they still apply if a device with that id is
  // added again.
  if (!devices_.erase(id)) return false;
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
  if (default_ == id) default_.clear();
  return true;
}

void VirtualAudioInput::removeAllDevices() {
  std::lock_guard lock(mutex_);
  devices_.clear();
  order_.clear();
  default_.clear();
}

void VirtualAudioInput::setDefaultDevice(const std::string& id) {
  std::lock_guard lock(mutex_);
  // The id is not checked here but looked up at each use, so it may name a device added later.
  default_ = id;
  defaultChosen_ = true;
}

void VirtualAudioInput::failOpening(const std::string& id) {
  std::lock_guard lock(mutex_);
  failOpening_.insert(id);
}

void VirtualAudioInput::failStarting(const std::string& id) {
  std::lock_guard lock(mutex_);
  failStarting_.insert(id);
}

void VirtualAudioInput::unplugAfter(const std::string& id, std::uint64_t frames, const std::string& cause) {
  std::lock_guard lock(mutex_);
  unplugAfter_[id] = {frames, cause};
}

std::size_t VirtualAudioInput::openStreams() const {
  std::lock_guard lock(mutex_);
  return openStreams_;
}

std::size_t VirtualAudioInput::runningStreams() const {
  std::lock_guard lock(mutex_);
  return runningStreams_;
}

// The arguments are changes, not totals: -1 takes one off, since unsigned addition wraps around to
// the right result.
void VirtualAudioInput::streamCounts(int open, int running, int ended) {
  std::lock_guard lock(mutex_);
  openStreams_ += open;
  runningStreams_ += running;
  endedInputs_ += ended;
  if (ended) endedChanged_.notify_all();
}

std::size_t VirtualAudioInput::endedInputs() const {
  std::lock_guard lock(mutex_);
  return endedInputs_;
}

bool VirtualAudioInput::waitForEndedInputs(std::size_t count, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so a count already reached returns true at once; a
  // timeout returns false.
  return endedChanged_.wait_for(lock, timeout, [&] { return endedInputs_ >= count; });
}

std::vector<InputDevice> VirtualAudioInput::inputDevices() {
  std::lock_guard lock(mutex_);
  std::vector<InputDevice> list;
  for (const std::string& id : order_) {
    // at() finds every id because order_ and devices_ change together under the mutex.
    const VirtualDevice& device = devices_.at(id)->device;
    if (device.captures) list.push_back({device.name, device.id});
  }
  return list;
}

std::string VirtualAudioInput::defaultInputName() {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(default_);
  return it != devices_.end() && it->second->device.captures ? it->second->device.name : std::string();
}

std::unique_ptr<CaptureStream> VirtualAudioInput::open(const std::string& id, const StreamConfig& config,
                                                       BlockHandler handler, EndHandler ended,
                                                       std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  std::shared_ptr<Entry> entry;
  bool failStart = false;
  std::optional<std::pair<std::uint64_t, std::string>> unplug;
  {
    std::lock_guard lock(mutex_);
    // May refer to default_ itself, so it is used only while the mutex is held.
    const std::string& wanted = id.empty() ? default_ : id;
    auto it = devices_.find(wanted);
    if (it == devices_.end() || !it->second->device.captures) {
      *error = id.empty() ? "no default input" : "no virtual input \"" + id + "\"";
      return nullptr;
    }
    if (failOpening_.count(wanted)) {
      *error = "refused by the test";
      return nullptr;
    }
    entry = it->second;
    failStart = failStarting_.count(wanted) > 0;
    if (auto u = unplugAfter_.find(wanted); u != unplugAfter_.end()) unplug = u->second;
  }
  // The mutex must be free by now: streamCounts locks it again, and it is not recursive.
  VirtualSource source;
  if (!entry->sourceForStream(&source, error)) return nullptr;
  streamCounts(1, 0, 0);
  // Requires that a shared_ptr owns this input. The callback's copy keeps the input alive for as
  // long as the callback exists.
  std::shared_ptr<VirtualAudioInput> self = shared_from_this();
  if (unplug) {
    source.unplugAfter = unplug->first;
    source.unplugCause = "\"" + entry->device.name + "\": " + unplug->second;
  }
  return makeVirtualCapture(std::move(source), entry->speed, config, std::move(handler), std::move(ended), failStart,
                            [self](int open, int running, int ended) { self->streamCounts(open, running, ended); });
}

}  // namespace plat::audio_in
