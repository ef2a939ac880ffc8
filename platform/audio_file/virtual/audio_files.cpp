#include "platform/audio_file/virtual/audio_files.h"

namespace plat::audio_file {

// Writes into the shared record of its path, as long as no later file has
// replaced it there.
class VirtualWriter final : public AudioFileWriter {
 public:
  VirtualWriter(std::shared_ptr<VirtualAudioFiles> files, std::string path, std::uint64_t generation,
                std::size_t bytesPerFrame)
      : files_(std::move(files)), path_(std::move(path)), generation_(generation), bytesPerFrame_(bytesPerFrame) {}
  ~VirtualWriter() override { close(); }

  bool write(const unsigned char* data, std::size_t length) override {
    if (closed_ || length % bytesPerFrame_ != 0) return false;
    if (length == 0) return true;
    if (!files_->write(path_, generation_, data, length)) return false;
    written_ += length;
    return true;
  }

  bool close() override {
    if (closed_) return true;
    closed_ = true;
    files_->close(path_, generation_);
    return true;
  }

  std::size_t bytesWritten() const override { return written_; }

 private:
  std::shared_ptr<VirtualAudioFiles> files_;
  std::string path_;
  std::uint64_t generation_;
  std::size_t bytesPerFrame_;
  std::size_t written_ = 0;
  bool closed_ = false;
};

std::unique_ptr<AudioFileWriter> VirtualAudioFiles::createWave(const std::string& path, const PcmFormat& format,
                                                               std::string* error) {
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    if (refused_.count(path) || format.bytesPerFrame() == 0) {
      if (error) *error = "refused by the test";
      return nullptr;
    }
    generation = ++lastGeneration_;
    generations_[path] = generation;
    files_[path] = File{format, {}, 0, false};
    ++created_;
  }
  return std::make_unique<VirtualWriter>(shared_from_this(), path, generation, format.bytesPerFrame());
}

bool VirtualAudioFiles::write(const std::string& path, std::uint64_t generation, const unsigned char* data,
                              std::size_t length) {
  std::lock_guard lock(mutex_);
  if (writesLeft_) {
    if (*writesLeft_ == 0) return false;
    --*writesLeft_;
  }
  if (generations_[path] != generation) return true;  // a later file took this path; these bytes are not kept
  File& file = files_[path];
  file.data.insert(file.data.end(), data, data + length);
  ++file.writeCalls;
  return true;
}

void VirtualAudioFiles::close(const std::string& path, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generations_[path] == generation) files_[path].closed = true;
}

std::optional<VirtualAudioFiles::File> VirtualAudioFiles::file(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::size_t VirtualAudioFiles::filesCreated() const {
  std::lock_guard lock(mutex_);
  return created_;
}

void VirtualAudioFiles::refuseCreating(const std::string& path) {
  std::lock_guard lock(mutex_);
  refused_.insert(path);
}

void VirtualAudioFiles::failWritesAfter(std::size_t count) {
  std::lock_guard lock(mutex_);
  writesLeft_ = count;
}

}  // namespace plat::audio_file
