// Checksum of bulk messages: the seven-bit complement of the sum of the
// bytes from offset 7 (the fixed 0x0C) up to the last payload byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace carrow {

// Checksum for a complete bulk message (including its checksum and end
// byte). Nothing when the message is shorter than 10 bytes, which leaves
// no byte to cover.
std::optional<uint8_t> bulkChecksum(std::span<const uint8_t> message);

// True when the byte before the end byte equals the checksum of the
// message; false for a message too short to carry one.
bool hasValidChecksum(std::span<const uint8_t> message);

}  // namespace carrow
