#include "platform/runtime/callback_lock.h"

#include <string>

#include "platform/runtime/log.h"

namespace plat {

bool CallbackLock::acquire(const char* what) {
  if (heldByCurrentThread()) {
    // Waiting here would hang the process for good: the holder is us.
    log::out(std::string(what) + " refused: called while this thread delivers a callback", log::Level::Error);
    return false;
  }
  int expected = kFree;
  if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
    // Held: wait, with the state saying that someone waits. The state is
    // set under the mutex and the release that sees it notifies under the
    // mutex, so the notification cannot pass before the wait begins. A
    // thread taking it this way leaves the mark, which at worst costs its
    // own release one needless notification.
    std::unique_lock lock(mutex_);
    while (state_.exchange(kHeldWithWaiters, std::memory_order_acquire) != kFree) cv_.wait(lock);
  }
  holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return true;
}

void CallbackLock::release() {
  holder_.store(std::thread::id{}, std::memory_order_relaxed);
  if (state_.exchange(kFree, std::memory_order_release) == kHeldWithWaiters) {
    std::lock_guard lock(mutex_);
    cv_.notify_one();
  }
}

bool CallbackLock::heldByCurrentThread() const {
  return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

}  // namespace plat
