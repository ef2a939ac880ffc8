/*
 * Copies the view into a string first, so callers may pass text without a terminating NUL.
 */
#include "firmware/engine/update_log.h"

#include <string>

#include "platform/runtime/log.h"

namespace praxen {

void updateLog(std::string_view line) {
  plat::log::platform("rav.uzovid.praxen", "Firmware", std::string("### ") + std::string(line));
}

}  // namespace praxen
