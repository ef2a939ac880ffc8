/*
 * Keeps time as a stored value that advance() moves, running due alarms on the calling thread.
 * Each pending alarm sits in two maps, one ordered by deadline and then id, the other giving the
 * deadline for an id; both must change together under the mutex.
 */
#include <map>
#include <mutex>

#include "platform/runtime/clock.h"

namespace plat {

struct ManualClock::State {
  mutable std::mutex mutex;
  // Serialises advance() calls so alarms always run in deadline order.
  std::mutex advancing;
  time_point now{std::chrono::hours(1)};
  std::map<std::pair<time_point, AlarmId>, Alarm> alarms;
  std::map<AlarmId, time_point> deadlines;
  AlarmId nextId = 1;
};

ManualClock::ManualClock() : state_(std::make_unique<State>()) {}
ManualClock::~ManualClock() = default;

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

Clock::AlarmId ManualClock::schedule(time_point deadline, Alarm alarm) {
  std::lock_guard lock(state_->mutex);
  AlarmId id = state_->nextId++;
  state_->alarms.emplace(std::make_pair(deadline, id), std::move(alarm));
  state_->deadlines.emplace(id, deadline);
  return id;
}

bool ManualClock::cancel(AlarmId id) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->deadlines.find(id);
  if (it == state_->deadlines.end()) return false;
  state_->alarms.erase(std::make_pair(it->second, id));
  state_->deadlines.erase(it);
  return true;
}

void ManualClock::advance(duration d) {
  std::lock_guard advancing(state_->advancing);
  std::unique_lock lock(state_->mutex);
  const time_point target = state_->now + d;
  // Looks afresh each round: advancing by 10 from t runs an alarm at t+4 and one it schedules for
  // t+9, but leaves t+12 pending.
  while (!state_->alarms.empty() && state_->alarms.begin()->first.first <= target) {
    auto first = state_->alarms.begin();
    // An alarm scheduled in the past must not turn time back.
    if (first->first.first > state_->now) state_->now = first->first.first;
    Alarm alarm = std::move(first->second);
    state_->deadlines.erase(first->first.second);
    state_->alarms.erase(first);
    // Unlocked so that the alarm can call now(), schedule() or cancel(). It must not call
    // advance(), whose own mutex is still held.
    lock.unlock();
    alarm();
    lock.lock();
  }
  state_->now = target;
}

std::size_t ManualClock::pendingAlarms() const {
  std::lock_guard lock(state_->mutex);
  return state_->alarms.size();
}

Clock::time_point ManualClock::nextDeadline() const {
  std::lock_guard lock(state_->mutex);
  return state_->alarms.empty() ? time_point::max() : state_->alarms.begin()->first.first;
}

}  // namespace plat
