// WiFiCore's link management: one link for the process, owned by the start
// that opened it, started, stopped and deleted exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/log.h"
#include "tests/wifi/link_probe.h"
#include "tests/wifi/loopback_peer.h"
#include "wifi/wifi_core.h"
#include "wifi/wifi_link.h"

namespace {

using wifitest::LinkProbe;
using wifitest::LoopbackListener;
using wifitest::PeerConnection;

// Drives the process-wide WiFiCore against a loopback listener and checks that it holds at most
// one link. A start answers a nonzero id, or 0 when refused; stops and callback changes that name
// an id act only on the link with that id, while stops without an argument act on whichever link
// is current. The core outlives the tests, so each one must begin without a link, and TearDown()
// stops a leftover one while the probe and listener it uses still exist.
class WiFiCoreLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(core_.currentThread(), 0u); }
  void TearDown() override {
    core_.stopThread();
    plat::log::setSinkForTesting(nullptr);
  }

  WiFiLinkId start(WiFiLinkOwner owner = WiFiLinkOwner::FileSender) {
    return core_.startThreadWithIPAddress("127.0.0.1", listener_.port(), 5000, owner, LinkProbe::callback());
  }

  WiFiCore& core_ = WiFiCore::sharedInstance();
  LinkProbe probe_;
  LoopbackListener listener_;
};

TEST_F(WiFiCoreLinkTest, ASecondStartAnswersNoAndLeavesTheFirstLinkAlone) {
  const WiFiLinkId first = start(WiFiLinkOwner::FileReceiver);
  ASSERT_NE(first, 0u);
  PeerConnection peer = listener_.accept();
  ASSERT_TRUE(probe_.waitForCount(ThreadState::Connected, 1));

  EXPECT_EQ(start(WiFiLinkOwner::FirmwareUpdater), 0u);
  EXPECT_EQ(core_.currentThread(), first);
  EXPECT_EQ(core_.currentThreadOwner(), WiFiLinkOwner::FileReceiver);
  // The refused start must not have opened a connection even for a moment.
  EXPECT_FALSE(listener_.accept(std::chrono::milliseconds(100)).valid());

  ASSERT_TRUE(peer.write("still the first"));
  EXPECT_TRUE(probe_.waitForReceived(15));
  EXPECT_EQ(probe_.count(ThreadState::Connected), 1u);
}

TEST_F(WiFiCoreLinkTest, CallbackAndStopsWithoutALinkDoNothing) {
  core_.setThreadCallback(1, LinkProbe::callback());
  // An explicit 0 names no link, while the forms without an argument mean the current one; with no
  // link running, both must return quietly.
  core_.stopThread(0);
  core_.forceStopThread(0);
  core_.stopThread();
  core_.forceStopThread();
  EXPECT_EQ(core_.currentThread(), 0u);
  EXPECT_EQ(core_.currentThreadOwner(), WiFiLinkOwner::None);
  // A listener is waiting at this port, so false comes from the missing link, not from a failed
  // connect.
  EXPECT_FALSE(core_.dummyStart("127.0.0.1", listener_.port()));
}

TEST_F(WiFiCoreLinkTest, AStaleStopOrCallbackOfAnEarlierLinkTouchesNoLaterLink) {
  const WiFiLinkId earlier = start(WiFiLinkOwner::Recording);
  ASSERT_NE(earlier, 0u);
  PeerConnection first = listener_.accept();
  core_.stopThread(earlier);
  EXPECT_EQ(core_.currentThread(), 0u);

  const WiFiLinkId later = start(WiFiLinkOwner::Recording);
  ASSERT_NE(later, 0u);
  EXPECT_NE(later, earlier);
  PeerConnection second = listener_.accept();
  // The count is 2 because probe_ also counted the earlier link's Connected.
  ASSERT_TRUE(probe_.waitForCount(ThreadState::Connected, 2));

  core_.stopThread(earlier);        // queued by the earlier recording
  core_.forceStopThread(earlier);
  core_.setThreadCallback(earlier, nullptr);
  core_.stopThread(0);              // a cancel with nothing of its own running
  EXPECT_EQ(core_.currentThread(), later);
  ASSERT_TRUE(second.write("alive"));
  // Also proves that the stale nullptr did not remove the later link's callback, as Received
  // arrives through it.
  EXPECT_TRUE(probe_.waitForReceived(5));

  core_.forceStopThread(later);
  EXPECT_EQ(core_.currentThread(), 0u);
  EXPECT_EQ(second.waitForEnd(), ECONNRESET);
}

TEST_F(WiFiCoreLinkTest, TheStartSetsTheCallbackBeforeTheFirstEvent) {
  // A refused connect raises SetupError at once; it must not be lost.
  const WiFiLinkId link = core_.startThreadWithIPAddress("127.0.0.1", wifitest::closedLoopbackPort(), 5000,
                                                         WiFiLinkOwner::FirmwareUpdater, LinkProbe::callback());
  ASSERT_NE(link, 0u);
  EXPECT_TRUE(probe_.waitForCount(ThreadState::SetupError, 1));
  // The ended worker still counts as the link until it is stopped.
  EXPECT_EQ(start(), 0u);
  core_.stopThread(link);
  EXPECT_EQ(core_.currentThread(), 0u);
}

