// Writing one whole message to a stream, one write call after another.
// Knows nothing of sockets: write is any callable that answers the number of
// bytes it took or -1 with errno set.
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/types.h>

namespace wifi {

// Writes data[0, length) through write, calling afterEachWrite(remaining)
// after every call that wrote something, with the number of the message's
// bytes still to be written (so a message that goes out in three partial
// writes raises it three times, the last time with 0: that call completed
// it). A call interrupted before it wrote anything is repeated. Answers true
// when every byte was written, false (errno set by the failed call)
// otherwise.
template <typename Write, typename AfterEachWrite>
bool writeWholeMessage(const unsigned char* data, std::size_t length, Write&& write, AfterEachWrite&& afterEachWrite) {
  std::size_t written = 0;
  while (written < length) {
    const ssize_t n = write(data + written, length - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    written += static_cast<std::size_t>(n);
    afterEachWrite(length - written);
  }
  return true;
}

}  // namespace wifi
