/*
 * Keeps audio files in maps behind one mutex, so that a test can read back what writers wrote and
 * order failures. create() gives each new file a generation number, and its writer hands path and
 * number to the store. write(), writeFloats() and close() look up where that generation's file is
 * now and touch it only while the path still belongs to it. So a renamed file goes on receiving
 * its writer's data, while a writer whose file was replaced or removed leaves the store's files
 * alone. Readers work on a copy of the samples.
 */
#include "platform/audio_file/virtual/audio_files.h"

#include <algorithm>
#include <cstring>

namespace plat::audio_file {

// The record a writer writes into: the file created at its path, as long as
// no later file has replaced it there.
class VirtualFileHandle {
 protected:
  VirtualFileHandle(std::shared_ptr<VirtualAudioFiles> files, std::string path, std::uint64_t generation)
      : files_(std::move(files)), path_(std::move(path)), generation_(generation) {}

  bool writeBytes(const unsigned char* data, std::size_t length) {
    return files_->write(path_, generation_, data, length);
  }
  bool writeFloats(const float* samples, std::size_t count) {
    return files_->writeFloats(path_, generation_, samples, count);
  }
  // Only the first call reaches the store and can report a failure; later ones return true. The
  // destructors can therefore call it after an explicit close().
  bool closeOnce() {
    if (closed_) return true;
    closed_ = true;
    return files_->close(path_, generation_);
  }
  bool closed() const { return closed_; }

 private:
  // Shared ownership keeps the store alive until its last writer is gone, since a writer's
  // destructor still calls into it.
  std::shared_ptr<VirtualAudioFiles> files_;
  std::string path_;
  std::uint64_t generation_;
  bool closed_ = false;
};

class VirtualWriter final : public AudioFileWriter, private VirtualFileHandle {
 public:
  VirtualWriter(std::shared_ptr<VirtualAudioFiles> files, std::string path, std::uint64_t generation,
                std::size_t bytesPerFrame)
      : VirtualFileHandle(std::move(files), std::move(path), generation), bytesPerFrame_(bytesPerFrame) {}
  ~VirtualWriter() override { closeOnce(); }

  bool write(const unsigned char* data, std::size_t length) override {
    // Whole frames only: with 4 bytes per frame, 8 bytes pass and 6 are refused. createWave()
    // turns away a frame size of 0, which would make this remainder undefined.
    if (closed() || length % bytesPerFrame_ != 0) return false;
    // An empty write stops here, so it neither counts in writeCalls nor uses up a write allowed by
    // failWritesAfter().
    if (length == 0) return true;
    if (!writeBytes(data, length)) return false;
    // Grows for each write the store accepts, even one whose bytes it dropped because the file was
    // replaced or removed.
    written_ += length;
    return true;
  }

  bool close() override { return closeOnce(); }
  std::size_t bytesWritten() const override { return written_; }

 private:
  std::size_t bytesPerFrame_;
  std::size_t written_ = 0;
};

class VirtualFloatWriter final : public FloatFileWriter, private VirtualFileHandle {
 public:
  VirtualFloatWriter(std::shared_ptr<VirtualAudioFiles> files, std::string path, std::uint64_t generation,
                     int channels)
      : VirtualFileHandle(std::move(files), std::move(path), generation), channels_(channels) {}
  ~VirtualFloatWriter() override { closeOnce(); }

  bool write(const float* samples, std::size_t frames) override {
    if (closed()) return false;
    if (frames == 0) return true;
    // The store counts single floats, not frames: 100 stereo frames go in as 200 samples.
    if (!writeFloats(samples, frames * channels_)) return false;
    frames_ += frames;
    return true;
  }

  bool close() override { return closeOnce(); }
  std::size_t framesWritten() const override { return frames_; }
  const Container& container() const override { return container_; }

 private:
  std::size_t channels_;
  std::size_t frames_ = 0;
  Container container_{"virtual", "32-bit float", true};
};

namespace {

class VirtualFloatReader final : public FloatFileReader {
 public:
  VirtualFloatReader(FloatFormat format, std::vector<float> samples)
      : format_(format), samples_(std::move(samples)) {}

  int sampleRate() const override { return format_.sampleRate; }
  int channels() const override { return format_.channels; }

  // Hands out whole frames, at most what is left. With 10 stereo samples and at_ at 6, 2 frames
  // are left: a request for 5 copies 4 floats and returns 2, and the next call returns 0.
  std::size_t read(float* samples, std::size_t frames) override {
    const std::size_t channels = static_cast<std::size_t>(format_.channels);
    const std::size_t left = (samples_.size() - at_) / channels;
    const std::size_t n = std::min(frames, left);
    std::memcpy(samples, samples_.data() + at_, n * channels * sizeof(float));
    at_ += n * channels;
    return n;
  }

