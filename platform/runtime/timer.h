// One-shot and repeating timers on the runtime's clock, whose action runs on
// a given serial queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/runtime/clock.h"
#include "platform/runtime/serial_queue.h"

namespace plat {

class Timer {
 public:
  using Action = std::function<void()>;

  // The queue is held weakly; a timer whose queue is gone does nothing.
  Timer(std::weak_ptr<SerialQueue> queue, Clock::duration interval, bool repeats, Action action);
  ~Timer();  // stops

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer for one interval from now (a running timer is stopped
  // first, so start and restart are the same).
  void start();
  void restart() { start(); }

  // After stop returns the action will not begin again. When called from
  // another thread while the action runs, stop waits for it to finish.
  void stop();

  bool isRunning() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace plat
