// The C boundary of libtolvane: every exported function runs its body
// through guarded(), so that nothing is thrown across it.
#pragma once

#include <exception>

#include "wifi/wifi_log.h"

namespace tolvane {

template <typename Result, typename Call>
Result guarded(const char* function, Result onFailure, Call&& call) noexcept {
  try {
    return call();
  } catch (const std::exception& e) {
    WIFI_LOG("### %s failed: %s", function, e.what());
  } catch (...) {
    WIFI_LOG("### %s failed", function);
  }
  return onFailure;
}

template <typename Call>
void guarded(const char* function, Call&& call) noexcept {
  guarded(function, 0, [&] {
    call();
    return 0;
  });
}

}  // namespace tolvane
