/*
 * Checks a queue that runs its tasks one at a time in order, on which sync waits for its task,
 * async does not, and after delays one through the clock. The tests lean on that order: a sync
 * behind earlier tasks returns once they have run, so plain variables touched on the queue can
 * then be read. Other tests cover the end of a queue, through shutdown or release of its
 * references, and the shared main queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/log.h"
#include "platform/runtime/serial_queue.h"
#include "tests/support/manual_clock_fixture.h"

using plat::SerialQueue;
using namespace std::chrono_literals;

TEST(SerialQueue, RunsTasksOneAtATimeInSubmissionOrder) {
  auto q = SerialQueue::create("order");
  std::vector<int> seen;  // touched only on the queue
  std::atomic<int> inside{0};
  bool overlapped = false;
  for (int i = 0; i < 2000; ++i) {
    q->async([&, i] {
      // A non-zero previous value means another task was still between the two counter updates.
      if (inside.fetch_add(1) != 0) overlapped = true;
      seen.push_back(i);
      inside.fetch_sub(1);
    });
  }
  // An empty task that waits behind the 2000 others; after it, seen can be read from this thread.
  ASSERT_TRUE(q->sync([] {}));
  ASSERT_EQ(seen.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_FALSE(overlapped);
}

// A throwing task is logged once and the queue goes on; a sync caller whose
// task throws is released like one whose task returned.
TEST(SerialQueue, ATaskThatThrowsIsLoggedOnceAndTheQueueGoesOn) {
  std::mutex linesMutex;
  std::vector<std::string> lines;
  plat::log::setSinkForTesting([&](plat::log::Stream, const std::string& line) {
    std::lock_guard lock(linesMutex);
    lines.push_back(line);
  });
  auto q = SerialQueue::create("throws");
  std::vector<int> ran;  // touched only on the queue
  q->async([&] { ran.push_back(1); });
  q->async([] { throw std::runtime_error("bad bytes"); });
  q->async([&] { ran.push_back(2); });
  // True means the task was accepted and run, not that it succeeded.
  EXPECT_TRUE(q->sync([] { throw 7; }));
  ASSERT_TRUE(q->sync([&] { ran.push_back(3); }));
  plat::log::setSinkForTesting(nullptr);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  // The async failure comes first with its text; the thrown int has no message, so its line stops
  // at "failed".
  EXPECT_EQ(lines, (std::vector<std::string>{"[rav.runtime:SerialQueue] ### a task on queue throws failed: bad bytes",
                                             "[rav.runtime:SerialQueue] ### a task on queue throws failed"}));
}

TEST(SerialQueue, SyncOnItselfIsRefusedNotDeadlocked) {
  auto q = SerialQueue::create("self");
  bool innerRan = false;
  bool innerAccepted = true;
  // The inner sync would wait for a task queued behind the one that is waiting. It is refused with
  // false and its task does not run.
  bool outerAccepted = q->sync([&] { innerAccepted = q->sync([&] { innerRan = true; }); });
  EXPECT_TRUE(outerAccepted);
  EXPECT_FALSE(innerAccepted);
  EXPECT_FALSE(innerRan);
}

TEST(SerialQueue, KnowsWhetherTheCallerRunsOnIt) {
  auto a = SerialQueue::create("a");
  auto b = SerialQueue::create("b");
  EXPECT_FALSE(a->isCurrent());
  EXPECT_EQ(SerialQueue::current(), nullptr);
  // The starting values are the opposite of those expected, so the task must have set them.
  bool onA = false, onBFromA = true;
  SerialQueue* current = nullptr;
  a->sync([&] {
    onA = a->isCurrent();
    onBFromA = b->isCurrent();
    current = SerialQueue::current();
  });
  EXPECT_TRUE(onA);
  EXPECT_FALSE(onBFromA);
  EXPECT_EQ(current, a.get());
}

TEST(SerialQueue, ShutdownRunsWhatIsQueuedAndDropsLaterTasks) {
  auto q = SerialQueue::create("drain");
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) q->async([&] { ran++; });
  // Returns after the 100 queued tasks have run, as the count read straight afterwards requires.
  q->shutdown();
  EXPECT_EQ(ran.load(), 100);
  q->async([&] { ran++; });
  // After shutdown a sync answers false and does not wait; the async before it is dropped
  // silently.
  EXPECT_FALSE(q->sync([&] { ran++; }));
  EXPECT_EQ(ran.load(), 100);
}

TEST(SerialQueue, MayBeReleasedFromOneOfItsOwnTasks) {
  auto q = SerialQueue::create("self-release");
  std::atomic<bool> finished{false};
  // A reference kept on the heap, so that the task can drop it by deleting it.
  auto* holder = new std::shared_ptr<SerialQueue>(q);
  q->async([holder, &finished] {
    delete holder;  // the last reference goes inside the task
    finished = true;
  });
  q.reset();
  while (!finished) std::this_thread::yield();
  SUCCEED();
}

// Work handed back and forth between two queues: each counter belongs to
// one queue and is only touched there (ThreadSanitizer checks the hand-off).
TEST(SerialQueue, HandOffBetweenQueues) {
  auto a = SerialQueue::create("ping");
  auto b = SerialQueue::create("pong");
  int countA = 0, countB = 0;
  // Needs no lock, though both queues write to it: one task appends before it hands over to the
  // next.
  std::vector<int> payload;  // moved along with the work
  std::atomic<bool> done{false};
  std::function<void(int)> pingFn, pongFn;
  pingFn = [&](int n) {
    ++countA;
    payload.push_back(n);
    if (n == 500) {
      done = true;
      return;
    }
    b->async([&, n] { pongFn(n + 1); });
  };
  pongFn = [&](int n) {
    ++countB;
    payload.push_back(n);
    a->async([&, n] { pingFn(n + 1); });
  };
  a->async([&] { pingFn(0); });
  while (!done) std::this_thread::yield();
  // done is set in the middle of a task. An empty sync on both queues makes sure their last tasks
  // have returned before the counters are read.
  a->sync([] {});
  b->sync([] {});
  // Ping handles the even numbers 0 to 500, which are 251; pong handles the odd ones 1 to 499,
  // which are 250.
  EXPECT_EQ(countA, 251);
  EXPECT_EQ(countB, 250);
  ASSERT_EQ(payload.size(), 501u);
  for (int i = 0; i <= 500; ++i) ASSERT_EQ(payload[i], i);
}

class SerialQueueAfter : public testsupport::ManualClockTest {};

TEST_F(SerialQueueAfter, RunsOnlyOnceTheDelayHasPassed) {
  auto q = SerialQueue::create("after");
  std::vector<int> ran;
  q->after(2s, [&] { ran.push_back(2); });
  // Submitted second but due first, so the order of the results follows the delay.
  q->after(100ms, [&] { ran.push_back(1); });
  clock_->advance(99ms);
  // Advancing the clock hands a due task to the queue; draining lets it run before ran is checked.
  drain(*q);
  EXPECT_TRUE(ran.empty());
  clock_->advance(1ms);
  drain(*q);
  EXPECT_EQ(ran, (std::vector<int>{1}));
  clock_->advance(10s);
  drain(*q);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST_F(SerialQueueAfter, DropsTheTaskWhenTheQueueIsGone) {
  bool ran = false;
  {
    auto q = SerialQueue::create("gone");
    // The pending delay does not keep the queue alive: q is the last reference and ends with this
    // block.
    q->after(1s, [&] { ran = true; });
  }
  clock_->advance(2s);
  EXPECT_FALSE(ran);
  EXPECT_EQ(clock_->pendingAlarms(), 0u);
}

TEST(MainQueue, IsOneLongLivedSerialQueue) {
  auto& main = plat::mainQueue();
  // Repeated calls give the same object.
  EXPECT_EQ(&main, &plat::mainQueue());
  bool on = false;
  ASSERT_TRUE(main.sync([&] { on = plat::mainQueue().isCurrent(); }));
  EXPECT_TRUE(on);
  EXPECT_EQ(main.label(), "main");
}
