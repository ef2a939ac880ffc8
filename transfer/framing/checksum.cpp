#include "transfer/framing/checksum.h"

#include "transfer/framing/protocol.h"

namespace carrow {

std::optional<uint8_t> bulkChecksum(std::span<const uint8_t> message) {
  if (message.size() < kMinChecksumMessageSize) return std::nullopt;
  unsigned sum = 0;
  for (size_t i = kChecksumStartOffset; i + kBulkTrailerSize < message.size(); ++i) sum += message[i];
  const unsigned remainder = sum % 128;
  return static_cast<uint8_t>(remainder == 0 ? 0 : 128 - remainder);
}

bool hasValidChecksum(std::span<const uint8_t> message) {
  const std::optional<uint8_t> expected = bulkChecksum(message);
  return expected && message[message.size() - 2] == *expected;
}

}  // namespace carrow
