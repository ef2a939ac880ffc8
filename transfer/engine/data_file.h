// Reading the data file of a piece being sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "transfer/content/result.h"

namespace carrow {

// At most the first maxBytes bytes of the regular file at path. A file
// that does not exist reads as empty; anything else that cannot be read
// fails.
Result<std::vector<uint8_t>> readDataFilePrefix(const std::string& path, size_t maxBytes);

// The seven-bit encoding of a sample's or the project's data file, read
// and encoded a packet's slice at a time, so that sending a piece holds one
// packet's worth of it rather than the whole file and its encoded copy.
// The file stays open from open() to close() (or destruction).
class EncodedDataFile {
 public:
  EncodedDataFile() = default;
  ~EncodedDataFile() { close(); }
  EncodedDataFile(const EncodedDataFile&) = delete;
  EncodedDataFile& operator=(const EncodedDataFile&) = delete;

  // Opens the regular file at path, whose first decodedSize bytes are the
  // data. A missing file reads as empty; a file shorter than decodedSize
  // fails, as does anything that cannot be opened.
  Status open(const std::string& path, uint32_t decodedSize);
  void close();
  bool isOpen() const { return open_; }

  // Encoded bytes [offset, offset + size) of the data (within its encoded
  // size): reads only the groups of seven decoded bytes that cover them.
  // Valid until the next call. Fails when the file can no longer be read
  // or has shrunk.
  Result<std::span<const uint8_t>> slice(uint32_t offset, uint32_t size);

 private:
  int fd_ = -1;
  bool open_ = false;
  std::string path_;
  uint32_t decodedSize_ = 0;
  std::vector<uint8_t> decoded_;  // reused from slice to slice
  std::vector<uint8_t> encoded_;
};

}  // namespace carrow
