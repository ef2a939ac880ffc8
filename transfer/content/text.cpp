/*
 * Walks UTF-8 text one character at a time to filter it for XML, to check it, or to cut it short.
 * decodeOne reports what stands at the front and how many bytes it took; the filter and the check
 * both drop those bytes and repeat until nothing is left. Since the two share the decoder and
 * isXmlCharacter, filtered text passes the check. Truncation looks only at the bytes around the
 * cut and decodes nothing.
 */
#include "transfer/content/text.h"

#include <cstdint>

namespace carrow {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

struct Decoded {
  char32_t codePoint;  // kInvalid for an ill-formed sequence
  size_t length;       // bytes consumed: the character, or the maximal subpart
};

bool inRange(uint8_t byte, uint8_t low, uint8_t high) { return byte >= low && byte <= high; }

// Decodes one character at the start of text (not empty), following the
// well-formed byte sequences of UTF-8.
Decoded decodeOne(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  size_t length;
  // The second byte's range narrows for four leads: E0 and F0 would otherwise admit overlong
  // forms, ED the surrogates, and F4 values above U+10FFFF.
  uint8_t secondLow = 0x80, secondHigh = 0xBF;
  char32_t value;
  if (inRange(lead, 0xC2, 0xDF)) {
    length = 2;
    value = lead & 0x1F;
  } else if (inRange(lead, 0xE0, 0xEF)) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (inRange(lead, 0xF0, 0xF4)) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return {kInvalid, 1};
  }
  for (size_t i = 1; i < length; ++i) {
    const bool ok = i < text.size() &&
                    (i == 1 ? inRange(byte(i), secondLow, secondHigh) : inRange(byte(i), 0x80, 0xBF));
    // The offending byte is not counted, so decoding resumes at it: E2 82 41 consumes two bytes
    // and leaves 41 to be read as the letter A.
    if (!ok) return {kInvalid, i};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  return {value, length};
}

bool isXmlCharacter(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

std::string sanitizeXmlText(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  while (!text.empty()) {
    const Decoded decoded = decodeOne(text);
    if (decoded.codePoint == kInvalid) {
      clean += kReplacementCharacter;
    } else if (isXmlCharacter(decoded.codePoint)) {
      clean += text.substr(0, decoded.length);
    }
    text.remove_prefix(decoded.length);
  }
  return clean;
}

bool isCleanXmlText(std::string_view text) {
  while (!text.empty()) {
    const Decoded decoded = decodeOne(text);
    if (decoded.codePoint == kInvalid || !isXmlCharacter(decoded.codePoint)) return false;
    text.remove_prefix(decoded.length);
  }
  return true;
}

std::string_view truncateUtf8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // Step back over at most three continuation bytes to the start of the
  // character that the cut would split.
  size_t cut = maxBytes;
  for (int steps = 0; steps < 3 && cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80; ++steps) --cut;
  // Still on a continuation byte here means ill-formed text with no character start in reach, so
  // the cut goes back to maxBytes.
  if ((static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) cut = maxBytes;
  return text.substr(0, cut);
}

}  // namespace carrow
