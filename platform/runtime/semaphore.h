// A counting semaphore whose timed waits run on the runtime's clock.
#pragma once

#include <memory>

#include "platform/runtime/clock.h"

namespace plat {

class Semaphore {
 public:
  explicit Semaphore(int initial = 0);
  ~Semaphore();

  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void signal();
  void wait();
  // Waits at most timeout on the runtime's clock; false when it timed out.
  bool waitFor(Clock::duration timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace plat
