// Blocks of the instrument's audio stream and its commands, as bytes.
//
// A block is an 8-byte header (four tag characters, the body length as
// unsigned 32-bit little-endian) and the body. A command is four characters
// and four zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Appends the header of tag with length (no body).
void appendHeader(std::vector<std::uint8_t>& out, const char* tag, std::uint32_t length);

// Appends a whole block: header and body.
void appendBlock(std::vector<std::uint8_t>& out, const char* tag, const std::uint8_t* body, std::size_t length);

// Cuts bytes received from the host into 8-byte commands, however they
// arrive.
class CommandReader {
 public:
  // Appends the commands completed by these bytes ("STTR", "ENDR", or
  // whatever four characters came) to out.
  void feed(const std::uint8_t* data, std::size_t size, std::vector<std::string>& out);

 private:
  std::uint8_t pending_[8] = {};
  std::size_t held_ = 0;
};

}  // namespace sim
