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
  std::vector<uint8_t> bytes(std::min<size_t>(maxBytes, static_cast<size_t>(status.st_size)));
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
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

std::vector<uint8_t> encodeSevenBit(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> encoded(getEncodedByteCount(static_cast<uint32_t>(bytes.size())));
  // Whole groups at a time, in runs that fit the codec's 16-bit counts.
  constexpr size_t kRun = 7 * 4096;
  size_t in = 0;
  size_t out = 0;
  while (in < bytes.size()) {
    const size_t n = std::min(kRun, bytes.size() - in);
    const uint32_t capacity = getEncodedByteCount(static_cast<uint32_t>(n));
    out += encodeBinaryTo7BitArray(bytes.data() + in, static_cast<uint32_t>(n), encoded.data() + out,
                                   static_cast<uint16_t>(capacity));
    in += n;
  }
  encoded.resize(out);
  return encoded;
}

}  // namespace carrow
