/*
 * Checks a clock that moves when the test advances it: due alarms run during advance, and timed
 * semaphore waits rest on such alarms. The waiting tests first spin until the waiter's alarm is
 * pending, since advancing earlier would move time before the wait had begun. The last test uses
 * real time instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/runtime/semaphore.h"
#include "tests/support/manual_clock_fixture.h"

using namespace std::chrono_literals;

class ManualClockBehaviour : public testsupport::ManualClockTest {};

TEST_F(ManualClockBehaviour, FiresDueAlarmsInDeadlineOrderThenSchedulingOrder) {
  std::vector<int> order;
  auto t0 = clock_->now();
  clock_->schedule(t0 + 3s, [&] { order.push_back(3); });
  clock_->schedule(t0 + 1s, [&] { order.push_back(1); });
  clock_->schedule(t0 + 2s, [&] { order.push_back(20); });
  // Shares its deadline with the alarm above, so scheduling order decides between them.
  clock_->schedule(t0 + 2s, [&] { order.push_back(21); });
  clock_->schedule(t0 + 9s, [&] { order.push_back(9); });
  clock_->advance(5s);
  EXPECT_EQ(order, (std::vector<int>{1, 20, 21, 3}));
  // The clock ends at the full 5 seconds, not at the last alarm fired, and the alarm at 9 stays
  // pending.
  EXPECT_EQ(clock_->now(), t0 + 5s);
  EXPECT_EQ(clock_->pendingAlarms(), 1u);
  EXPECT_EQ(clock_->nextDeadline(), t0 + 9s);
}

TEST_F(ManualClockBehaviour, AlarmSeesItsOwnDeadlineAndChainsWithinTheWindow) {
  auto t0 = clock_->now();
  std::vector<plat::Clock::time_point> seen;
  clock_->schedule(t0 + 1s, [&] {
    seen.push_back(clock_->now());
    // Scheduled from inside an alarm at 1 second, and due at 2 seconds, still within the same 10
    // second advance.
    clock_->schedule(clock_->now() + 1s, [&] { seen.push_back(clock_->now()); });
  });
  clock_->advance(10s);
  EXPECT_EQ(seen, (std::vector<plat::Clock::time_point>{t0 + 1s, t0 + 2s}));
}

TEST_F(ManualClockBehaviour, CancelledAlarmNeverRuns) {
  bool ran = false;
  auto id = clock_->schedule(clock_->now() + 1s, [&] { ran = true; });
  EXPECT_TRUE(clock_->cancel(id));
  // A second cancel finds nothing to withdraw.
  EXPECT_FALSE(clock_->cancel(id));
  clock_->advance(2s);
  EXPECT_FALSE(ran);
}

TEST_F(ManualClockBehaviour, SemaphoreTimedWaitEndsOnlyWhenTheClockMoves) {
  plat::Semaphore sem;
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = sem.waitFor(10s) ? 1 : 0; });
  while (clock_->pendingAlarms() == 0) std::this_thread::yield();
  clock_->advance(9s);
  // At 9 of 10 seconds the waiter must not have written its result.
  EXPECT_EQ(result.load(), -1);
  clock_->advance(1s);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
}

TEST_F(ManualClockBehaviour, SemaphoreSignalBeatsTheTimeout) {
  plat::Semaphore sem;
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = sem.waitFor(2s) ? 1 : 0; });
  while (clock_->pendingAlarms() == 0) std::this_thread::yield();
  sem.signal();
  waiter.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(clock_->pendingAlarms(), 0u);  // the timeout alarm was withdrawn
  sem.signal();
  EXPECT_TRUE(sem.waitFor(0s));  // an available count needs no waiting
}

TEST(SteadyClock, RealDelaysStillWork) {
  auto q = plat::SerialQueue::create("real");
  plat::Semaphore done;
  q->after(5ms, [&] { done.signal(); });
  done.wait();
  SUCCEED();
}
