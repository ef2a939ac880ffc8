#include "transfer/content/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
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

// Creates a new file next to path (inside directoryFd), named after it;
// returns its descriptor and name.
Result<std::pair<int, std::string>> createTemporaryBeside(int directoryFd, const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  int error = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = directory + "." + base + ".tmp-" + randomSuffix();
    if (attempt > 0) name += "-" + std::to_string(attempt);
    const int fd = ::openat(directoryFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return std::pair<int, std::string>(fd, name);
    error = errno;
    if (error != EEXIST) break;
  }
  return systemFailure("cannot create a temporary file for", path, error);
}

std::mutex writeFaultMutex;
std::function<int(std::string_view)> writeFault;  // guarded by writeFaultMutex
std::atomic<bool> writeFaultPlanted{false};         // writeFault is set: lets writes skip the lock

void syncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // durability of the rename; nothing to undo if it fails
  ::close(fd);
}

bool existsAt(int directoryFd, const std::string& name, struct stat* status) {
  return ::fstatat(directoryFd, name.c_str(), status, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes everything inside the open directory fd (which it closes), never
// following a symbolic link.
void removeContentOf(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const std::string& name : names) removeTreeAt(::dirfd(dir), name);
  ::closedir(dir);
}

}  // namespace

Result<std::vector<uint8_t>> readWholeFile(const std::string& path, size_t maxBytes) {
  return readWholeFileAt(AT_FDCWD, path, path, maxBytes);
}

