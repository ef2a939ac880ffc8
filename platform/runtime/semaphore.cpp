#include "platform/runtime/semaphore.h"

#include <condition_variable>
#include <mutex>

namespace plat {

// Shared with the clock alarm of a timed wait, which may fire after the
// wait has ended.
struct Semaphore::State {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
};

Semaphore::Semaphore(int initial) : state_(std::make_shared<State>()) { state_->count = initial; }
Semaphore::~Semaphore() = default;

void Semaphore::signal() {
  // Notify under the lock: a waiter that wakes may destroy the semaphore.
  std::lock_guard lock(state_->mutex);
  ++state_->count;
  state_->cv.notify_all();
}

void Semaphore::wait() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->count > 0; });
  --state_->count;
}

bool Semaphore::waitFor(Clock::duration timeout) {
  std::unique_lock lock(state_->mutex);
  if (state_->count > 0) {
    --state_->count;
    return true;
  }
  auto expired = std::make_shared<bool>(false);
  std::weak_ptr<State> weak = state_;
  lock.unlock();
  Clock::AlarmId alarm = clock().schedule(clock().now() + timeout, [weak, expired] {
    if (auto s = weak.lock()) {
      std::lock_guard l(s->mutex);
      *expired = true;
      s->cv.notify_all();
    }
  });
  lock.lock();
  state_->cv.wait(lock, [&] { return state_->count > 0 || *expired; });
  const bool acquired = state_->count > 0;
  if (acquired) --state_->count;
  lock.unlock();
  clock().cancel(alarm);
  return acquired;
}

}  // namespace plat
