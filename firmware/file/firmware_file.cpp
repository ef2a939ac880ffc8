#include "firmware/file/firmware_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace praxen {
namespace {

// Larger than a packet, so that packet-sized reads seldom reach the disk.
constexpr std::size_t kReadBuffer = 1 << 18;

}  // namespace

BlockKind blockKindOfName(std::span<const std::uint8_t, kBlockNameSize> field) {
  const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  const std::string_view name(reinterpret_cast<const char*>(field.data()),
                              static_cast<std::size_t>(end - field.begin()));
  // The comparison is exact and case-sensitive, so "program" or "Program2" is Unknown.
  if (name == "Installer") return BlockKind::Installer;
  if (name == "Boot") return BlockKind::Boot;
  if (name == "Program") return BlockKind::Program;
  if (name == "Wave") return BlockKind::Wave;
  return BlockKind::Unknown;
}

std::uint32_t BlockHeader::dataLength() const {
  const std::uint8_t* p = bytes.data() + kBlockLengthOffset;
  // Each byte is widened before its shift, since p[3] << 24 on a plain int could overflow. Bytes
  // 00 01 00 00 give 256.
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

BlockKind BlockHeader::kind() const {
  return blockKindOfName(std::span<const std::uint8_t, kBlockNameSize>(bytes.data(), kBlockNameSize));
}

std::string BlockHeader::name() const {
  const auto end = std::find(bytes.begin(), bytes.begin() + kBlockNameSize, std::uint8_t{0});
  return std::string(bytes.begin(), end);
}

FirmwareFileReader::Status FirmwareFileReader::open(const std::string& path) {
  // Closing first lets one reader serve several files, and leaves it closed when this open fails.
  close();
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return Status::CannotOpen;
  struct stat info {};
  // Only a regular file has a size that the later bounds checks can build on; a pipe or directory
  // is refused.
  if (::fstat(::fileno(file), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
    std::fclose(file);
    return Status::CannotOpen;
  }
  // The buffer must be set before the first read on the stream.
  std::setvbuf(file, nullptr, _IOFBF, kReadBuffer);
  file_ = file;
  size_ = static_cast<std::uint64_t>(info.st_size);
  position_ = 0;
  return Status::Ok;
}

void FirmwareFileReader::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  size_ = 0;
  position_ = 0;
}

FirmwareFileReader::Status FirmwareFileReader::readHeader(BlockHeader& header) {
  if (!isOpen()) return Status::ReadFailed;
  // Exactly 128 bytes left is still refused, and so is the end of the file. A caller recognises a
  // regular end by remaining() being 0 before it calls.
  if (remaining() <= kBlockHeaderSize) return Status::HeaderWithoutData;
  if (Status s = read(header.bytes); s != Status::Ok) return s;
  // The position is already past the header here, so on DataBeyondEnd the header is filled in and
  // can be named in a message.
  if (header.dataLength() > remaining()) return Status::DataBeyondEnd;
  return Status::Ok;
}

int FirmwareFileReader::descriptor() const { return file_ != nullptr ? ::fileno(file_) : -1; }

FirmwareFileReader::Status FirmwareFileReader::read(std::span<std::uint8_t> out) {
  if (!isOpen() || out.size() > remaining()) return Status::ReadFailed;
  if (out.empty()) return Status::Ok;
  if (std::fread(out.data(), 1, out.size(), file_) != out.size()) return Status::ReadFailed;
  // Advances only after a full read; after a short one position_ no longer matches the stream.
  position_ += out.size();
  return Status::Ok;
}

FirmwareFileReader::Status FirmwareFileReader::skip(std::uint64_t count) {
  if (!isOpen() || count > remaining()) return Status::ReadFailed;
  // Cannot wrap, because count is at most size_ - position_.
  const std::uint64_t target = position_ + count;
  if (target > static_cast<std::uint64_t>(INT64_MAX) ||
      ::fseeko(file_, static_cast<off_t>(target), SEEK_SET) != 0) {
    return Status::ReadFailed;
  }
  position_ = target;
  return Status::Ok;
}

}  // namespace praxen