Result<std::vector<uint8_t>> readWholeFileAt(int directoryFd, const std::string& name, const std::string& path,
                                             size_t maxBytes) {
  // Non-blocking so that a pipe in place of a content file cannot hang the
  // open; only regular files are read.
  FileDescriptor fd(::openat(directoryFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return systemFailure("cannot open", path, errno);
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) return systemFailure("cannot inspect", path, errno);
  if (!S_ISREG(status.st_mode)) return Failure{path + " is not a regular file"};
  if (status.st_size < 0 || static_cast<uint64_t>(status.st_size) > maxBytes) {
    return Failure{path + " is larger than " + std::to_string(maxBytes) + " bytes"};
  }
  // Room for one byte more than fstat saw, so that the read that meets the
  // end needs no larger buffer.
  std::vector<uint8_t> bytes(static_cast<size_t>(status.st_size) + 1);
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

Status writeFileAtomicallyAt(int directoryFd, const std::string& path, std::span<const uint8_t> bytes, Flush flush) {
  if (path.empty() || path.back() == '/') return Failure{"not a file path: \"" + path + "\""};
  Result<std::pair<int, std::string>> temporary = createTemporaryBeside(directoryFd, path);
  if (!temporary) return temporary.status();
  FileDescriptor fd(temporary->first);
  const std::string& temporaryPath = temporary->second;

  Status status;
  if (const int planted = plantedWriteError(path); planted != 0) {
    status = systemFailure("cannot write", temporaryPath, planted);
  } else {
    if (const int error = writeAllTo(fd.get(), bytes); error != 0) status = systemFailure("cannot write", temporaryPath, error);
  }
  if (status && flush == Flush::Now && ::fsync(fd.get()) != 0) status = systemFailure("cannot flush", temporaryPath, errno);
  if (fd.close() != 0 && status) status = systemFailure("cannot close", temporaryPath, errno);
  if (status && ::renameat(directoryFd, temporaryPath.c_str(), directoryFd, path.c_str()) != 0) {
    status = systemFailure("cannot replace", path, errno);
  }
  if (!status) {
    ::unlinkat(directoryFd, temporaryPath.c_str(), 0);
    return status;
  }
  if (flush == Flush::Now) {
    if (directoryFd == AT_FDCWD) {
      syncDirectory(parentOf(path));
    } else {
      ::fsync(directoryFd);  // durability of the rename; nothing to undo if it fails
    }
  }
  return {};
}

Status writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes, Flush flush) {
  return writeFileAtomicallyAt(AT_FDCWD, path, bytes, flush);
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

Result<std::string> swapDirectoryAt(int directoryFd, const std::string& source, const std::string& target,
                                    Flush flush) {
  auto flushMove = [&] {
    if (flush == Flush::Later) return;
    if (directoryFd == AT_FDCWD) {
      syncDirectory(parentOf(target));
    } else {
      ::fsync(directoryFd);  // durability of the move; nothing to undo if it fails
    }
  };
  if (source.empty() || target.empty()) return Failure{"empty directory path"};
  struct stat sourceStatus;
  struct stat targetStatus;
  if (!existsAt(directoryFd, source, &sourceStatus)) return systemFailure("cannot move", source, errno);
  if (!existsAt(directoryFd, target, &targetStatus)) {
    if (errno != ENOENT) return systemFailure("cannot inspect", target, errno);
    if (::renameat(directoryFd, source.c_str(), directoryFd, target.c_str()) != 0) {
      return systemFailure("cannot move " + source + " to", target, errno);
    }
    flushMove();
    return std::string();
  }
  // Replacing the source by itself would end in removing it.
  if (sourceStatus.st_dev == targetStatus.st_dev && sourceStatus.st_ino == targetStatus.st_ino) {
    return Failure{"cannot move " + source + " to " + target + ": they are the same directory", EINVAL};
  }

  // Swap the two names in one step; the old content is then at source.
  std::string oldContent = source;
  if (::renameat2(directoryFd, source.c_str(), directoryFd, target.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
      return systemFailure("cannot move " + source + " to", target, errno);
    }
    // The file system cannot exchange names: move the old target aside
    // first, and back again if the new one cannot take its place.
    oldContent = target + ".old-" + randomSuffix();
    if (::renameat(directoryFd, target.c_str(), directoryFd, oldContent.c_str()) != 0) {
      return systemFailure("cannot move aside", target, errno);
    }
    if (::renameat(directoryFd, source.c_str(), directoryFd, target.c_str()) != 0) {
      const int error = errno;
      ::renameat(directoryFd, oldContent.c_str(), directoryFd, target.c_str());
      return systemFailure("cannot move " + source + " to", target, error);
    }
  }
  flushMove();
  return oldContent;
}

Status replaceDirectoryAt(int directoryFd, const std::string& source, const std::string& target) {
  Result<std::string> replaced = swapDirectoryAt(directoryFd, source, target);
  if (!replaced) return replaced.status();
  // The new content is in place; a leftover copy of the old one does not
  // undo that, so a failure to remove it is not reported.
  if (!replaced->empty()) removeTreeAt(directoryFd, replaced.value());
  return {};
}

Status replaceDirectory(const std::string& source, const std::string& target) {
  return replaceDirectoryAt(AT_FDCWD, source, target);
}

Status removeTreeAt(int directoryFd, const std::string& name) {
  if (name.empty()) return Failure{"empty path"};
  if (::unlinkat(directoryFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return systemFailure("cannot remove", name, errno);
  const int fd = ::openat(directoryFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return systemFailure("cannot open", name, errno);
  removeContentOf(fd);
  if (::unlinkat(directoryFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return systemFailure("cannot remove", name, errno);
  }
  return {};
}

int writeAllTo(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return 0;
}

void setWriteFaultForTesting(std::function<int(std::string_view name)> fault) {
  std::lock_guard lock(writeFaultMutex);
  writeFaultPlanted.store(static_cast<bool>(fault));
  writeFault = std::move(fault);
}

int plantedWriteError(std::string_view path) {
  if (!writeFaultPlanted.load(std::memory_order_relaxed)) return 0;
  std::lock_guard lock(writeFaultMutex);
  if (!writeFault) return 0;
  const size_t slash = path.find_last_of('/');
  return writeFault(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace carrow