TEST_F(WiFiCoreLinkTest, StartsWithoutAnAddressOrBufferAreRefused) {
  EXPECT_EQ(core_.startThreadWithIPAddress(nullptr, listener_.port(), 5000, WiFiLinkOwner::FileSender, nullptr), 0u);
  EXPECT_EQ(core_.startThreadWithIPAddress("127.0.0.1", listener_.port(), 0, WiFiLinkOwner::FileSender, nullptr),
            0u);
  EXPECT_EQ(core_.currentThread(), 0u);
}

TEST_F(WiFiCoreLinkTest, LinkOperationsFromInsideTheCallbackAreRefused) {
  std::atomic<int> lines{0};
  plat::log::setSinkForTesting([&](plat::log::Stream, const std::string& line) {
    if (line.find("refused: called from a link callback") != std::string::npos) ++lines;
  });
  // Starts at 1 so that the 0 read later can only come from the refused start.
  std::atomic<WiFiLinkId> inside{1};
  std::atomic<bool> tried{false};
  probe_.setReadyToSend([&](unsigned char*, unsigned long*) {
    // ReadyToSend can come many times; trying once keeps the expected log at three lines, one for
    // each refused call.
    if (tried.exchange(true)) return;
    inside = core_.startThreadWithIPAddress("127.0.0.1", listener_.port(), 5000, WiFiLinkOwner::FileSender, nullptr);
    // A stop returns only when the worker has ended, and the callback runs on that worker, so a
    // stop carried out here would wait for itself.
    core_.stopThread(core_.currentThread());
    core_.forceStopThread();
  });
  const WiFiLinkId link = start();
  PeerConnection peer = listener_.accept();
  ASSERT_TRUE(peer.write("x"));
  ASSERT_TRUE(probe_.waitForReceived(1));
  EXPECT_EQ(inside.load(), 0u);
  EXPECT_EQ(lines.load(), 3);
  EXPECT_EQ(core_.currentThread(), link);
  core_.stopThread(link);  // before the handler's captures go
}

TEST_F(WiFiCoreLinkTest, RacingStopsStopTheLinkExactlyOnce) {
  for (int round = 0; round < 5; ++round) {
    // Takes over the events of the shared callback() from probe_, so each round counts from zero.
    LinkProbe probe;
    const WiFiLinkId link = start();
    ASSERT_NE(link, 0u);
    PeerConnection peer = listener_.accept();
    ASSERT_TRUE(probe.waitForCount(ThreadState::Connected, 1));
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 6; ++i) {
      // i is copied because the loop changes it while the threads run. The six threads take cases
      // 0, 1, 2, 3, 0, 1, mixing stops by id with stops of the current link, and orderly stops
      // with forced ones.
      stoppers.emplace_back([&, i] {
        switch (i % 4) {
          case 0: core_.stopThread(link); break;
          case 1: core_.forceStopThread(link); break;
          case 2: core_.stopThread(); break;
          default: core_.forceStopThread(); break;
        }
        // Whoever stopped it, the worker has ended when a stop returns.
        EXPECT_EQ(probe.count(ThreadState::Disconnected), 1u);
      });
    }
    for (auto& t : stoppers) t.join();
    EXPECT_EQ(probe.count(ThreadState::Disconnected), 1u);
    EXPECT_EQ(core_.currentThread(), 0u);
  }
}

TEST_F(WiFiCoreLinkTest, RacingStartsOpenOneLink) {
  std::vector<std::thread> starters;
  std::atomic<int> started{0};
  for (int i = 0; i < 6; ++i) {
    starters.emplace_back([&] {
      if (start() != 0) ++started;
    });
  }
  for (auto& t : starters) t.join();
  // The five other starts must find the link taken and answer 0, whichever thread comes first.
  EXPECT_EQ(started.load(), 1);
  EXPECT_TRUE(listener_.accept().valid());
  EXPECT_FALSE(listener_.accept(std::chrono::milliseconds(100)).valid());
}

TEST_F(WiFiCoreLinkTest, AMessagePlacedThroughTheWaitingMessageWakesTheIdleLink) {
  // Placing a message calls this wake-up; without it the idle worker would sleep on and not ask
  // for the message.
  WiFiWaitingMessage waiting(5000, [] { WiFiLink::shared().wakeThread(); });
  probe_.setReadyToSend([&](unsigned char* data, unsigned long* length) { waiting.copyForSending(data, length); });
  std::atomic<int> cleared{0};
  probe_.setOnSent([&] { cleared += waiting.sent(); });
  ASSERT_NE(start(), 0u);
  PeerConnection peer = listener_.accept();
  ASSERT_TRUE(probe_.waitForCount(ThreadState::Connected, 1));
  for (int round = 1; round <= 3; ++round) {
    const std::string message = "message " + std::to_string(round);
    waiting.place(reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EXPECT_EQ(peer.read(message.size()), message);
    // The peer can have the bytes before Sent is raised. Waiting for it also keeps the next
    // place() from replacing a message that is still waiting, whose late Sent would then clear
    // nothing.
    ASSERT_TRUE(probe_.waitForCount(ThreadState::Sent, static_cast<std::size_t>(round)));
    EXPECT_EQ(cleared.load(), round);
    EXPECT_FALSE(waiting.isWaiting());
  }
  core_.stopThread();  // before the handlers' captures go
}

}  // namespace
