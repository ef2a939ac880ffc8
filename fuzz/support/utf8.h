// A strict UTF-8 check of the fuzz targets' own, independent of the code
// under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzzsupport {

// Strict UTF-8: shortest forms, no surrogates, at most U+10FFFF; with
// noncharacters false also none of U+FDD0-U+FDEF and U+xFFFE, U+xFFFF (as
// Avahi checks names).
inline bool validUtf8(std::string_view text, bool noncharacters = true) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = s[i];
    std::size_t length;
    std::uint32_t c;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2;
      c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3;
      c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4;
      c = b & 0x07;
    } else {
      return false;
    }
    if (i + length > n) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    static constexpr std::uint32_t kMinimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMinimum[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
    if (!noncharacters && ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE)) return false;
    i += length;
  }
  return true;
}

}  // namespace fuzzsupport