 private:
  FloatFormat format_;
  std::vector<float> samples_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::uint64_t> VirtualAudioFiles::create(const std::string& path, File file, std::string* error) {
  std::lock_guard lock(mutex_);
  if (refused_.count(path)) {
    if (error) *error = "refused by the test";
    return std::nullopt;
  }
  // Numbers start at 1, so the 0 that generations_[path] yields for an unknown path matches no
  // writer. A file already at path is replaced, and its writer's number stops matching.
  const std::uint64_t generation = ++lastGeneration_;
  generations_[path] = generation;
  pathOf_[generation] = path;
  files_[path] = std::move(file);
  ++created_;
  return generation;
}

std::unique_ptr<AudioFileWriter> VirtualAudioFiles::createWave(const std::string& path, const PcmFormat& format,
                                                               std::string* error) {
  if (format.bytesPerFrame() == 0) {
    if (error) *error = "refused by the test";
    return nullptr;
  }
  // The empty float format marks a PCM file, which openForReading() turns away.
  const auto generation = create(path, File{format, {}, 0, false, std::nullopt, {}}, error);
  if (!generation) return nullptr;
  // shared_from_this() throws unless a shared_ptr already owns the store.
  return std::make_unique<VirtualWriter>(shared_from_this(), path, *generation, format.bytesPerFrame());
}

std::unique_ptr<FloatFileWriter> VirtualAudioFiles::createFloat(const std::string& path, const FloatFormat& format,
                                                                std::string* error) {
  if (format.channels < 1 || format.sampleRate < 1) {
    if (error) *error = "no channels or no sample rate";
    return nullptr;
  }
  const auto generation = create(path, File{PcmFormat{}, {}, 0, false, format, {}}, error);
  if (!generation) return nullptr;
  return std::make_unique<VirtualFloatWriter>(shared_from_this(), path, *generation, format.channels);
}

std::unique_ptr<FloatFileReader> VirtualAudioFiles::openForReading(const std::string& path, std::string* error) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(path);
  if (it == files_.end() || !it->second.floatFormat) {
    if (error) *error = "no float file at this path";
    return nullptr;
  }
  // The samples are copied under the lock, so the reader keeps the file as it stood at opening;
  // later writes, renames or removals do not show in it.
  return std::make_unique<VirtualFloatReader>(*it->second.floatFormat, it->second.samples);
}

bool VirtualAudioFiles::remove(const std::string& path, std::string* error) {
  std::lock_guard lock(mutex_);
  if (!files_.erase(path)) {
    if (error) *error = "no such file";
    return false;
  }
  // A writer still open on this file then finds no matching generation. If the entry stayed, its
  // next write would bring the file back through files_[path].
  generations_.erase(path);
  removed_.push_back(path);
  return true;
}

bool VirtualAudioFiles::rename(const std::string& from, const std::string& to, std::string* error) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(from);
  if (it == files_.end()) {
    if (error) *error = "no such file";
    return false;
  }
  const std::uint64_t generation = generations_[from];
  // Adding an entry to a std::map leaves iterators valid, so the old entry can still be erased
  // through it.
  files_[to] = std::move(it->second);
  files_.erase(it);
  generations_.erase(from);
  // If a file stood at the new path, its writer now finds another generation there and its data is
  // dropped.
  generations_[to] = generation;
  // The open writer still holds the old path; this entry leads its next write to the new one.
  pathOf_[generation] = to;
  return true;
}

// The caller holds mutex_. An unset count means no limit. After failWritesAfter(2), two calls
// bring the count to 0, where it stays, so the third and later ones fail.
bool VirtualAudioFiles::takeWrite() {
  if (!writesLeft_) return true;
  if (*writesLeft_ == 0) return false;
  --*writesLeft_;
  return true;
}

bool VirtualAudioFiles::write(const std::string& created, std::uint64_t generation, const unsigned char* data,
                              std::size_t length) {
  std::lock_guard lock(mutex_);
  const std::string& path = pathOf_.count(generation) ? pathOf_[generation] : created;
  // Comes before the generation check, so a write whose bytes would be dropped also uses up the
  // count and can fail.
  if (!takeWrite()) return false;
  if (generations_[path] != generation) return true;  // a later file took this path; these bytes are not kept
  File& file = files_[path];
  file.data.insert(file.data.end(), data, data + length);
  ++file.writeCalls;
  return true;
}

bool VirtualAudioFiles::writeFloats(const std::string& created, std::uint64_t generation, const float* samples,
                                    std::size_t count) {
  std::lock_guard lock(mutex_);
  const std::string& path = pathOf_.count(generation) ? pathOf_[generation] : created;
  if (!takeWrite()) return false;
  if (generations_[path] != generation) return true;
  File& file = files_[path];
  file.samples.insert(file.samples.end(), samples, samples + count);
  ++file.writeCalls;
  return true;
}

bool VirtualAudioFiles::close(const std::string& created, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  const std::string& path = pathOf_.count(generation) ? pathOf_[generation] : created;
  // The mark is set even when failClosing() makes the result false.
  if (generations_[path] == generation) files_[path].closed = true;
  return !failClosing_;
}

std::optional<VirtualAudioFiles::File> VirtualAudioFiles::file(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

// Counts creations, not files present: two at one path give 2, a refused one adds nothing and
// remove() takes nothing off.
std::size_t VirtualAudioFiles::filesCreated() const {
  std::lock_guard lock(mutex_);
  return created_;
}

// Tested in create(), so float files are refused too. A file already at the path stays, and
// rename() to it is not stopped.
void VirtualAudioFiles::refuseCreating(const std::string& path) {
  std::lock_guard lock(mutex_);
  refused_.insert(path);
}

// One count shared by all writers of both kinds; each call sets it afresh, and 0 makes the next
// write fail.
void VirtualAudioFiles::failWritesAfter(std::size_t count) {
  std::lock_guard lock(mutex_);
  writesLeft_ = count;
}

void VirtualAudioFiles::failClosing() {
  std::lock_guard lock(mutex_);
  failClosing_ = true;
}

std::vector<std::string> VirtualAudioFiles::removed() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

}  // namespace plat::audio_file
