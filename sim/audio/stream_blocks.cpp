/*
 * Builds outgoing blocks by appending to a caller's buffer and cuts incoming bytes into commands,
 * keeping an unfinished one between calls.
 */
#include "sim/audio/stream_blocks.h"

#include <cstring>

namespace sim {

void appendHeader(std::vector<std::uint8_t>& out, const char* tag, std::uint32_t length) {
  // Copies four characters without looking for a terminator, so tag must hold at least four.
  out.insert(out.end(), tag, tag + 4);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
}

void appendBlock(std::vector<std::uint8_t>& out, const char* tag, const std::uint8_t* body, std::size_t length) {
  appendHeader(out, tag, static_cast<std::uint32_t>(length));
  out.insert(out.end(), body, body + length);
}

void CommandReader::feed(const std::uint8_t* data, std::size_t size, std::vector<std::string>& out) {
  for (std::size_t i = 0; i < size; ++i) {
    pending_[held_++] = data[i];
    if (held_ < sizeof pending_) continue;
    // The last four bytes are dropped unchecked.
    out.emplace_back(reinterpret_cast<const char*>(pending_), 4);
    held_ = 0;
  }
}

}  // namespace sim
