#include "transfer/framing/checksum.h"

#include <algorithm>
#include <cstring>

#include "transfer/framing/protocol.h"

namespace carrow {

namespace {

// Sum of the bytes, eight at a time: each word's bytes are added into four
// 16-bit lanes (even and odd bytes), 128 words per round so that no lane
// passes 128 * 510 < 65536, then the lanes are added up.
unsigned sumOfBytes(const uint8_t* bytes, size_t count) {
  constexpr uint64_t kEvenBytes = 0x00FF00FF00FF00FFULL;
  constexpr size_t kWordsPerRound = 128;
  unsigned sum = 0;
  while (count >= sizeof(uint64_t)) {
    const size_t words = std::min(count / sizeof(uint64_t), kWordsPerRound);
    uint64_t lanes = 0;
    for (size_t i = 0; i < words; ++i) {
      uint64_t word;
      std::memcpy(&word, bytes + i * sizeof word, sizeof word);
      lanes += (word & kEvenBytes) + ((word >> 8) & kEvenBytes);
    }
    sum += static_cast<unsigned>((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48));
    bytes += words * sizeof(uint64_t);
    count -= words * sizeof(uint64_t);
  }
  for (size_t i = 0; i < count; ++i) sum += bytes[i];
  return sum;
}

}  // namespace

std::optional<uint8_t> bulkChecksum(std::span<const uint8_t> message) {
  if (message.size() < kMinChecksumMessageSize) return std::nullopt;
  const unsigned sum = sumOfBytes(message.data() + kChecksumStartOffset,
                                  message.size() - kBulkTrailerSize - kChecksumStartOffset);
  const unsigned remainder = sum % 128;
  return static_cast<uint8_t>(remainder == 0 ? 0 : 128 - remainder);
}

bool hasValidChecksum(std::span<const uint8_t> message) {
  const std::optional<uint8_t> expected = bulkChecksum(message);
  return expected && message[message.size() - 2] == *expected;
}

}  // namespace carrow
