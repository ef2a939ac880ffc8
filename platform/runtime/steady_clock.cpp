#include "platform/runtime/steady_clock.h"

#include <pthread.h>

namespace plat {

SteadyClock::~SteadyClock() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

Clock::time_point SteadyClock::now() const {
  return std::chrono::time_point_cast<duration>(std::chrono::steady_clock::now());
}

Clock::AlarmId SteadyClock::schedule(time_point deadline, Alarm alarm) {
  std::lock_guard lock(mutex_);
  AlarmId id = nextId_++;
  // The alarm thread needs waking only when the new alarm is now the first:
  // a timeout restarted for every message must not wake it every time.
  const bool first = alarms_.empty() || deadline < alarms_.begin()->first.first;
  alarms_.emplace(std::make_pair(deadline, id), std::move(alarm));
  deadlines_.emplace(id, deadline);
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { run(); });
  }
  if (first) cv_.notify_all();
  return id;
}

bool SteadyClock::cancel(AlarmId id) {
  std::lock_guard lock(mutex_);
  auto it = deadlines_.find(id);
  if (it == deadlines_.end()) return false;
  alarms_.erase(std::make_pair(it->second, id));
  deadlines_.erase(it);
  return true;
}

void SteadyClock::run() {
  pthread_setname_np(pthread_self(), "rav.clock");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (alarms_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = alarms_.begin();
    // A copy: the alarm may be cancelled (and its node freed) while we wait.
    const time_point deadline = first->first.first;
    if (deadline > now()) {
      cv_.wait_until(lock, deadline);
      continue;
    }
    Alarm alarm = std::move(first->second);
    deadlines_.erase(first->first.second);
    alarms_.erase(first);
    lock.unlock();
    alarm();
    lock.lock();
  }
}

}  // namespace plat
