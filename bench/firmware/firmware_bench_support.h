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
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "firmware/file/firmware_file_writer.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/steady_clock.h"
#include "tests/support/scratch_dir.h"

namespace firmwarebench {

using Clock = std::chrono::steady_clock;

// The runtime's clock for the benchmark: the real steady clock, running
// kSpeed times as fast outside the timed data phase, so that the updates'
// waits (seconds each) pass in milliseconds, and at real speed during it,
// so that whatever reads the clock there (queues deciding how long to spin)
// behaves as in a host. A change of speed keeps the time continuous.
//
// Reading it takes no lock: every idle queue of the process reads the clock
// in its spin, and a lock shared by them all would put spinning workers to
// sleep on each other (a wake-up each, on both sides of a comparison). Each
// change of speed adds a rate that is never changed again, and readers load
// the current one.
class FastClock final : public plat::Clock {
 public:
  static constexpr std::int64_t kSpeed = 40;

  FastClock() {
    const time_point real = real_.now();
    rates_.push_back(Rate{real, real, kSpeed});
    rate_.store(&rates_.back());
  }

  time_point now() const override { return rate_.load(std::memory_order_acquire)->at(real_.now()); }
  AlarmId schedule(time_point deadline, Alarm alarm) override {
    const Rate& rate = *rate_.load(std::memory_order_acquire);
    return real_.schedule(rate.realBase + (deadline - rate.base) / rate.speed, std::move(alarm));
  }
  bool cancel(AlarmId id) override { return real_.cancel(id); }

  void setFast(bool fast) {
    std::lock_guard lock(mutex_);
    const time_point real = real_.now();
    const Rate& current = *rate_.load(std::memory_order_relaxed);
    rates_.push_back(Rate{current.at(real), real, fast ? kSpeed : 1});
    rate_.store(&rates_.back(), std::memory_order_release);
  }

 private:
  struct Rate {
    time_point base;
    time_point realBase;
    std::int64_t speed;
    time_point at(time_point real) const { return base + (real - realBase) * speed; }
  };

  plat::SteadyClock real_;
  std::mutex mutex_;        // one change of speed at a time
  std::deque<Rate> rates_;  // every rate ever set: a reader may still hold an earlier one
  std::atomic<const Rate*> rate_{nullptr};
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
  // The states reported so far with their real times in milliseconds from
  // the first (" 1@0 2@0.1 3@0.2 ..."), for a failure's message.
  std::string statesText() {
    std::lock_guard lock(mutex);
    std::string text;
    for (const auto& [state, at] : states) {
      char item[48];
      std::snprintf(item, sizeof item, " %d@%.1f", state,
                    std::chrono::duration<double, std::milli>(at - states.front().second).count());
      text += item;
    }
    return text;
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

// The benchmark's firmware file, in a scratch folder of its own, made the
// first time it is asked for and never destroyed (the programs end with
// _Exit while the libraries' threads still run): remove() takes the folder
// away at the end.
struct BenchFirmwareFile {
  BenchFirmwareFile(const std::string& name, const std::vector<praxen::BlockSpec>& blocks)
      : path(dir.str(name)), ok(!dir.path().empty() && praxen::writeFirmwareFile(path, blocks)) {}
  void remove() {
    std::error_code ignored;
    std::filesystem::remove_all(dir.path(), ignored);
  }

  FastClock& clock = fastClock();
  testsupport::ScratchDir dir{"firmware-bench"};
  const std::string path;
  const bool ok;
};

}  // namespace firmwarebench
