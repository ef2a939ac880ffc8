// The real clock: std::chrono::steady_clock with one alarm thread that
// sleeps until the earliest deadline.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/runtime/clock.h"

namespace plat {

class SteadyClock final : public Clock {
 public:
  SteadyClock() = default;
  ~SteadyClock() override;

  time_point now() const override;
  AlarmId schedule(time_point deadline, Alarm alarm) override;
  bool cancel(AlarmId id) override;

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable cv_;
  // Keyed by (deadline, id) so that equal deadlines fire in scheduling order.
  std::map<std::pair<time_point, AlarmId>, Alarm> alarms_;
  std::map<AlarmId, time_point> deadlines_;
  AlarmId nextId_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace plat
