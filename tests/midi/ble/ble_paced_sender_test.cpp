/*
 * Drives a BlePacedSender on a manual clock and checks when and in what order its packets go out.
 * The fixture gives the sender two callbacks: one says whether a write may go now, the other
 * records the packet with the time since the test began. Because send() blocks, most tests run it
 * as an asynchronous task and move the clock from the test thread whenever an alarm is pending.
 * The atomics carry the test's settings to the sending thread, and the mutex guards the recorded
 * writes.
 */
#include "midi/ble/ble_paced_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/manual_clock_fixture.h"

namespace {

using namespace std::chrono_literals;
using hollin::BlePacedSender;
using hollin::BlePacket;

class PacedSenderTest : public testsupport::ManualClockTest {
 protected:
  void SetUp() override {
    ManualClockTest::SetUp();
    start_ = clock_->now();
    sender_ = std::make_unique<BlePacedSender>([this] { return writable_.load(); },
                                               [this](std::span<const std::uint8_t> p) {
                                                 // A clock step fires the sender's alarm at its
                                                 // deadline and ends later: the write sees the
                                                 // step's end, as a late wake-up does.
                                                 while (stepping_.load()) std::this_thread::yield();
                                                 std::lock_guard lock(mutex_);
                                                 // Recorded before the answer is given, so a refused
                                                 // write shows up in written() too.
                                                 writes_.push_back({clock_->now() - start_, BlePacket(p.begin(), p.end())});
                                                 return acceptWrites_.load();
                                               });
  }
  void TearDown() override {
    // The sender goes before the base fixture's teardown, while all that its callbacks use still
    // exists.
    sender_.reset();
    ManualClockTest::TearDown();
  }

  // The tag is byte 3 and the counter byte 4: packets(2, 7) gives 80 80 90 07 00 and 80 80 90 07
  // 01.
  static std::vector<BlePacket> packets(int n, std::uint8_t tag = 0) {
    std::vector<BlePacket> out;
    for (int i = 0; i < n; ++i) out.push_back({0x80, 0x80, 0x90, tag, static_cast<std::uint8_t>(i)});
    return out;
  }

  // Waits until the sender blocks on the clock or the send ends; true when it blocks.
  bool waitsOnClock(std::future<bool>& done) {
    for (;;) {
      // The future is asked first, so a send that has ended stops the loop whatever the clock
      // still holds.
      if (done.wait_for(0s) == std::future_status::ready) return false;
      if (clock_->pendingAlarms() > 0) return true;
      std::this_thread::yield();
    }
  }

  // Sends on a thread, moving the clock by step whenever the sender waits.
  bool sendWhileAdvancing(std::vector<BlePacket> p, plat::Clock::duration step,
                          const std::function<void()>& eachStep = {}) {
    std::future<bool> done = std::async(std::launch::async, [&] { return sender_->send(std::move(p)); });
    while (waitsOnClock(done)) {
      // Raised before the step and lowered after it: with 3 ms steps, a slot at 2 ms is recorded
      // at 3 ms.
      stepping_.store(true);
      clock_->advance(step);
      stepping_.store(false);
      if (eachStep) eachStep();
    }
    return done.get();
  }

  std::vector<plat::Clock::duration> writeTimes() {
    std::lock_guard lock(mutex_);
    std::vector<plat::Clock::duration> t;
    for (auto& w : writes_) t.push_back(w.first);
    return t;
  }
  std::vector<BlePacket> written() {
    std::lock_guard lock(mutex_);
    std::vector<BlePacket> p;
    for (auto& w : writes_) p.push_back(w.second);
    return p;
  }

