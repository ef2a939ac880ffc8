// The lock that guards callback lists and is held during every callback
// delivery: a binary semaphore, not re-entrant. A thread that already holds
// it and tries to take it again would deadlock; instead acquire() writes a
// diagnostic line and refuses.
//
// It is taken for every message a connection delivers, mostly by one thread
// at a time: taking and releasing it free is one atomic operation each; a
// thread that finds it held waits on a condition variable, and only a
// release that saw such a waiter takes the mutex to wake one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace plat {

class CallbackLock {
 public:
  // Takes the lock, waiting for another holder. Returns false, without
  // waiting, when the calling thread holds it already (a registration made
  // from inside a callback); what names the refused operation in the line.
  [[nodiscard]] bool acquire(const char* what = "callback lock");
  void release();

  // True when the calling thread holds the lock.
  bool heldByCurrentThread() const;

  class Guard {
   public:
    Guard(CallbackLock& lock, const char* what = "callback lock") : lock_(lock), owns_(lock.acquire(what)) {}
    ~Guard() {
      if (owns_) lock_.release();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool owns() const { return owns_; }
    explicit operator bool() const { return owns_; }

   private:
    CallbackLock& lock_;
    bool owns_;
  };

 private:
  enum State : int { kFree, kHeld, kHeldWithWaiters };
  std::atomic<int> state_{kFree};
  std::mutex mutex_;  // with cv_, for the threads that wait
  std::condition_variable cv_;
  std::atomic<std::thread::id> holder_{};
};

}  // namespace plat
