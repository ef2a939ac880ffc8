// The words for libtolvane's codes: the link states that the recording's
// receiving callback reports, the answers of TolvaneRequestSSID, the
// security types of TolvaneGetSecurityType and the results of a device
// search.
#include <tolvane.h>

#include <array>
#include <utility>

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
// ReceivingError is 7, so the table must hold 8 texts. The assertion compares sizes only: a new
// state needs its text at the index equal to its value, and a changed order passes unnoticed.
static_assert(kStateTexts.size() == static_cast<std::size_t>(ThreadState::ReceivingError) + 1,
              "one text per link state");

using CodeTexts = std::pair<int, const char*>;

// These codes are the ones WiFiCore::requestSSID returns, so a change there has to be repeated
// here.
constexpr std::array<CodeTexts, 3> kSSIDTexts{{
    {0, "the network's name was passed to the SSID callback"},
    {5, "WiFi is off, or the interface is not connected"},
    {6, "no WiFi interface, no NetworkManager, or no SSID callback set"},
}};

// Rows are found by value, not by position, so their order is free; 8 stands last here although 10
// comes before it.
constexpr std::array<CodeTexts, 5> kSecurityTexts{{
    {0, "open"},
    {4, "WPA or WPA2 personal"},
    {7, "WPA3 personal"},
    {10, "WEP, enterprise or OWE"},
    {8, "no WiFi interface, not connected, or unknown security"},
}};

constexpr std::array<CodeTexts, 3> kSearchTexts{{
    {0, "an instrument was found"},
    {1, "the named instrument could not be resolved"},
    {2, "the search ended with instruments unresolved or none found"},
}};

// Scans from the front and returns the first match, so a code should appear once per table. With
// kSSIDTexts, 5 stops at the second row, while 3 matches nothing and gives the caller's fallback.
template <std::size_t N>
const char* textOf(const std::array<CodeTexts, N>& table, int code, const char* otherwise) {
  for (const auto& [value, text] : table)
    if (value == code) return text;
  return otherwise;
}

}  // namespace

extern "C" {

TOLVANE_API const char* TolvaneLinkStateText(int state) {
  // Accepts 0 to 7. The sign is tested first because the cast would turn a negative state into a
  // huge unsigned index.
  if (state < 0 || static_cast<std::size_t>(state) >= kStateTexts.size()) return "unknown link state";
  return kStateTexts[static_cast<std::size_t>(state)];
}

TOLVANE_API const char* TolvaneSSIDResultText(int result) {
  return textOf(kSSIDTexts, result, "unknown SSID result");
}

TOLVANE_API const char* TolvaneSecurityTypeText(int securityType) {
  return textOf(kSecurityTexts, securityType, "unknown security type");
}

TOLVANE_API const char* TolvaneSearchResultText(int result) {
  return textOf(kSearchTexts, result, "unknown search result");
}

}  // extern "C"