  plat::Clock::time_point start_;
  std::atomic<bool> writable_{true};
  std::atomic<bool> acceptWrites_{true};
  std::atomic<bool> stepping_{false};
  std::mutex mutex_;
  std::vector<std::pair<plat::Clock::duration, BlePacket>> writes_;
  std::unique_ptr<BlePacedSender> sender_;
};

TEST_F(PacedSenderTest, WritesOnePacketPerIntervalInOrder) {
  EXPECT_TRUE(sendWhileAdvancing(packets(5), 1ms));
  EXPECT_EQ(writeTimes(), (std::vector<plat::Clock::duration>{0ms, 2ms, 4ms, 6ms, 8ms}));
  EXPECT_EQ(written(), packets(5));
  EXPECT_EQ(sender_->queued(), 0u);
}

TEST_F(PacedSenderTest, ALateWakeUpDoesNotDelayTheSlotsAfterIt) {
  // Slots at 0, 2, 4, 6 and 8 ms, seen on a clock that moves 3 ms at a time.
  EXPECT_TRUE(sendWhileAdvancing(packets(5), 3ms));
  // Slot 2 is seen at 3, slots 4 and 6 both at 6, slot 8 at 9. Counting each slot from the write
  // before it would give 0, 3, 6, 9, 12.
  EXPECT_EQ(writeTimes(), (std::vector<plat::Clock::duration>{0ms, 3ms, 6ms, 6ms, 9ms}));
}

TEST_F(PacedSenderTest, TheIntervalAlsoSeparatesMessages) {
  ASSERT_TRUE(sender_->setInterval(10));
  EXPECT_TRUE(sendWhileAdvancing(packets(1, 1), 1ms));
  // Only 3 of the 10 ms have passed, so the second message waits and starts at 10, not at 3.
  clock_->advance(3ms);
  EXPECT_TRUE(sendWhileAdvancing(packets(2, 2), 1ms));
  EXPECT_EQ(writeTimes(), (std::vector<plat::Clock::duration>{0ms, 10ms, 20ms}));
  // After a long pause the next packet goes at once.
  clock_->advance(100ms);
  EXPECT_TRUE(sendWhileAdvancing(packets(1, 3), 1ms));
  // The write at 20 plus the 100 ms pause: the slot at 30 is long past, so there is nothing to
  // wait for.
  EXPECT_EQ(writeTimes().back(), 120ms);
}

TEST_F(PacedSenderTest, NegativeIntervalIsRefusedAndZeroDoesNotPause) {
  EXPECT_FALSE(sender_->setInterval(-1));
  EXPECT_EQ(sender_->interval(), BlePacedSender::kDefaultIntervalMs);
  EXPECT_TRUE(sender_->setInterval(0));
  EXPECT_TRUE(sender_->send(packets(3)));  // no clock movement needed
  EXPECT_EQ(writeTimes(), (std::vector<plat::Clock::duration>{0ms, 0ms, 0ms}));
}

TEST_F(PacedSenderTest, QueuedPacketsDrainWithoutAReadyReport) {
  writable_ = false;
  int steps = 0;
  EXPECT_TRUE(sendWhileAdvancing(packets(2), 5ms, [&] {
    if (++steps == 6) writable_ = true;  // able again after 30 ms, and never says so
  }));
  EXPECT_EQ(written(), packets(2));
  EXPECT_GE(writeTimes().front(), 30ms);
  // Without a report the sender finds out by polling, so it may be late by one poll period at
  // most.
  EXPECT_LE(writeTimes().front(), 30ms + BlePacedSender::kReadyPoll);
}

TEST_F(PacedSenderTest, AReadyReportWakesTheSenderAtOnce) {
  writable_ = false;
  std::future<bool> done = std::async(std::launch::async, [&] { return sender_->send(packets(1)); });
  ASSERT_TRUE(waitsOnClock(done));
  // Set before the report: a sender that woke and still found it false would wait on a clock that
  // nobody moves here.
  writable_ = true;
  sender_->peripheralIsReady();
  EXPECT_TRUE(done.get());
  EXPECT_EQ(writeTimes(), (std::vector<plat::Clock::duration>{0ms}));
}

TEST_F(PacedSenderTest, APeripheralThatTakesNothingEndsTheMessage) {
  writable_ = false;
  EXPECT_FALSE(sendWhileAdvancing(packets(3), 100ms));
  EXPECT_TRUE(written().empty());
  EXPECT_EQ(sender_->queued(), 0u);
  EXPECT_GE(clock_->now() - start_, BlePacedSender::kReadyTimeout);
}

TEST_F(PacedSenderTest, ARefusedWriteDropsTheRest) {
  acceptWrites_ = false;
  EXPECT_FALSE(sendWhileAdvancing(packets(3), 1ms));
  EXPECT_EQ(written().size(), 1u);
  EXPECT_EQ(sender_->queued(), 0u);
}

TEST_F(PacedSenderTest, CloseEndsAWaitingSendAndRefusesLaterOnes) {
  writable_ = false;
  std::future<bool> done = std::async(std::launch::async, [&] { return sender_->send(packets(3)); });
  ASSERT_TRUE(waitsOnClock(done));
  sender_->close();
  EXPECT_FALSE(done.get());
  EXPECT_EQ(sender_->queued(), 0u);
  // The peripheral could take a packet again, so the refusal below can come from close() alone.
  writable_ = true;
  EXPECT_FALSE(sender_->send(packets(1)));
  EXPECT_TRUE(written().empty());
}

TEST_F(PacedSenderTest, MessagesFromTwoThreadsAreNotInterleaved) {
  // With no pause between packets neither thread waits on the manual clock, which nobody advances
  // in this test.
  ASSERT_TRUE(sender_->setInterval(0));
  std::thread a([&] { EXPECT_TRUE(sender_->send(packets(50, 1))); });
  std::thread b([&] { EXPECT_TRUE(sender_->send(packets(50, 2))); });
  a.join();
  b.join();
  const auto w = written();
  ASSERT_EQ(w.size(), 100u);
  // Either thread may go first, so each half is compared with its own first tag instead of a fixed
  // one.
  for (std::size_t i = 1; i < 50; ++i) EXPECT_EQ(w[i][3], w[0][3]);
  for (std::size_t i = 51; i < 100; ++i) EXPECT_EQ(w[i][3], w[50][3]);
}

}  // namespace
