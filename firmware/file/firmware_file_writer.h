// Writes firmware files for tests, benchmarks and the command-line host:
// blocks of chosen names and data sizes, with data that differs from block
// to block and from byte to byte, so that a byte out of place shows.
//
// Writes in pieces: a block of any size costs a fixed amount of memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace praxen {

struct BlockSpec {
  std::string name;        // at most 24 bytes are kept
  std::uint32_t dataSize = 0;
};

// The four blocks an instrument's firmware carries, with the given sizes.
std::vector<BlockSpec> standardBlocks(std::uint32_t installer, std::uint32_t boot, std::uint32_t program,
                                      std::uint32_t wave);

// Writes the file (replacing one of that name). False, with error set to
// the path and the cause, when it cannot be written.
bool writeFirmwareFile(const std::string& path, const std::vector<BlockSpec>& blocks, std::string* error = nullptr);

// Byte `offset` of the data of block `index` in a file from writeFirmwareFile.
std::uint8_t firmwareDataByte(std::size_t index, std::uint64_t offset);

}  // namespace praxen
