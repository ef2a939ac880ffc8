/*
 * Checks a lock that refuses a second acquire by its holder with a log line, shuts out other
 * threads, and may be released by a thread that did not acquire it. Threads take it directly or
 * through a Guard, whose owns() tells whether the acquire succeeded.
 */
#include "platform/runtime/callback_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/log.h"

TEST(CallbackLock, SecondAcquireOnTheHoldingThreadIsRefusedWithADiagnostic) {
  std::vector<std::string> lines;
  plat::log::setSinkForTesting([&](plat::log::Stream, const std::string& l) { lines.push_back(l); });
  plat::CallbackLock lock;
  ASSERT_TRUE(lock.acquire());
  EXPECT_TRUE(lock.heldByCurrentThread());
  // The name passed here is what the diagnostic has to mention.
  EXPECT_FALSE(lock.acquire("HollinAddReceiptCallback"));
  lock.release();
  EXPECT_FALSE(lock.heldByCurrentThread());
  // The sink captures the local vector by reference, so it is removed before the test ends.
  plat::log::setSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("HollinAddReceiptCallback"), std::string::npos);
}

TEST(CallbackLock, ExcludesOtherThreads) {
  plat::CallbackLock lock;
  int shared = 0;  // guarded by lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        plat::CallbackLock::Guard g(lock);
        ASSERT_TRUE(g.owns());
        ++shared;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 2000 increments of a plain int; a lost update would make the sum smaller.
  EXPECT_EQ(shared, 8000);
}

TEST(CallbackLock, IsABinarySemaphoreReleasableByAnotherThread) {
  plat::CallbackLock lock;
  ASSERT_TRUE(lock.acquire());
  std::atomic<bool> got{false};
  std::thread other([&] {
    ASSERT_TRUE(lock.acquire());
    got = true;
    lock.release();
  });
  // The main thread acquired the lock, yet this thread releases it; without that, the join of
  // other would hang.
  std::thread releaser([&] { lock.release(); });
  releaser.join();
  other.join();
  EXPECT_TRUE(got.load());
}

// Several threads wait while it is held; each release wakes the next one,
// so every one of them gets it in turn.
TEST(CallbackLock, EveryWaiterGetsItAfterTheHolderReleases) {
  plat::CallbackLock lock;
  ASSERT_TRUE(lock.acquire());
  constexpr int kWaiters = 3;
  std::atomic<int> started{0};
  std::atomic<int> got{0};
  std::vector<std::thread> waiters;
  for (int t = 0; t < kWaiters; ++t) {
    waiters.emplace_back([&] {
      // Counted before the Guard blocks, so the main thread knows the waiters are running.
      ++started;
      plat::CallbackLock::Guard g(lock);
      ASSERT_TRUE(g.owns());
      ++got;
    });
  }
  while (started.load() < kWaiters) std::this_thread::yield();
  // Let them reach the wait; none may get the lock meanwhile.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_EQ(got.load(), 0);
  lock.release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(got.load(), kWaiters);
  // The lock must be free again once the last Guard is gone.
  EXPECT_TRUE(lock.acquire());
  lock.release();
}
