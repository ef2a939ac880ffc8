/*
 * Produces the identity codes an update compares against: the defaults, with a pair replaced only
 * when its environment variable parses as a whole. A half-valid override therefore never mixes
 * with a default byte, and one bad variable leaves the other pairs unaffected.
 */
#include "firmware/engine/identity_settings.h"

#include <cstdlib>
#include <string>

#include "firmware/engine/update_log.h"

namespace praxen {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void applyOverride(const char* variable, std::array<std::uint8_t, 2>& value) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return;
  if (auto parsed = parseCodePair(text)) {
    value = *parsed;
    return;
  }
  char kept[5];
  std::snprintf(kept, sizeof kept, "%02X%02X", value[0], value[1]);
  // Quotes at most 32 characters of the variable, so an overlong value cannot flood the log.
  updateLog(std::string(variable) + " \"" + std::string(text).substr(0, 32) +
            "\" is not four hex digits of two bytes below 0x80; keeping " + kept);
}

}  // namespace

std::optional<std::array<std::uint8_t, 2>> parseCodePair(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  std::array<std::uint8_t, 2> out{};
  for (std::size_t i = 0; i < 2; ++i) {
    const int high = hexDigit(text[2 * i]);
    const int low = hexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "6A01" gives 6 * 16 + 10 = 106, then 1. A byte of 0x80 or more is refused because SysEx data
    // bytes carry only seven bits.
    const int byte = high * 16 + low;
    if (byte >= 0x80) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(byte);
  }
  return out;
}

IdentitySettings identitySettingsFromEnvironment() {
  IdentitySettings settings;
  applyOverride("PRAXEN_FAMILY_CODE", settings.family);
  applyOverride("PRAXEN_MODEL_CODE", settings.model);
  applyOverride("PRAXEN_REVISION_CODES", settings.revision);
  return settings;
}

}  // namespace praxen
