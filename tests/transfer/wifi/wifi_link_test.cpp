// The transfer link over WiFi against the simulator's TCP server on
// loopback: the one waiting message (replaced, never torn, let out before
// an orderly stop) and the link each transport starts and stops.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/log.h"
#include "sim/tcp/tcp_server.h"
#include "tests/support/manual_clock_fixture.h"
#include "tests/transfer/support/instrument_messages.h"
#include "transfer/wifi/wifi_transport.h"
#include "tests/transfer/wifi/support/recording_role.h"
#include "wifi/wifi_core.h"

namespace transferwifitest {
namespace {

using carrow::WiFiTransport;
using namespace std::chrono_literals;
namespace inst = transfertest::instrument;

Bytes messageOf(size_t payload, uint8_t tag) { return inst::bulk(0x07, tag & 0x7F, 0x00, Bytes(payload, tag & 0x7F)); }

class WiFiLinkTest : public testsupport::ManualClockTest {
 protected:
  void SetUp() override {
    ManualClockTest::SetUp();
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
  }
  void TearDown() override {
    WiFiCore::sharedInstance().forceStopThread();
    server.stop();
    plat::log::setSinkForTesting(nullptr);
    ManualClockTest::TearDown();
  }

  static bool send(WiFiTransport& t, const Bytes& m) { return t.send(m.data(), m.size()); }

  std::shared_ptr<RecordingRole> role = std::make_shared<RecordingRole>();
  sim::TcpServer server{role};
};

TEST_F(WiFiLinkTest, TwoMessagesQueuedBeforeTheLinkAsksOnlyTheSecondLeaves) {
  std::vector<std::string> lines;
  std::mutex linesMutex;
  plat::log::setSinkForTesting([&](plat::log::Stream, const std::string& line) {
    std::lock_guard lock(linesMutex);
    lines.push_back(line);
  });
  // The far end greets the link; the handler holds the link's worker in
  // that delivery while two messages are placed, so the link cannot ask
  // for data in between.
  role->greetWith(messageOf(4, 0x11));
  std::mutex m;
  std::condition_variable cv;
  bool inHandler = false, release = false;
  WiFiTransport transport(WiFiTransport::Slot::Receiver);
  transport.aimAt({"127.0.0.1", server.port()});
  ASSERT_TRUE(transport.startReceiving([&](const uint8_t*, size_t) {
    std::unique_lock lock(m);
    inHandler = true;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return release; });
  }));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return inHandler; }));
  }
  const Bytes first = messageOf(30, 0x21), second = messageOf(40, 0x22);
  EXPECT_TRUE(send(transport, first));
  EXPECT_TRUE(send(transport, second));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(role->waitFor([](const auto& r) { return !r.empty() && !r[0].messages.empty(); }));
  transport.stopReceiving(false);
  ASSERT_TRUE(role->waitFor([](const auto& r) { return !r[0].open; }));
  EXPECT_EQ(role->records()[0].messages, std::vector<Bytes>{second});
  std::lock_guard lock(linesMutex);
  int warnings = 0;
  for (const std::string& line : lines)
    warnings += line.find("### Trying to send a message though the previous message is not sent yet") !=
                std::string::npos;
  EXPECT_EQ(warnings, 1);
}

TEST_F(WiFiLinkTest, AnOrderlyStopLetsTheWaitingMessageLeaveFirst) {
  // Placed and stopped at once, over and over: the message always arrives,
  // before an orderly close.
  WiFiTransport transport(WiFiTransport::Slot::Receiver);
  transport.aimAt({"127.0.0.1", server.port()});
  constexpr size_t kRounds = 12;
  for (size_t i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(transport.startReceiving([](const uint8_t*, size_t) {}));
    ASSERT_TRUE(send(transport, messageOf(8, static_cast<uint8_t>(i))));
    transport.stopReceiving(false);
    EXPECT_EQ(transport.link(), 0u);
  }
  ASSERT_TRUE(role->waitFor([](const auto& r) {
    if (r.size() < kRounds) return false;
    for (const auto& c : r)
      if (c.open) return false;
    return true;
  }));
  const auto records = role->records();
  for (size_t i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].messages, std::vector<Bytes>{messageOf(8, static_cast<uint8_t>(i))});
    EXPECT_FALSE(records[i].reset);
  }
}

