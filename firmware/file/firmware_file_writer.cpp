/*
 * Writes a firmware file block by block, each header directly followed by generated data, in the
 * layout FirmwareFileReader expects. The data depends only on block index and offset, so a test
 * can recompute any byte with firmwareDataByte instead of keeping a copy. A failure ends the
 * writing at once and leaves the partial file in place.
 */
#include "firmware/file/firmware_file_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "firmware/file/firmware_file.h"

namespace praxen {

std::vector<BlockSpec> standardBlocks(std::uint32_t installer, std::uint32_t boot, std::uint32_t program,
                                      std::uint32_t wave) {
  return {{"Installer", installer}, {"Boot", boot}, {"Program", program}, {"Wave", wave}};
}

std::uint8_t firmwareDataByte(std::size_t index, std::uint64_t offset) {
  // A cheap mix of block and position: neighbouring bytes, blocks and
  // 256-byte strides all differ.
  std::uint64_t x = (offset + 1) * 0x9E3779B97F4A7C15ull ^ (std::uint64_t{index} + 1) * 0xC2B2AE3D27D4EB4Full;
  // The low byte of a product depends only on the low bits of its factors; the shifts fold higher
  // bits into it, so distant offsets differ too.
  x ^= x >> 29;
  return static_cast<std::uint8_t>(x ^ (x >> 17));
}

bool writeFirmwareFile(const std::string& path, const std::vector<BlockSpec>& blocks, std::string* error) {
  auto fail = [&](const char* what) {
    if (error != nullptr) *error = path + ": " + what + ": " + std::strerror(errno);
    return false;
  };
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) return fail("cannot create the firmware file");
  std::vector<std::uint8_t> piece(1 << 16);
  for (std::size_t index = 0; index < blocks.size(); ++index) {
    const BlockSpec& block = blocks[index];
    std::array<std::uint8_t, kBlockHeaderSize> header{};
    // The header starts zeroed, which supplies the NUL padding. A name of 24 bytes or more fills
    // the field and has no NUL.
    std::memcpy(header.data(), block.name.data(), std::min(block.name.size(), kBlockNameSize));
    // The part the instrument reads: a version text and a pattern.
    const char version[] = "rav firmware 1.0";
    std::memcpy(header.data() + kBlockNameSize, version, sizeof version - 1);
    // The text takes 16 bytes from byte 24, and the pattern starts at 41, so byte 40 stays zero
    // and ends the text.
    for (std::size_t i = kBlockNameSize + sizeof version; i < kBlockLengthOffset; ++i) {
      header[i] = static_cast<std::uint8_t>(i * 7 + index);
    }
    // Lowest byte first, as dataLength() reads it: 0x00012345 becomes 45 23 01 00.
    for (int b = 0; b < 4; ++b) header[kBlockLengthOffset + b] = static_cast<std::uint8_t>(block.dataSize >> (8 * b));
    if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) {
      std::fclose(file);
      return fail("cannot write the firmware file");
    }
    // A block of 100000 bytes goes out as 65536 and then 34464. A size of 0 writes the header
    // alone; as the last block, readHeader refuses it as HeaderWithoutData.
    for (std::uint64_t done = 0; done < block.dataSize;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), block.dataSize - done));
      for (std::size_t i = 0; i < n; ++i) piece[i] = firmwareDataByte(index, done + i);
      if (std::fwrite(piece.data(), 1, n, file) != n) {
        std::fclose(file);
        return fail("cannot write the firmware file");
      }
      done += n;
    }
  }
  // Closing flushes what is still buffered, so a full disk may show only here.
  if (std::fclose(file) != 0) return fail("cannot write the firmware file");
  return true;
}

}  // namespace praxen
