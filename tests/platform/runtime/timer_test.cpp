#include "platform/runtime/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/runtime/semaphore.h"
#include "tests/support/manual_clock_fixture.h"

using namespace std::chrono_literals;
using plat::SerialQueue;
using plat::Timer;

class TimerTest : public testsupport::ManualClockTest {
 protected:
  std::shared_ptr<SerialQueue> q_ = SerialQueue::create("timer");
  int fired_ = 0;  // touched on q_ only
  int firedCount() {
    int n = -1;
    q_->sync([&] { n = fired_; });
    return n;
  }
};

TEST_F(TimerTest, OneShotFiresOnceAtItsDeadline) {
  Timer t(q_, 36s, false, [&] { ++fired_; });
  t.start();
  clock_->advance(35s);
  EXPECT_EQ(firedCount(), 0);
  EXPECT_TRUE(t.isRunning());
  clock_->advance(1s);
  EXPECT_EQ(firedCount(), 1);
  clock_->advance(100s);
  EXPECT_EQ(firedCount(), 1);
  EXPECT_FALSE(t.isRunning());
}

TEST_F(TimerTest, RepeatingFiresOncePerIntervalEvenInOneLongAdvance) {
  Timer t(q_, 100ms, true, [&] { ++fired_; });
  t.start();
  clock_->advance(1s);
  EXPECT_EQ(firedCount(), 10);
  clock_->advance(250ms);
  EXPECT_EQ(firedCount(), 12);
}

TEST_F(TimerTest, NeverFiresAfterStop) {
  Timer t(q_, 1s, true, [&] { ++fired_; });
  t.start();
  clock_->advance(3s);
  int before = firedCount();
  t.stop();
  clock_->advance(10s);
  EXPECT_EQ(firedCount(), before);
  EXPECT_EQ(before, 3);
  EXPECT_EQ(clock_->pendingAlarms(), 0u);
}

TEST_F(TimerTest, StopWinsOverATickAlreadyHandedToTheQueue) {
  Timer t(q_, 1s, false, [&] { ++fired_; });
  // Hold the queue so the tick waits behind this task, then stop the timer.
  plat::Semaphore release;
  q_->async([&] { release.wait(); });
  t.start();
  clock_->advance(1s);  // tick is queued behind the blocker
  std::thread stopper([&] {
    t.stop();
    release.signal();
  });
  stopper.join();
  EXPECT_EQ(firedCount(), 0);
}

TEST_F(TimerTest, RestartPushesTheDeadlineOut) {
  Timer t(q_, 36s, false, [&] { ++fired_; });
  t.start();
  clock_->advance(30s);
  t.restart();
  clock_->advance(30s);
  EXPECT_EQ(firedCount(), 0);
  clock_->advance(6s);
  EXPECT_EQ(firedCount(), 1);
}

// A restart that only moves the deadline later keeps the pending alarm
// (the clock's first deadline stays put), which then arms itself again for
// the later deadline; the action still runs exactly once, at the last one.
TEST_F(TimerTest, RestartToALaterDeadlineKeepsThePendingAlarm) {
  Timer t(q_, 36s, false, [&] { ++fired_; });
  t.start();
  const auto first = clock_->nextDeadline();
  for (int i = 0; i < 100; ++i) {
    clock_->advance(100ms);
    t.restart();
  }
  EXPECT_EQ(clock_->nextDeadline(), first);
  EXPECT_EQ(clock_->pendingAlarms(), 1u);
  clock_->advance(26s);  // the first alarm's deadline: it re-arms, no action
  EXPECT_EQ(firedCount(), 0);
  EXPECT_EQ(clock_->nextDeadline(), first + 10s);
  clock_->advance(10s - 1ms);
  EXPECT_EQ(firedCount(), 0);
  clock_->advance(1ms);
  EXPECT_EQ(firedCount(), 1);
  EXPECT_EQ(clock_->pendingAlarms(), 0u);
}

TEST_F(TimerTest, ActionMayStopOrRestartItsOwnTimer) {
  Timer* self = nullptr;
  Timer t(q_, 1s, true, [&] {
    if (++fired_ == 2) self->stop();
  });
  self = &t;
  t.start();
  clock_->advance(5s);
  EXPECT_EQ(firedCount(), 2);
}

TEST_F(TimerTest, StopFromAnotherThreadWaitsForARunningAction) {
  std::atomic<bool> inAction{false}, actionDone{false};
  plat::Semaphore proceed;
  Timer t(q_, 1s, false, [&] {
    inAction = true;
    proceed.wait();
    actionDone = true;
  });
  t.start();
  clock_->advance(1s);
  while (!inAction) std::this_thread::yield();
  std::thread releaser([&] { proceed.signal(); });
  t.stop();
  EXPECT_TRUE(actionDone.load());
  releaser.join();
}
