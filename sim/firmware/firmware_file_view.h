// The simulated instrument's own reading of a firmware file and of the
// identity it answers with, written apart from libpraxen's reader and
// settings, so that a fault of the library's reader is not shared by the
// instrument that checks it.
//
// A firmware file: blocks of a 128-byte header (name in bytes 0-23, NUL
// padded; data length in bytes 124-127, little-endian) and the data.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace sim::firmware {

using HeaderBytes = std::array<std::uint8_t, 128>;

// The name (up to the first NUL, at most 24 characters) and data length.
std::string headerName(const HeaderBytes& header);
std::uint32_t headerDataLength(const HeaderBytes& header);

// The Identity Reply's family and model codes and fixed revision bytes:
// 6A01, 0200 and 0100 unless PRAXEN_FAMILY_CODE, PRAXEN_MODEL_CODE or
// PRAXEN_REVISION_CODES give four hex digits of two bytes below 0x80.
struct Identity {
  std::array<std::uint8_t, 2> family{0x6A, 0x01};
  std::array<std::uint8_t, 2> model{0x02, 0x00};
  std::array<std::uint8_t, 2> revision{0x01, 0x00};  // byte 11, byte 13
};
Identity identityFromEnvironment();

class FirmwareFileView {
 public:
  struct Block {
    std::uint64_t offset = 0;  // of its header
    HeaderBytes header{};
  };

  // Walks the file's whole blocks; a file that cannot be read has none, and
  // the walk stops at the first header or data the file does not hold.
  explicit FirmwareFileView(const std::string& path);

  const std::vector<Block>& blocks() const { return blocks_; }
  // Reads count bytes at offset; false when the file does not hold them.
  bool read(std::uint64_t offset, std::uint8_t* out, std::size_t count);

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;  // where the next read begins without a seek
  std::vector<Block> blocks_;
};

}  // namespace sim::firmware
