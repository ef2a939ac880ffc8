// The values that the instrument's Identity Reply must carry: family code
// and model code (bytes 6-9) and the two fixed bytes of its revision field
// (bytes 11 and 13).
//
// Defaults live here and nowhere else. Each can be overridden by the
// environment, read when an update starts (the simulator reads the same):
//   PRAXEN_FAMILY_CODE     four hex digits, the two bytes as sent ("6A01")
//   PRAXEN_MODEL_CODE      four hex digits ("0200")
//   PRAXEN_REVISION_CODES  four hex digits: byte 11, then byte 13 ("0100")
// Every byte must be below 0x80. An ill-formed value is refused with a log
// line, and the default is kept.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace praxen {

struct IdentitySettings {
  std::array<std::uint8_t, 2> family{0x6A, 0x01};
  std::array<std::uint8_t, 2> model{0x02, 0x00};
  std::array<std::uint8_t, 2> revision{0x01, 0x00};  // byte 11, byte 13

  bool operator==(const IdentitySettings&) const = default;
};

// The defaults with every well-formed environment override applied.
IdentitySettings identitySettingsFromEnvironment();

// Two seven-bit bytes from exactly four hex digits; nothing otherwise.
std::optional<std::array<std::uint8_t, 2>> parseCodePair(std::string_view text);

}  // namespace praxen
