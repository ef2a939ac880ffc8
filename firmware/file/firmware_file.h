// Firmware files: a plain sequence of blocks, each a 128-byte header
// followed by the block's data. No file header.
//
//   bytes 0-23     block name, ASCII, NUL-padded (24 characters fill it)
//   bytes 24-123   passed to the instrument unchanged
//   bytes 124-127  data length, unsigned 32-bit little-endian
//
// The file is outside input. The reader checks every length against what
// is left of the file before it reads or skips anything, never allocates
// by a length it read, and compares a block name only within its 24 bytes.
// Data is read in pieces of the caller's size, so a block of any length
// costs no more memory than one packet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace praxen {

inline constexpr std::size_t kBlockHeaderSize = 128;
inline constexpr std::size_t kBlockNameSize = 24;
inline constexpr std::size_t kBlockLengthOffset = 124;

enum class BlockKind { Installer, Boot, Program, Wave, Unknown };

// The kind named by a 24-byte name field: the name ends at the first NUL
// or at the end of the field.
BlockKind blockKindOfName(std::span<const std::uint8_t, kBlockNameSize> field);

struct BlockHeader {
  std::array<std::uint8_t, kBlockHeaderSize> bytes{};

  std::uint32_t dataLength() const;
  BlockKind kind() const;
  // The name as text, at most 24 characters (for messages).
  std::string name() const;
};

class FirmwareFileReader {
 public:
  enum class Status {
    Ok,
    CannotOpen,     // the file cannot be opened or its size read
    ReadFailed,     // a read or seek failed, or the file ended early
    HeaderWithoutData,  // fewer than 129 bytes left where a header begins
    DataBeyondEnd,  // a header announces more data than the file holds
  };

  FirmwareFileReader() = default;
  ~FirmwareFileReader() { close(); }
  FirmwareFileReader(const FirmwareFileReader&) = delete;
  FirmwareFileReader& operator=(const FirmwareFileReader&) = delete;

  Status open(const std::string& path);
  void close();
  bool isOpen() const { return file_ != nullptr; }
  // The open file's descriptor (-1 when closed), for reads at a position of
  // their own (pread) that leave this reader's position alone.
  int descriptor() const;

  std::uint64_t size() const { return size_; }
  std::uint64_t position() const { return position_; }
  std::uint64_t remaining() const { return size_ - position_; }

  // Reads the next block header. The header must be followed by at least
  // one more byte, and its data length must fit in what follows it.
  Status readHeader(BlockHeader& header);
  // Reads exactly out.size() bytes (no more than remaining()).
  Status read(std::span<std::uint8_t> out);
  // Moves forward by count bytes (no more than remaining()).
  Status skip(std::uint64_t count);

 private:
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
};

}  // namespace praxen
