// Identifiers of content pieces in their canonical text form
// (8-4-4-4-12 hexadecimal digits).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace carrow {

using UuidBytes = std::array<uint8_t, 16>;

// The 16 bytes of a canonical textual identifier (either case); nothing
// for any other text.
std::optional<UuidBytes> parseUuid(std::string_view text);

// The 36-character lower-case text of the identifier.
std::string formatUuid(const UuidBytes& bytes);

// A new random (version 4) identifier in lower-case text; empty when the
// system offers no randomness.
std::string randomUuidString();

}  // namespace carrow
