#include "platform/runtime/timer.h"

namespace plat {

struct Timer::Shared {
  std::mutex mutex;
  std::condition_variable idle;
  std::weak_ptr<SerialQueue> queue;
  Clock::duration interval{};
  bool repeats = false;
  Action action;
  std::uint64_t generation = 0;  // bumped by every start and stop
  bool running = false;
  bool firing = false;
  Clock::AlarmId alarm = 0;
  // A one-shot timer restarted while its alarm is pending keeps that alarm
  // and only moves `deadline` later: scheduling anew would make the new
  // alarm the clock's first and wake its thread for every restart (a
  // timeout restarted per message). The alarm, when it comes, sees the
  // later deadline and arms itself again for it.
  bool alarmPending = false;         // an alarm of this generation will run
  Clock::time_point alarmDeadline{};  // when that alarm runs
  Clock::time_point deadline{};       // when the action is due

  // Schedules the tick of this generation at deadline.
  static void arm(const std::shared_ptr<Shared>& self, std::uint64_t generation, Clock::time_point deadline);
  // Runs on the timer's queue.
  static void fire(const std::shared_ptr<Shared>& self, std::uint64_t generation);
};

void Timer::Shared::arm(const std::shared_ptr<Shared>& self, std::uint64_t generation,
                        Clock::time_point deadline) {
  std::weak_ptr<Shared> weak = self;
  // The alarm runs on the clock's thread: it hands the tick to the queue and,
  // for a repeating timer, arms the next tick at once, so a manual clock
  // advanced over many intervals delivers every tick, in order.
  {
    std::lock_guard lock(self->mutex);
    if (self->generation != generation) return;
    self->alarmPending = true;
    self->alarmDeadline = deadline;
  }
  auto id = clock().schedule(deadline, [weak, generation, deadline] {
    auto shared = weak.lock();
    if (!shared) return;
    std::shared_ptr<SerialQueue> queue;
    Clock::time_point later = deadline;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->generation != generation || !shared->running) return;
      shared->alarmPending = false;
      if (!shared->repeats && shared->deadline > deadline) {
        later = shared->deadline;
      } else {
        queue = shared->queue.lock();
      }
    }
    if (later > deadline) {
      arm(shared, generation, later);
      return;
    }
    if (!queue) return;
    queue->async([weak, generation] {
      if (auto s = weak.lock()) fire(s, generation);
    });
    if (shared->repeats) arm(shared, generation, deadline + shared->interval);
  });
  std::lock_guard lock(self->mutex);
  if (self->generation == generation) self->alarm = id;
}

void Timer::Shared::fire(const std::shared_ptr<Shared>& self, std::uint64_t generation) {
  Action action;
  {
    std::lock_guard lock(self->mutex);
    if (self->generation != generation || !self->running) return;
    if (!self->repeats) self->running = false;
    self->firing = true;
    action = self->action;
  }
  if (action) action();
  std::lock_guard lock(self->mutex);
  self->firing = false;
  self->idle.notify_all();
}

Timer::Timer(std::weak_ptr<SerialQueue> queue, Clock::duration interval, bool repeats, Action action)
    : shared_(std::make_shared<Shared>()) {
  shared_->queue = std::move(queue);
  shared_->interval = interval;
  shared_->repeats = repeats;
  shared_->action = std::move(action);
}

Timer::~Timer() { stop(); }

bool Timer::isRunning() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

void Timer::start() {
  const Clock::time_point deadline = clock().now() + shared_->interval;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->running && !shared_->repeats && shared_->alarmPending && shared_->alarmDeadline <= deadline) {
      shared_->deadline = deadline;
      return;
    }
  }
  stop();
  std::uint64_t generation;
  {
    std::lock_guard lock(shared_->mutex);
    generation = ++shared_->generation;
    shared_->running = true;
    shared_->deadline = deadline;
  }
  Shared::arm(shared_, generation, deadline);
}

void Timer::stop() {
  std::unique_lock lock(shared_->mutex);
  ++shared_->generation;
  shared_->running = false;
  shared_->alarmPending = false;
  Clock::AlarmId alarm = shared_->alarm;
  shared_->alarm = 0;
  auto queue = shared_->queue.lock();
  const bool onQueue = queue && queue->isCurrent();
  lock.unlock();
  if (alarm) clock().cancel(alarm);
  if (onQueue) return;  // the running action is the caller itself
  lock.lock();
  shared_->idle.wait(lock, [&] { return !shared_->firing; });
}

}  // namespace plat
