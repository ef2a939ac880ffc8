/*
 * Reads, writes, renames and removes files and directory trees, mostly relative to an open
 * directory descriptor, with AT_FDCWD standing for the working directory. New content is built
 * beside or apart from the old and takes its name by rename, so the final name does not show a
 * half-written file. Swapping directories returns where the old content went; the caller passes
 * that name on to undo the swap or removes it. If a crash interrupts the two-step form of a swap,
 * a later settling pass finds the set-aside copy by its name pattern. Renames and atomic writes
 * first consult a process-wide fault hook, guarded by a mutex, through which tests make them fail.
 */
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

// Keeps the errno value next to the text, so that callers can still tell error kinds apart after
// the message is built.
Failure systemFailure(std::string what, const std::string& path, int error) {
  return Failure{what + " " + path + ": " + describeErrno(error), error};
}

// Closes the descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  // The object owns the descriptor; a negative one, from a failed open, is left alone. Copying is
  // deleted because two owners would close the same number twice.
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result of close.
  int close() {
    const int result = ::close(fd_);
    // Forgotten even when close reports an error: Linux has released the number by then, and
    // another thread may already have it, so the destructor must not close it again.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// The folder whose entry a rename changes: "a/b.xml" gives "a", "/b.xml" gives "/", and a bare
// "b.xml" gives ".".
std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Twelve lower-case hexadecimal digits from six bytes, high half first: the byte 0x3F becomes
// "3f". settleSetAsideAt recognises names by exactly this length and alphabet, so a change here
// must be matched in kSuffixDigits and isLowerHex.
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
    // For "a/b.xml" this gives "a/.b.xml.tmp-" and twelve digits. Staying in the target's own
    // folder keeps the later rename within one folder, where it can replace the target in one
    // step.
    std::string name = directory + "." + base + ".tmp-" + randomSuffix();
    if (attempt > 0) name += "-" + std::to_string(attempt);
    const int fd = ::openat(directoryFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return std::pair<int, std::string>(fd, name);
    error = errno;
    // Only a name already taken is worth another attempt; any other error would meet the next name
    // as well.
    if (error != EEXIST) break;
  }
  return systemFailure("cannot create a temporary file for", path, error);
}

std::mutex fileFaultMutex;
std::function<int(FileOperation, std::string_view)> fileFault;  // guarded by fileFaultMutex
std::atomic<bool> fileFaultPlanted{false};  // fileFault is set: lets every operation skip the lock

bool isLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

constexpr std::string_view kSetAsideInfix = ".old-";
// Two digits for each of the six bytes of randomSuffix.
constexpr size_t kSuffixDigits = 12;

void syncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // durability of the rename; nothing to undo if it fails
  ::close(fd);
}

