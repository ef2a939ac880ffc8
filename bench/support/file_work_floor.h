// The file-system work of a fetch done by plain calls and nothing else: the
// files of a fetched folder created (exclusively, without following links)
// in a new folder, written in 64 KiB writes, the folder exchanged with the
// earlier copy and the earlier copy removed — what a fetch into the same
// destination asks of the file system at the least. A fetch's time minus
// this is the library's cost beyond the disk.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace benchsupport {

class FileWorkFloor {
 public:
  // The names and sizes of the files in folder (a fetched content folder).
  bool learn(const std::filesystem::path& folder) {
    files_.clear();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      if (!entry.is_regular_file()) return false;
      files_.push_back({entry.path().filename().string(), static_cast<std::size_t>(entry.file_size())});
    }
    return !ec && !files_.empty();
  }

  std::size_t fileCount() const { return files_.size(); }

  // One round in destination (an existing, empty-at-first scratch folder):
  // milliseconds, or a negative value when a call failed.
  double run(const std::filesystem::path& destination) {
    const auto start = std::chrono::steady_clock::now();
    const int dir = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    bool ok = ::mkdirat(dir, "floor.new", 0777) == 0;
    const int folder = ok ? ::openat(dir, "floor.new", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    ok = folder >= 0;
    for (const File& f : files_) {
      if (!ok) break;
      const int fd = ::openat(folder, f.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) {
        ok = false;
        break;
      }
      for (std::size_t done = 0; ok && done < f.size;) {
        const std::size_t n = std::min(kWrite, f.size - done);
        ok = ::write(fd, buffer_.data(), n) == static_cast<ssize_t>(n);
        done += n;
      }
      ok &= ::close(fd) == 0;
    }
    if (ok && ::renameat2(dir, "floor.new", dir, "floor", RENAME_EXCHANGE) == 0) {
      // The earlier copy now has the new folder's name.
      const int earlier = ::openat(dir, "floor.new", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ok = earlier >= 0;
      for (const File& f : files_) ok = ok && ::unlinkat(earlier, f.name.c_str(), 0) == 0;
      if (earlier >= 0) ::close(earlier);
      ok = ok && ::unlinkat(dir, "floor.new", AT_REMOVEDIR) == 0;
    } else if (ok) {
      // The first round has no earlier copy: the new folder takes the name.
      ok = errno == ENOENT && ::renameat(dir, "floor.new", dir, "floor") == 0;
    }
    if (folder >= 0) ::close(folder);
    ::close(dir);
    if (!ok) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  static constexpr std::size_t kWrite = 64 * 1024;
  struct File {
    std::string name;
    std::size_t size;
  };
  std::vector<File> files_;
  std::vector<char> buffer_ = std::vector<char>(kWrite, 0x55);
};

}  // namespace benchsupport