TEST_F(WiFiLinkTest, AnAbortiveStopResetsTheConnection) {
  WiFiTransport transport(WiFiTransport::Slot::Sender);
  transport.aimAt({"127.0.0.1", server.port()});
  ASSERT_TRUE(transport.startReceiving([](const uint8_t*, size_t) {}));
  ASSERT_TRUE(send(transport, messageOf(8, 1)));
  ASSERT_TRUE(role->waitFor([](const auto& r) { return !r.empty() && r[0].messages.size() == 1; }));
  transport.stopReceiving(true);
  ASSERT_TRUE(role->waitFor([](const auto& r) { return !r[0].open; }));
  EXPECT_TRUE(role->records()[0].reset);
}

TEST_F(WiFiLinkTest, AStopEndsOnlyTheLinkItsOwnStartOpened) {
  WiFiTransport sender(WiFiTransport::Slot::Sender);
  WiFiTransport receiver(WiFiTransport::Slot::Receiver);
  sender.aimAt({"127.0.0.1", server.port()});
  receiver.aimAt({"127.0.0.1", server.port()});
  ASSERT_TRUE(sender.startReceiving([](const uint8_t*, size_t) {}));
  const WiFiLinkId senderLink = sender.link();
  ASSERT_NE(senderLink, 0u);
  ASSERT_TRUE(role->waitFor([](const auto& r) { return r.size() == 1; }));
  // The receiver's start takes the process's one link over.
  ASSERT_TRUE(receiver.startReceiving([](const uint8_t*, size_t) {}));
  EXPECT_NE(receiver.link(), senderLink);
  EXPECT_EQ(WiFiCore::sharedInstance().currentThread(), receiver.link());
  // The sender's end (a cancel: abortive) leaves the receiver's link alone.
  sender.stopReceiving(true);
  EXPECT_EQ(WiFiCore::sharedInstance().currentThread(), receiver.link());
  ASSERT_TRUE(send(receiver, messageOf(8, 5)));
  ASSERT_TRUE(role->waitFor([](const auto& r) { return r.size() == 2 && r[1].messages.size() == 1; }));
  const auto records = role->records();
  EXPECT_FALSE(records[0].open);
  EXPECT_FALSE(records[0].reset);  // stopped in order by the receiver's start
  EXPECT_TRUE(records[1].open);
  receiver.stopReceiving(false);
  EXPECT_EQ(WiFiCore::sharedInstance().currentThread(), 0u);
}

TEST_F(WiFiLinkTest, TheLinkNeverCopiesAHalfPlacedMessage) {
  // One thread places messages of two sizes and patterns as fast as it can
  // while the link pulls them; whatever arrives is one of them, whole.
  WiFiTransport transport(WiFiTransport::Slot::Sender);
  transport.aimAt({"127.0.0.1", server.port()});
  ASSERT_TRUE(transport.startReceiving([](const uint8_t*, size_t) {}));
  const Bytes a = messageOf(8, 0x0A), b = messageOf(3000, 0x0B);
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(send(transport, i % 2 ? a : b));
  ASSERT_TRUE(role->waitFor([](const auto& r) { return !r.empty() && !r[0].messages.empty(); }));
  transport.stopReceiving(false);
  ASSERT_TRUE(role->waitFor([](const auto& r) { return !r[0].open; }));
  const auto messages = role->records()[0].messages;
  EXPECT_FALSE(messages.empty());
  for (const Bytes& m : messages) ASSERT_TRUE(m == a || m == b) << "a message of " << m.size() << " bytes";
  // The last one placed was still waiting, or left: it is the last to arrive.
  EXPECT_EQ(messages.back(), a);
}

TEST_F(WiFiLinkTest, AStartWithoutAnAddressIsRefused) {
  WiFiTransport transport(WiFiTransport::Slot::Sender);
  EXPECT_FALSE(transport.isConnected());
  EXPECT_FALSE(transport.startReceiving([](const uint8_t*, size_t) {}));
  transport.aimAt({std::nullopt, 1});
  EXPECT_FALSE(transport.startReceiving([](const uint8_t*, size_t) {}));
  EXPECT_EQ(WiFiCore::sharedInstance().currentThread(), 0u);
  const Bytes tooLong(carrow::kWiFiSendingBufferSize + 1, 0);
  EXPECT_FALSE(transport.send(tooLong.data(), tooLong.size()));
}

}  // namespace
}  // namespace transferwifitest
