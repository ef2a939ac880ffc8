// The lock that guards callback lists and is held during every callback
// delivery: a binary semaphore, not re-entrant. A thread that already holds
// it and tries to take it again would deadlock; instead acquire() writes a
// diagnostic line and refuses.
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
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  std::atomic<std::thread::id> holder_{};
};

}  // namespace plat
