// The clock behind every timer, delay and timed wait of the libraries.
//
// Production code never sleeps or reads std::chrono clocks directly; it asks
// the runtime's clock. The default is a steady real clock; tests install a
// ManualClock and advance it, so a 36-second timeout runs in microseconds
// and always in the same order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace plat {

class Clock {
 public:
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;
  using Alarm = std::function<void()>;
  using AlarmId = std::uint64_t;

  virtual ~Clock() = default;

  virtual time_point now() const = 0;

  // Calls alarm once the clock has reached deadline. Alarms run on a thread
  // of the clock (the advancing thread for a manual clock) and must be short:
  // they hand work to a queue or wake a waiter. Returns an id for cancel.
  virtual AlarmId schedule(time_point deadline, Alarm alarm) = 0;

  // Removes a pending alarm. True when it was removed before it began to
  // run; false when it already ran, is running, or never existed.
  virtual bool cancel(AlarmId id) = 0;
};

// The clock that the runtime uses. Process-wide within one library.
Clock& clock();

// Replaces the clock (tests). Pass nullptr to go back to the real clock.
// Call it only while no timer, delay or timed wait is pending.
void setClockForTesting(std::shared_ptr<Clock> clock);

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;

  time_point now() const override;
  AlarmId schedule(time_point deadline, Alarm alarm) override;
  bool cancel(AlarmId id) override;

  // Moves time forward by d. Alarms that fall due run on the calling thread
  // in deadline order (ties in scheduling order), with now() reading each
  // alarm's deadline while it runs; alarms scheduled by an alarm within the
  // window run too.
  void advance(duration d);

  // Number of alarms not yet run.
  std::size_t pendingAlarms() const;

  // The earliest pending deadline, or time_point::max() when none.
  time_point nextDeadline() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace plat