// Looks at the entry itself, so a symbolic link counts as existing even when its target is gone.
// False covers every failure: callers that need to know the name is free must check errno for
// ENOENT before another call changes it.
bool existsAt(int directoryFd, const std::string& name, struct stat* status) {
  return ::fstatat(directoryFd, name.c_str(), status, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

Result<std::vector<uint8_t>> readWholeFile(const std::string& path, size_t maxBytes) {
  return readWholeFileAt(AT_FDCWD, path, path, maxBytes);
}

// The name is what gets opened, while path serves only in messages. The limit is checked twice,
// against the size from fstat and again while reading, because the file can change in between.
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
      // With a limit of 10 and a 10-byte file the buffer holds 11: the first read fills 10, the
      // next finds the end, and the file is accepted. If an eleventh byte has arrived, the buffer
      // is full at 11, which is over 10, and the read fails. Under the limit, the buffer grows by
      // up to 4096 bytes, never past the limit plus one.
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

// The order matters: write, flush, close, rename, then flush the folder. Flushing the data before
// the rename keeps a crash from leaving the final name on content that never reached the disk. The
// first failure is the one kept, the later steps are skipped except for the close, and the
// temporary file is removed, leaving an existing file at path as it was.
Status writeFileAtomicallyAt(int directoryFd, const std::string& path, std::span<const uint8_t> bytes, Flush flush) {
  if (path.empty() || path.back() == '/') return Failure{"not a file path: \"" + path + "\""};
  Result<std::pair<int, std::string>> temporary = createTemporaryBeside(directoryFd, path);
  if (!temporary) return temporary.status();
  FileDescriptor fd(temporary->first);
  const std::string& temporaryPath = temporary->second;

  Status status;
  // The hook is asked with the final path, since the temporary name is random and a test could not
  // match it.
  if (const int planted = plantedWriteError(path); planted != 0) {
    status = systemFailure("cannot write", temporaryPath, planted);
  } else {
    if (const int error = writeAllTo(fd.get(), bytes); error != 0) status = systemFailure("cannot write", temporaryPath, error);
  }
  if (status && flush == Flush::Now && ::fsync(fd.get()) != 0) status = systemFailure("cannot flush", temporaryPath, errno);
  // The close comes first in the condition so that it runs even after an earlier failure; its own
  // error counts only when nothing failed before.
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
  // Checked separately so that success means a directory, or a link to one, is at path.
  if (!std::filesystem::is_directory(path, error)) return Failure{path + " is not a directory"};
  return {};
}

// The result tells where the earlier content of target is now: empty when there was none, source
// when the names were exchanged, or a new ".old-" name when it was set aside. undoSwapAt needs
// this value unchanged to choose the way back. On failure, target keeps its earlier content unless
// the message names where that stays.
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
    if (const int error = renameAt(directoryFd, source, target, RenameMode::Replace); error != 0) {
      return systemFailure("cannot move " + source + " to", target, error);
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
  if (const int error = renameAt(directoryFd, source, target, RenameMode::Exchange); error != 0) {
    // These three errors mean that exchanging is not supported here; any other is a real failure,
    // and both names are still as they were.
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) {
      return systemFailure("cannot move " + source + " to", target, error);
    }
    // The file system cannot exchange names: move the old target aside
    // first, and back again if the new one cannot take its place. A crash
    // between the two leaves the old one set aside (settleSetAsideAt).
    oldContent = target + std::string(kSetAsideInfix) + randomSuffix();
    if (const int aside = renameAt(directoryFd, target, oldContent, RenameMode::NoReplace); aside != 0) {
      return systemFailure("cannot move aside", target, aside);
    }
    if (const int in = renameAt(directoryFd, source, target, RenameMode::NoReplace); in != 0) {
      // When the way back works too, the failure reported below is still that of moving source in,
      // since that is what stopped the swap.
      if (renameAt(directoryFd, oldContent, target, RenameMode::NoReplace) != 0) {
        return systemFailure("cannot move " + source + " to",
                             target + " (its earlier content stays as " + oldContent + ")", in);
      }
      return systemFailure("cannot move " + source + " to", target, in);
    }
  }
  flushMove();
  return oldContent;
}

// Reverses swapDirectoryAt, where replaced is the name it returned. An exchange is undone by a
// second exchange.
Status undoSwapAt(int directoryFd, const std::string& source, const std::string& target,
                  const std::string& replaced) {
  if (replaced == source) {
    if (const int error = renameAt(directoryFd, source, target, RenameMode::Exchange); error != 0) {
      return systemFailure("cannot exchange " + source + " and", target, error);
    }
    return {};
  }
  // The new content must leave target first: the move below refuses to replace, so it would fail
  // with EEXIST while target is still taken.
  if (const int error = renameAt(directoryFd, target, source, RenameMode::NoReplace); error != 0) {
    return systemFailure("cannot move " + target + " back to", source, error);
  }
  if (replaced.empty()) return {};
  if (const int error = renameAt(directoryFd, replaced, target, RenameMode::NoReplace); error != 0) {
    return systemFailure("cannot move " + replaced + " back to", target, error);
  }
  return {};
}

// Cleans up after a swap that was cut off between its two moves. The target has to be a bare name
// directly inside directoryFd, because it is compared with directory entries. Returns a line
// saying what was done, empty when nothing was set aside; failed removals are only mentioned in
// that line.
Result<std::string> settleSetAsideAt(int directoryFd, const std::string& target) {
  // Opening "." gives a descriptor with its own reading position, so listing does not move that of
  // directoryFd. fdopendir takes it over, and closedir then closes it.
  const int fd = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return systemFailure("cannot open the folder of", target, errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    return systemFailure("cannot list the folder of", target, error);
  }
  const std::string prefix = target + std::string(kSetAsideInfix);
  std::vector<std::pair<struct timespec, std::string>> found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // For the target "P1" only names of 2 + 5 + 12 = 19 characters pass, such as
    // "P1.old-0123456789ab". The length is tested first, so the later substr calls stay within the
    // name.
    if (name.size() != prefix.size() + kSuffixDigits || name.substr(0, prefix.size()) != prefix ||
        !isLowerHex(name.substr(prefix.size()))) {
      continue;
    }
    struct stat status;
    // The status change time is used because a rename leaves a directory's modification time
    // alone. An entry that vanished since the listing is skipped.
    if (existsAt(directoryFd, std::string(name), &status)) found.emplace_back(status.st_ctim, std::string(name));
  }
  ::closedir(dir);
  if (found.empty()) return std::string();
  // Latest first: the one set aside last is the newest earlier content.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec > b.first.tv_sec;
    if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec > b.first.tv_nsec;
    return a.second < b.second;
  });
  std::string done;
  struct stat targetStatus;
  size_t first = 0;
  // A missing target means the swap stopped halfway, so the newest copy gets the name back and
  // only the others are removed. If target exists, every copy is surplus and the loop starts at 0.
  if (!existsAt(directoryFd, target, &targetStatus) && errno == ENOENT) {
    if (const int error = renameAt(directoryFd, found[0].second, target, RenameMode::NoReplace); error != 0) {
      return systemFailure("cannot move " + found[0].second + " back to", target, error);
    }
    done = found[0].second + " got its name " + target + " back";
    first = 1;
  }
  for (size_t i = first; i < found.size(); ++i) {
    const Status removed = removeTreeAt(directoryFd, found[i].second);
    if (!done.empty()) done += "; ";
    done += removed ? "removed " + found[i].second : removed.message();
  }
  return done;
}

