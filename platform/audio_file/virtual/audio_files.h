// Audio files kept in memory, for tests: what each writer wrote, whether it
// was closed, and failures to order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/audio_file/audio_file.h"

namespace plat::audio_file {

class VirtualAudioFiles final : public AudioFiles, public std::enable_shared_from_this<VirtualAudioFiles> {
 public:
  struct File {
    PcmFormat format;
    std::vector<unsigned char> data;
    std::size_t writeCalls = 0;  // successful writes of at least one byte
    bool closed = false;
  };

  std::unique_ptr<AudioFileWriter> createWave(const std::string& path, const PcmFormat& format,
                                              std::string* error) override;

  // The file last created at path, as it stands now.
  std::optional<File> file(const std::string& path) const;
  std::size_t filesCreated() const;

  // createWave at path fails from now on.
  void refuseCreating(const std::string& path);
  // Every write after the next count successful ones fails.
  void failWritesAfter(std::size_t count);

 private:
  friend class VirtualWriter;
  bool write(const std::string& path, std::uint64_t generation, const unsigned char* data, std::size_t length);
  void close(const std::string& path, std::uint64_t generation);

  mutable std::mutex mutex_;
  std::map<std::string, File> files_;
  std::map<std::string, std::uint64_t> generations_;
  std::set<std::string> refused_;
  std::optional<std::size_t> writesLeft_;
  std::uint64_t lastGeneration_ = 0;
  std::size_t created_ = 0;
};

}  // namespace plat::audio_file
