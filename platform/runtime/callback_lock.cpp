#include "platform/runtime/callback_lock.h"

#include "platform/runtime/log.h"

namespace plat {

bool CallbackLock::acquire(const char* what) {
  if (heldByCurrentThread()) {
    // Waiting here would hang the process for good: the holder is us.
    log::outf("%s refused: called while this thread delivers a callback", what);
    return false;
  }
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return !held_; });
  held_ = true;
  holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return true;
}

void CallbackLock::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
  holder_.store(std::thread::id{}, std::memory_order_relaxed);
  cv_.notify_one();
}

bool CallbackLock::heldByCurrentThread() const {
  return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

}  // namespace plat
