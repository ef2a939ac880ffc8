/*
 * Reads a number or a boolean from the start of a text and filters text for XML, reporting no
 * errors: unreadable input gives 0, false or a shorter text.
 */
#include "sim/content/xml_text.h"

#include <cctype>
#include <cstdint>

namespace sim::content {

namespace {

std::size_t skipSpace(const std::string& t) {
  std::size_t i = 0;
  while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  return i;
}

bool xmlAllowed(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

long long parseLeadingInteger(const std::string& t) {
  std::size_t i = skipSpace(t);
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  long long value = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    // Once the value reaches 2^40, further digits are passed over without being added, so a very
    // long number stays near 1.1e13 at most and cannot overflow.
    if (value < (1LL << 40)) value = value * 10 + (t[i] - '0');
  }
  return negative ? -value : value;
}

bool parseLeadingBoolean(const std::string& t) {
  std::size_t i = skipSpace(t);
  if (i >= t.size()) return false;
  char c = t[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::string xmlSafeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char b = s[i];
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > n) {
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    std::uint32_t c = len == 1 ? b : b & (0x7F >> len);
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms and surrogates are not valid UTF-8.
    static constexpr std::uint32_t kMinimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 80 decodes to 0, below the two-byte minimum 0x80, and is refused.
    if (ok && (c < kMinimum[len] || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (!ok) {
      // Only the lead byte is dropped, so C3 41 still yields the A.
      ++i;
      continue;
    }
    if (xmlAllowed(c)) out.append(text, i, len);
    i += len;
  }
  return out;
}

}  // namespace sim::content
