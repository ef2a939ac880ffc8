#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "wifi/link_write.h"

namespace {

struct ScriptedWriter {
  // Each entry: bytes taken by one call, or -errno.
  std::vector<long> script;
  std::size_t call = 0;
  std::string written;

  ssize_t operator()(const unsigned char* data, std::size_t size) {
    // Past the end of the script a call takes whatever it is offered, so the empty script means
    // one write of all 10 bytes.
    const long step = call < script.size() ? script[call] : static_cast<long>(size);
    ++call;
    if (step < 0) {
      errno = static_cast<int>(-step);
      return -1;
    }
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(step), size);
    written.append(reinterpret_cast<const char*>(data), n);
    return static_cast<ssize_t>(n);
  }
};

TEST(WriteWholeMessage, RaisesOneEventPerWriteCallWithTheBytesStillToBeWritten) {
  struct Case {
    std::vector<long> script;
    bool ok;
    std::vector<std::size_t> remaining;  // of each event; 0 only on the one that completed the message
    std::size_t written;
    int error;
  };
  const std::vector<Case> cases = {
      {{}, true, {0}, 10, 0},                  // all at once
      {{3, 3, 4}, true, {7, 4, 0}, 10, 0},     // three partial writes
      {{-EINTR, 10}, true, {0}, 10, 0},        // interrupted before writing: repeated
      {{4, -EPIPE}, false, {6}, 4, EPIPE},     // failure after a partial write: nothing completed
      {{-EAGAIN}, false, {}, 0, EAGAIN},       // the send time-out
      {{0}, false, {}, 0, EIO},                // a write that takes nothing
  };
  const std::string message = "0123456789";
  for (const Case& c : cases) {
    ScriptedWriter writer{c.script, 0, {}};
    std::vector<std::size_t> events;
    errno = 0;
    const bool ok = wifi::writeWholeMessage(reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                            writer, [&](std::size_t remaining) { events.push_back(remaining); });
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(events, c.remaining);
    EXPECT_EQ(writer.written, message.substr(0, c.written));
    if (!c.ok) {
      EXPECT_EQ(errno, c.error);
    }
  }
}

}  // namespace