// Returns 0 or an errno value rather than a Status, so that swapDirectoryAt can tell an
// unsupported exchange from other errors. Exchange has no substitute here; only NoReplace falls
// back to a lookup and a plain rename.
int renameAt(int directoryFd, const std::string& from, const std::string& to, RenameMode mode) {
  const bool exchange = mode == RenameMode::Exchange;
  if (const int planted = plantedFault(exchange ? FileOperation::Exchange : FileOperation::Rename, from); planted != 0) {
    return planted;
  }
  const unsigned flags = exchange ? RENAME_EXCHANGE : mode == RenameMode::NoReplace ? RENAME_NOREPLACE : 0;
  if (::renameat2(directoryFd, from.c_str(), directoryFd, to.c_str(), flags) == 0) return 0;
  const int error = errno;
  if (mode != RenameMode::NoReplace || (error != EINVAL && error != ENOSYS && error != ENOTSUP)) return error;
  // The file system cannot refuse to replace: look first.
  struct stat status;
  // The same answer renameat2 gives for a taken name, so callers need not know which way was used.
  if (existsAt(directoryFd, to, &status)) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(directoryFd, from.c_str(), directoryFd, to.c_str()) == 0 ? 0 : errno;
}

// The name is only looked up, not reserved: it stays free until someone creates it.
std::string unusedNameAt(int directoryFd, const std::string& base) {
  for (;;) {
    std::string name = base + "-" + randomSuffix();
    struct stat status;
    if (!existsAt(directoryFd, name, &status)) return name;
  }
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

// Removes a file, a link or a whole directory; a name that does not exist counts as removed.
// Together with removeContentOf it recurses, holding descriptors open at each level of depth.
Status removeTreeAt(int directoryFd, const std::string& name) {
  if (name.empty()) return Failure{"empty path"};
  // Trying unlink first means that a symbolic link to a directory is removed itself, and its
  // target is left alone. EISDIR or EPERM then suggests a directory, and the open below, which
  // refuses links, settles it.
  if (::unlinkat(directoryFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return systemFailure("cannot remove", name, errno);
  const int fd = ::openat(directoryFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return systemFailure("cannot open", name, errno);
  removeContentOf(fd);
  ::close(fd);
  // The result of emptying is not looked at: if an entry could not be removed, this call fails
  // because the directory is not empty.
  if (::unlinkat(directoryFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return systemFailure("cannot remove", name, errno);
  }
  return {};
}

Status removeContentOf(int directoryFd) {
  // closedir closes the descriptor it was given, so a duplicate is handed over and the caller's
  // stays open. Both share one reading position, which is why the listing is rewound before it is
  // read.
  const int fd = ::dup(directoryFd);
  if (fd < 0) return Failure{std::string("cannot open a folder to empty it: ") + describeErrno(errno), errno};
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return Failure{std::string("cannot list a folder to empty it: ") + describeErrno(error), error};
  }
  ::rewinddir(dir);
  // All names are collected before the first removal, since it is unspecified what readdir returns
  // for entries changed during a listing.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  Status status;
  for (const std::string& name : names) {
    const Status removed = removeTreeAt(::dirfd(dir), name);
    // Later entries are still tried after a failure; the first failure is the one returned.
    if (!removed && status) status = removed;
  }
  ::closedir(dir);
  return status;
}

int writeAllTo(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take only part: if 4 of 10 bytes are taken, the next round offers the remaining
    // 6.
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return 0;
}

// An empty function clears the hook. The hook runs with fileFaultMutex held, so it must not call
// this setter or an operation here that consults the hook: the mutex is not recursive.
void setFileFaultForTesting(std::function<int(FileOperation operation, std::string_view name)> fault) {
  std::lock_guard lock(fileFaultMutex);
  // Taken before the move below, after which the state of fault is unspecified.
  fileFaultPlanted.store(static_cast<bool>(fault));
  fileFault = std::move(fault);
}

void setWriteFaultForTesting(std::function<int(std::string_view name)> fault) {
  // An empty function must not be wrapped: the lambda would count as a planted hook and throw when
  // it called the empty function.
  if (!fault) {
    setFileFaultForTesting(nullptr);
    return;
  }
  setFileFaultForTesting([fault = std::move(fault)](FileOperation operation, std::string_view name) {
    return operation == FileOperation::Write ? fault(name) : 0;
  });
}

int plantedFault(FileOperation operation, std::string_view path) {
  if (!fileFaultPlanted.load(std::memory_order_relaxed)) return 0;
  std::lock_guard lock(fileFaultMutex);
  // The hook may have been cleared between the flag check and taking the lock.
  if (!fileFault) return 0;
  const size_t slash = path.find_last_of('/');
  // The hook sees only the last part of the path: "a/b.xml" arrives as "b.xml". Zero lets the
  // operation go on; any other value is used as its errno.
  return fileFault(operation, slash == std::string_view::npos ? path : path.substr(slash + 1));
}

int plantedWriteError(std::string_view path) { return plantedFault(FileOperation::Write, path); }

// Accepts a name that stays inside the folder it is joined to: no separator, and neither "." nor
// "..". A zero byte is refused because system calls would end the name there and act on a shorter
// one.
bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace carrow
