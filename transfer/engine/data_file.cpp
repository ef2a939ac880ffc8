/*
 * Reads regular files for a transfer: a bounded prefix in one go, or, through EncodedDataFile, the
 * seven-bit encoding of a file a slice at a time. open checks the file and keeps its descriptor,
 * slice reads the decoded bytes it needs and encodes them into a reused buffer, and close drops
 * the descriptor. slice fails until open has succeeded, and the span it returns points into that
 * buffer, so the next slice overwrites it.
 */
#include "transfer/engine/data_file.h"

#include <carrow.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace carrow {
namespace {

Failure systemFailure(const std::string& what, const std::string& path, int error) {
  return Failure{what + " " + path + ": " + std::generic_category().message(error), error};
}

}  // namespace

Result<std::vector<uint8_t>> readDataFilePrefix(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK keeps open from waiting on a FIFO without a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one; fstat then turns both away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<uint8_t>();
    return systemFailure("cannot open", path, errno);
  }
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return Failure{path + " is not a readable regular file"};
  }
  // The file's size caps the buffer, so a large maxBytes allocates no more than the file holds.
  std::vector<uint8_t> bytes(std::min<size_t>(maxBytes, static_cast<size_t>(status.st_size)));
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return systemFailure("cannot read", path, error);
    }
    if (got == 0) break;  // shrank since fstat
    filled += static_cast<size_t>(got);
  }
  ::close(fd);
  bytes.resize(filled);
  return bytes;
}

Status EncodedDataFile::open(const std::string& path, uint32_t decodedSize) {
  close();
  path_ = path;
  decodedSize_ = decodedSize;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0 && errno != ENOENT) return systemFailure("cannot open", path, errno);
  struct stat status {};
  if (fd_ >= 0 && (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode))) {
    close();
    return Failure{path + " is not a readable regular file"};
  }
  // A missing file counts as 0 bytes, so it opens only for a decodedSize of 0. open_ is then true
  // while fd_ stays -1, and slice must fail before it reaches pread.
  const uint64_t size = fd_ >= 0 ? static_cast<uint64_t>(status.st_size) : 0;
  if (size < decodedSize) {
    close();
    return Failure{path + " is shorter than its description announces"};
  }
  open_ = true;
  return {};
}

void EncodedDataFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  open_ = false;
}

Result<std::span<const uint8_t>> EncodedDataFile::slice(uint32_t offset, uint32_t size) {
  if (!open_) return Failure{"no data file is open"};
  if (size == 0) return std::span<const uint8_t>();
  // The whole groups covering [offset, offset + size): group g is encoded
  // bytes [8g, 8g + 8) and decoded bytes [7g, 7g + 7).
  const uint64_t firstGroup = offset / 8;
  // The 64-bit sum cannot wrap. Offset 10 and size 5 give groups 1 up to 2, so decoded bytes 7 to
  // 14 are read and 2 encoded bytes are skipped.
  const uint64_t endGroup = (uint64_t{offset} + size + 7) / 8;
  const uint64_t from = firstGroup * 7;
  const uint64_t to = std::min<uint64_t>(endGroup * 7, decodedSize_);
  if (from >= to) return Failure{"a slice beyond the data of " + path_};
  decoded_.resize(static_cast<size_t>(to - from));
  size_t filled = 0;
  while (filled < decoded_.size()) {
    const ssize_t got = ::pread(fd_, decoded_.data() + filled, decoded_.size() - filled,
                                static_cast<off_t>(from + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return systemFailure("cannot read", path_, errno);
    if (got == 0) return Failure{path_ + " shrank while it was sent"};
    filled += static_cast<size_t>(got);
  }
  const uint32_t encodedLength = getEncodedByteCount(static_cast<uint32_t>(decoded_.size()));
  encoded_.resize(encodedLength);
  // A packet's slice is far below the codec's 16-bit counts.
  encodeBinaryTo7BitArray(decoded_.data(), static_cast<uint32_t>(decoded_.size()), encoded_.data(),
                          static_cast<uint16_t>(encodedLength));
  const size_t skip = static_cast<size_t>(offset - firstGroup * 8);
  // A last group cut off at decodedSize_ can encode to fewer bytes than the slice asks for.
  if (skip + size > encoded_.size()) return Failure{"a slice beyond the data of " + path_};
  return std::span<const uint8_t>(encoded_).subspan(skip, size);
}

}  // namespace carrow
