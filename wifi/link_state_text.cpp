// TolvaneLinkStateText: the words for the link states that the recording's
// receiving callback reports.
#include <tolvane.h>

#include <array>

#include "wifi/wifi_link.h"

namespace {

// Indexed by ThreadState.
constexpr std::array<const char*, 8> kStateTexts{
    "connected",
    "ready to send",
    "sent",
    "received",
    "disconnected",
    "setup error: the link could not be set up",
    "sending error: the link failed while sending",
    "receiving error: the link failed while receiving",
};
static_assert(kStateTexts.size() == static_cast<std::size_t>(ThreadState::ReceivingError) + 1,
              "one text per link state");

}  // namespace

extern "C" TOLVANE_API const char* TolvaneLinkStateText(int state) {
  if (state < 0 || static_cast<std::size_t>(state) >= kStateTexts.size()) return "unknown link state";
  return kStateTexts[static_cast<std::size_t>(state)];
}
