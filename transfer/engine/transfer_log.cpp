/*
 * Forwards each diagnostic line to the platform log with "### " in front.
 */
#include "transfer/engine/transfer_log.h"

#include <string>

#include "platform/runtime/log.h"

namespace carrow {

void transferLog(std::string_view line) {
  plat::log::platform("rav.uzovid.carrow", "Transfer", std::string("### ") + std::string(line));
}

}  // namespace carrow
