#include <atomic>
#include <mutex>

#include "platform/runtime/clock.h"
#include "platform/runtime/steady_clock.h"

namespace plat {
namespace {

struct ClockSlot {
  std::mutex mutex;
  std::shared_ptr<Clock> installed;
  // The real clock lives for the process: its alarm thread may still be
  // needed by queues that outlive static destruction.
  Clock* real = new SteadyClock();
  std::atomic<Clock*> current{real};
};

ClockSlot& slot() {
  static ClockSlot* s = new ClockSlot();
  return *s;
}

}  // namespace

Clock& clock() { return *slot().current.load(std::memory_order_acquire); }

void setClockForTesting(std::shared_ptr<Clock> replacement) {
  ClockSlot& s = slot();
  std::lock_guard lock(s.mutex);
  // The previous test clock stays referenced until the next replacement, so
  // a late reader of clock() never sees a destroyed object.
  static std::shared_ptr<Clock> previous;
  previous = s.installed;
  s.installed = std::move(replacement);
  s.current.store(s.installed ? s.installed.get() : s.real, std::memory_order_release);
}

}  // namespace plat
