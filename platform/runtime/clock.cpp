// The clock of the process: the steady real clock unless a test has
// installed another (ManualClock).
#include "platform/runtime/clock.h"

#include "platform/runtime/backend_slot.h"
#include "platform/runtime/steady_clock.h"

namespace plat {
namespace {

BackendSlot<Clock>& slot() {
  static auto* s = new BackendSlot<Clock>([]() -> std::shared_ptr<Clock> { return std::make_shared<SteadyClock>(); });
  return *s;
}

}  // namespace

Clock& clock() { return slot().get(); }
void setClockForTesting(std::shared_ptr<Clock> replacement) { slot().replace(std::move(replacement)); }

}  // namespace plat
