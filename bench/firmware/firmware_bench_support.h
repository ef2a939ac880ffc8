// What the firmware update benchmarks share: the runtime's clock running
// fast through the updates' waits and at real speed while data is timed,
// the update's reports with real times, and the process's peak memory.
//
//   firmwarebench::Timeline::get().switchClockAt({21, 26}, {23, 28, 29});
//   PraxenStartUpdatingViaMidi(path, 2, &firmwarebench::Timeline::callback);
//   firmwarebench::Timeline::get().waitForResult();
//   state.SetIterationTime(firmwarebench::Timeline::get().between(21, 29));
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/steady_clock.h"

namespace firmwarebench {

using Clock = std::chrono::steady_clock;

// The runtime's clock for the benchmark: the real steady clock, running
// kSpeed times as fast outside the timed data phase, so that the updates'
// waits (seconds each) pass in milliseconds, and at real speed during it,
// so that whatever reads the clock there (queues deciding how long to spin)
// behaves as in a host. A change of speed keeps the time continuous.
class FastClock final : public plat::Clock {
 public:
  static constexpr std::int64_t kSpeed = 40;

  time_point now() const override {
    std::lock_guard lock(mutex_);
    return at(real_.now());
  }
  AlarmId schedule(time_point deadline, Alarm alarm) override {
    time_point real;
    {
      std::lock_guard lock(mutex_);
      real = realBase_ + (deadline - base_) / speed_;
    }
    return real_.schedule(real, std::move(alarm));
  }
  bool cancel(AlarmId id) override { return real_.cancel(id); }

  void setFast(bool fast) {
    std::lock_guard lock(mutex_);
    const time_point real = real_.now();
    base_ = at(real);
    realBase_ = real;
    speed_ = fast ? kSpeed : 1;
  }

 private:
  time_point at(time_point real) const { return base_ + (real - realBase_) * speed_; }

  plat::SteadyClock real_;
  mutable std::mutex mutex_;
  time_point base_ = real_.now();
  time_point realBase_ = base_;
  std::int64_t speed_ = kSpeed;
};

// The one FastClock of the process, made the runtime's clock at first use.
inline FastClock& fastClock() {
  static std::shared_ptr<FastClock> clock = [] {
    auto c = std::make_shared<FastClock>();
    plat::setClockForTesting(c);
    return c;
  }();
  return *clock;
}

inline void setClockFast(bool fast) { fastClock().setFast(fast); }

// The update's reports, each state with the real time it came, and the
// result. The states named by switchClockAt set the clock's speed as they
// are reported.
struct Timeline {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<int, Clock::time_point>> states;
  std::optional<int> result;

  // Real speed from each state in `realSpeed` until the next one in `fast`.
  void switchClockAt(std::vector<int> realSpeed, std::vector<int> fast) {
    std::lock_guard lock(mutex);
    realSpeedAt_ = std::move(realSpeed);
    fastAt_ = std::move(fast);
  }
  void reset() {
    std::lock_guard lock(mutex);
    states.clear();
    result.reset();
  }
  static void callback(int type, int value, const char*) {
    Timeline& t = get();
    std::lock_guard lock(t.mutex);
    if (type == 1) {
      t.states.emplace_back(value, Clock::now());
      if (std::find(t.realSpeedAt_.begin(), t.realSpeedAt_.end(), value) != t.realSpeedAt_.end()) setClockFast(false);
      if (std::find(t.fastAt_.begin(), t.fastAt_.end(), value) != t.fastAt_.end()) setClockFast(true);
    }
    if (type == 3) t.result = value;
    t.changed.notify_all();
  }
  static Timeline& get() {
    static Timeline t;
    return t;
  }
  std::optional<int> waitForResult() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::minutes(5), [&] { return result.has_value(); });
    return result;
  }
  // Seconds from the first report of `from` to the first later report of
  // `to`.
  double between(int from, int to) {
    std::lock_guard lock(mutex);
    std::optional<Clock::time_point> start;
    for (const auto& [state, at] : states) {
      if (!start && state == from) start = at;
      if (start && state == to) return std::chrono::duration<double>(at - *start).count();
    }
    return -1;
  }

 private:
  std::vector<int> realSpeedAt_;
  std::vector<int> fastAt_;
};

// The process's peak resident size so far.
inline long maxRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace firmwarebench
