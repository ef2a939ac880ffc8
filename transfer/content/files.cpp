#include "transfer/content/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace carrow {
namespace {

std::string describeErrno(int error) { return std::error_code(error, std::generic_category()).message(); }

Failure systemFailure(std::string what, const std::string& path, int error) {
  return Failure{what + " " + path + ": " + describeErrno(error), error};
}

// Closes the descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result of close.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string randomSuffix() {
  uint8_t bytes[6];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness still comes from O_EXCL; the name only needs to differ
    // from a leftover one, which the retry loop of the caller handles.
    static_assert(sizeof(pid_t) <= sizeof bytes);
    const pid_t pid = getpid();
    std::memcpy(bytes, &pid, sizeof pid);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string suffix;
  for (uint8_t byte : bytes) {
    suffix += kDigits[byte >> 4];
    suffix += kDigits[byte & 0x0F];
  }
  return suffix;
}

// Creates a new file next to path, named after it; returns its descriptor
// and name.
Result<std::pair<int, std::string>> createTemporaryBeside(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  int error = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = directory + "." + base + ".tmp-" + randomSuffix();
    if (attempt > 0) name += "-" + std::to_string(attempt);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return std::pair<int, std::string>(fd, name);
    error = errno;
    if (error != EEXIST) break;
  }
  return systemFailure("cannot create a temporary file for", path, error);
}

Status writeAll(int fd, std::span<const uint8_t> bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return systemFailure("cannot write", path, errno);
    }
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return {};
}

void syncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // durability of the rename; nothing to undo if it fails
  ::close(fd);
}

bool pathExists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

Result<std::vector<uint8_t>> readWholeFile(const std::string& path, size_t maxBytes) {
  // Non-blocking so that a pipe in place of a content file cannot hang the
  // open; only regular files are read.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return systemFailure("cannot open", path, errno);
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) return systemFailure("cannot inspect", path, errno);
  if (!S_ISREG(status.st_mode)) return Failure{path + " is not a regular file"};
  if (status.st_size < 0 || static_cast<uint64_t>(status.st_size) > maxBytes) {
    return Failure{path + " is larger than " + std::to_string(maxBytes) + " bytes"};
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(status.st_size));
  size_t filled = 0;
  for (;;) {
    // The file may have grown since fstat: keep reading up to one byte
    // beyond the limit to notice.
    if (filled == bytes.size()) {
      if (bytes.size() > maxBytes) return Failure{path + " is larger than " + std::to_string(maxBytes) + " bytes"};
      bytes.resize(std::min(maxBytes + 1, bytes.size() + 4096));
    }
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return systemFailure("cannot read", path, errno);
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

Status writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes, Flush flush) {
  if (path.empty() || path.back() == '/') return Failure{"not a file path: \"" + path + "\""};
  Result<std::pair<int, std::string>> temporary = createTemporaryBeside(path);
  if (!temporary) return temporary.status();
  FileDescriptor fd(temporary->first);
  const std::string& temporaryPath = temporary->second;

  Status status = writeAll(fd.get(), bytes, temporaryPath);
  if (status && flush == Flush::Now && ::fsync(fd.get()) != 0) status = systemFailure("cannot flush", temporaryPath, errno);
  if (fd.close() != 0 && status) status = systemFailure("cannot close", temporaryPath, errno);
  if (status && ::rename(temporaryPath.c_str(), path.c_str()) != 0) {
    status = systemFailure("cannot replace", path, errno);
  }
  if (!status) {
    ::unlink(temporaryPath.c_str());
    return status;
  }
  if (flush == Flush::Now) syncDirectory(parentOf(path));
  return {};
}

Status writeFileAtomically(const std::string& path, std::string_view text, Flush flush) {
  return writeFileAtomically(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), flush);
}

Status createDirectories(const std::string& path) {
  if (path.empty()) return Failure{"empty directory path"};
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return Failure{"cannot create directory " + path + ": " + error.message(), error.value()};
  if (!std::filesystem::is_directory(path, error)) return Failure{path + " is not a directory"};
  return {};
}

Status replaceDirectory(const std::string& source, const std::string& target) {
  if (source.empty() || target.empty()) return Failure{"empty directory path"};
  if (!pathExists(target)) {
    if (::rename(source.c_str(), target.c_str()) != 0) return systemFailure("cannot move " + source + " to", target, errno);
    syncDirectory(parentOf(target));
    return {};
  }

  // Swap the two names in one step; the old content is then at source.
  std::string oldContent = source;
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
      return systemFailure("cannot move " + source + " to", target, errno);
    }
    // The file system cannot exchange names: move the old target aside
    // first, and back again if the new one cannot take its place.
    oldContent = target + ".old-" + randomSuffix();
    if (::rename(target.c_str(), oldContent.c_str()) != 0) return systemFailure("cannot move aside", target, errno);
    if (::rename(source.c_str(), target.c_str()) != 0) {
      const int error = errno;
      ::rename(oldContent.c_str(), target.c_str());
      return systemFailure("cannot move " + source + " to", target, error);
    }
  }
  syncDirectory(parentOf(target));
  // The new content is in place; a leftover copy of the old one does not
  // undo that, so a failure to remove it is not reported.
  std::error_code ignored;
  std::filesystem::remove_all(oldContent, ignored);
  return {};
}

bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace carrow
