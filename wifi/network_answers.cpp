/*
 * Turns the network backend's report into a numeric security code and SSID text that is valid
 * UTF-8 whatever bytes came in. The functions keep no state and depend only on their argument.
 */
#include "wifi/network_answers.h"

#include <cstddef>
#include <cstdint>

namespace wifi {
namespace {

constexpr int kOpen = 0;
constexpr int kPersonal = 4;
constexpr int kWPA3Personal = 7;
constexpr int kUnknown = 8;
constexpr int kOther = 10;

// The lead byte tells how many continuation bytes follow, and each adds six bits. C3 A9 starts
// with 3 and becomes (3 << 6) | 0x29 = 0xE9, which is above the two-byte minimum of 0x80.
bool isValidUtf8(const std::string& text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    std::size_t extra;
    std::uint32_t codePoint;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      codePoint = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      codePoint = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      codePoint = c & 0x07;
    } else {
      return false;
    }
    // n - i counts the lead byte too, so it must exceed extra: E2 82 at the end leaves 2 with
    // extra 2 and is refused.
    if (n - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode.
    static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (codePoint < kMinimum[extra] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

int securityTypeAnswer(const plat::net::WifiState& state) {
  using plat::net::WifiSecurity;
  if (!state.hasInterface) return kUnknown;
  switch (state.security) {
    case WifiSecurity::Open:
      return kOpen;
    case WifiSecurity::WPAPersonal:
    case WifiSecurity::WPA2Personal:
    case WifiSecurity::WPAPersonalMixed:
      return kPersonal;
    case WifiSecurity::WPA3Personal:
    case WifiSecurity::WPA3Transition:
      return kWPA3Personal;
    case WifiSecurity::WEP:
    case WifiSecurity::Enterprise:
    case WifiSecurity::OWE:
    case WifiSecurity::OWETransition:
      return kOther;
    case WifiSecurity::Unknown:
      break;
  }
  return kUnknown;
}

std::string ssidAsUtf8(const std::string& ssid) {
  // Without a NUL, find answers npos and substr keeps the whole string.
  const std::string bytes = ssid.substr(0, ssid.find('\0'));
  if (isValidUtf8(bytes)) return bytes;
  std::string text;
  text.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto c = static_cast<std::uint8_t>(ch);
    if (c < 0x80) {
      text += ch;
    } else {
      // A Latin-1 byte is its own code point and needs two bytes from 0x80 up: E9 becomes C3 A9.
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

}  // namespace wifi
