/*
 * Converts identifiers between 16 raw bytes and hyphenated text, and makes new ones. Parsing
 * accepts exactly the layout that formatting writes, plus upper-case digits. A new identifier is
 * filled from the kernel's random source, gets its version and variant bits, and is then formatted
 * like any other.
 */
#include "transfer/content/uuid.h"

#include <sys/random.h>

#include <cerrno>

namespace carrow {
namespace {

constexpr size_t kTextLength = 36;

bool isHyphenPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<UuidBytes> parseUuid(std::string_view text) {
  if (text.size() != kTextLength) return std::nullopt;
  UuidBytes bytes{};
  size_t digit = 0;
  for (size_t i = 0; i < kTextLength; ++i) {
    if (isHyphenPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int value = hexValue(text[i]);
    if (value < 0) return std::nullopt;
    // Two digits build one byte, high half first: "3f" gives 03, then 3f. The 32 digits beside the
    // four hyphens fill all 16 bytes.
    bytes[digit / 2] = static_cast<uint8_t>((bytes[digit / 2] << 4) | value);
    ++digit;
  }
  return bytes;
}

std::string formatUuid(const UuidBytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(kTextLength);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string randomUuidString() {
  UuidBytes bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so each pass
    // continues from filled.
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    filled += static_cast<size_t>(got);
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return formatUuid(bytes);
}

}  // namespace carrow
