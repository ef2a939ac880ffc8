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
    // Float files (createFloat): the format and the samples written.
    std::optional<FloatFormat> floatFormat;
    std::vector<float> samples;
  };

  std::unique_ptr<AudioFileWriter> createWave(const std::string& path, const PcmFormat& format,
                                              std::string* error) override;

  // Float files take any extension; their container is "virtual".
  std::unique_ptr<FloatFileWriter> createFloat(const std::string& path, const FloatFormat& format,
                                               std::string* error) override;
  // Reads a float file written here (closed or not).
  std::unique_ptr<FloatFileReader> openForReading(const std::string& path, std::string* error) override;
  bool remove(const std::string& path, std::string* error) override;
  bool rename(const std::string& from, const std::string& to, std::string* error) override;

  // The file last created at path, as it stands now.
  std::optional<File> file(const std::string& path) const;
  std::size_t filesCreated() const;

  // createWave at path fails from now on.
  void refuseCreating(const std::string& path);
  // Every write after the next count successful ones fails.
  void failWritesAfter(std::size_t count);
  // Closing every file fails from now on.
  void failClosing();
  // Paths removed through remove().
  std::vector<std::string> removed() const;

 private:
  friend class VirtualFileHandle;
  std::optional<std::uint64_t> create(const std::string& path, File file, std::string* error);
  bool write(const std::string& path, std::uint64_t generation, const unsigned char* data, std::size_t length);
  bool writeFloats(const std::string& path, std::uint64_t generation, const float* samples, std::size_t count);
  bool takeWrite();
  bool close(const std::string& path, std::uint64_t generation);

  mutable std::mutex mutex_;
  std::map<std::string, File> files_;
  std::map<std::string, std::uint64_t> generations_;
  std::map<std::uint64_t, std::string> pathOf_;  // where each writer's file is now
  std::set<std::string> refused_;
  std::optional<std::size_t> writesLeft_;
  bool failClosing_ = false;
  std::vector<std::string> removed_;
  std::uint64_t lastGeneration_ = 0;
  std::size_t created_ = 0;
};

}  // namespace plat::audio_file
