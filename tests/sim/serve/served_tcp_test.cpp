#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sim/serve/served_tcp.h"

namespace {

using Kind = sim::serve::ServedTcpRoles::Kind;
using Bytes = std::vector<std::uint8_t>;

TEST(ServedTcpRoles, TheFirstBytesNameTheRole) {
  struct Case {
    const char* what;
    Bytes first;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"nothing yet", {}, Kind::Unknown},
      {"audio command", {'S', 'T', 'T', 'R'}, Kind::Audio},
      {"a start byte only", {0xF0}, Kind::Unknown},
      {"identity request, two bytes in", {0xF0, 0x7E}, Kind::Firmware},
      {"content, eight bytes in", {0xF0, 0x43, 0x00, 0x7F, 0x1C, 0x00, 0x10, 0x0C}, Kind::Unknown},
      {"content bulk", {0xF0, 0x43, 0x00, 0x7F, 0x1C, 0x00, 0x10, 0x0C, 0x03}, Kind::Content},
      {"update control", {0xF0, 0x43, 0x10, 0x7F, 0x1C, 0x0C, 0x64, 0x00, 0x06}, Kind::Firmware},
      {"a short message, ended", {0xF0, 0x43, 0xF7}, Kind::Content},
  };
  for (const Case& c : cases) EXPECT_EQ(sim::serve::ServedTcpRoles::classify(c.first), c.kind) << c.what;
}

// Records its connections and everything it receives.
class RecordingRole final : public sim::Role {
 public:
  void connected(sim::Connection&) override {
    std::lock_guard lock(mutex_);
    ++connected_;
    changed_.notify_all();
  }
  void received(sim::Connection&, const std::uint8_t* data, std::size_t size) override {
    std::lock_guard lock(mutex_);
    bytes_.insert(bytes_.end(), data, data + size);
    changed_.notify_all();
  }
  void disconnected(sim::Connection&) override {
    std::lock_guard lock(mutex_);
    ++disconnected_;
    changed_.notify_all();
  }
  bool waitFor(std::size_t bytes, int disconnected) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return bytes_.size() >= bytes && disconnected_ >= disconnected; });
  }
  Bytes bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  int connected() {
    std::lock_guard lock(mutex_);
    return connected_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Bytes bytes_;
  int connected_ = 0;
  int disconnected_ = 0;
};

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void writeAll(int fd, const Bytes& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(ServedTcpRoles, EachConnectionReachesOneRoleWithEveryByte) {
  auto content = std::make_shared<RecordingRole>();
  auto firmware = std::make_shared<RecordingRole>();
  auto audio = std::make_shared<RecordingRole>();
  std::atomic<bool> away{false};
  auto roles = std::make_shared<sim::serve::ServedTcpRoles>(content, firmware, audio, [&] { return away.load(); });
  sim::TcpServer server(roles);
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;

  // A content message in two writes: the role sees it whole, from its start.
  const Bytes message{0xF0, 0x43, 0x20, 0x7F, 0x1C, 0x0C, 0x03, 0x00, 0x05, 0xF7};
  int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  writeAll(fd, Bytes(message.begin(), message.begin() + 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  writeAll(fd, Bytes(message.begin() + 3, message.end()));
  ::close(fd);
  ASSERT_TRUE(content->waitFor(message.size(), 1));
  EXPECT_EQ(content->bytes(), message);
  EXPECT_EQ(content->connected(), 1);

  // The audio stream's command.
  fd = connectTo(server.port());
  writeAll(fd, Bytes{'S', 'T', 'T', 'R', 0, 0, 0, 0});
  ::close(fd);
  ASSERT_TRUE(audio->waitFor(8, 1));
  EXPECT_EQ(firmware->connected(), 0);

  // While the firmware side reboots, a connection goes to it at once.
  away = true;
  fd = connectTo(server.port());
  ASSERT_TRUE(firmware->waitFor(0, 0));
  for (int i = 0; i < 100 && firmware->connected() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(firmware->connected(), 1);
  ::close(fd);
  ASSERT_TRUE(firmware->waitFor(0, 1));
  EXPECT_EQ(content->connected(), 1);
  server.stop();
}

}  // namespace
