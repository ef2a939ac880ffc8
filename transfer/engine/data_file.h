// Reading the data file of a piece being sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "transfer/content/result.h"

namespace carrow {

// At most the first maxBytes bytes of the regular file at path. A file
// that does not exist reads as empty; anything else that cannot be read
// fails.
Result<std::vector<uint8_t>> readDataFilePrefix(const std::string& path, size_t maxBytes);

// The seven-bit block encoding of bytes (groups of seven become eight).
std::vector<uint8_t> encodeSevenBit(const std::vector<uint8_t>& bytes);

}  // namespace carrow
