/*
 * Maps a firmware file into a chain of blocks and reads an identity from environment variables.
 * The constructor walks the headers once, each data length giving the place of the next, and keeps
 * only offsets and headers in memory. Data is fetched through read, which the walk uses as well
 * and which remembers where the stream stands, so that consecutive reads need no seek.
 */
#include "sim/firmware/firmware_file_view.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace sim::firmware {
namespace {

// out is written only when both bytes parse, so a missing or malformed variable leaves the
// caller's default whole: "0203" gives {0x02, 0x03}, "0280" changes nothing.
bool codePair(const char* variable, std::array<std::uint8_t, 2>& out) {
  const char* text = std::getenv(variable);
  if (text == nullptr || std::strlen(text) != 4) return false;
  std::array<std::uint8_t, 2> parsed{};
  for (int i = 0; i < 2; ++i) {
    char digits[3] = {text[2 * i], text[2 * i + 1], '\0'};
    char* end = nullptr;
    const long byte = std::strtol(digits, &end, 16);
    if (end != digits + 2 || byte < 0 || byte >= 0x80 || digits[0] == '-' || digits[0] == '+' || digits[0] == ' ') {
      return false;
    }
    parsed[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(byte);
  }
  out = parsed;
  return true;
}

}  // namespace

std::string headerName(const HeaderBytes& header) {
  // A name that fills all 24 bytes has no NUL, so the length is counted and passed on.
  std::size_t n = 0;
  while (n < 24 && header[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(header.data()), n);
}

std::uint32_t headerDataLength(const HeaderBytes& header) {
  return static_cast<std::uint32_t>(header[124]) | static_cast<std::uint32_t>(header[125]) << 8 |
         static_cast<std::uint32_t>(header[126]) << 16 | static_cast<std::uint32_t>(header[127]) << 24;
}

Identity identityFromEnvironment() {
  Identity identity;
  codePair("PRAXEN_FAMILY_CODE", identity.family);
  codePair("PRAXEN_MODEL_CODE", identity.model);
  codePair("PRAXEN_REVISION_CODES", identity.revision);
  return identity;
}

FirmwareFileView::FirmwareFileView(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  file_.reset(std::fopen(path.c_str(), "rbe"));
  if (!file_) return;
  size_ = static_cast<std::uint64_t>(info.st_size);
  for (std::uint64_t at = 0; at + 128 <= size_;) {
    Block block;
    block.offset = at;
    if (!read(at, block.header.data(), block.header.size())) break;
    // The sum is 64 bits wide, so a huge length cannot wrap round. A header at 0 with 200 data
    // bytes puts the next one at 328.
    const std::uint64_t end = at + 128 + headerDataLength(block.header);
    if (end > size_) break;
    blocks_.push_back(block);
    at = end;
  }
}

bool FirmwareFileView::read(std::uint64_t offset, std::uint8_t* out, std::size_t count) {
  // Subtracting avoids the overflow that offset + count could have; the test before it keeps the
  // difference from going below zero.
  if (!file_ || offset > size_ || count > size_ - offset) return false;
  if (offset != position_ && ::fseeko(file_.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  position_ = offset;
  if (count == 0) return true;
  if (std::fread(out, 1, count, file_.get()) != count) {
    // After a short read the stream's place is unknown. No valid offset equals this value, so the
    // next read has to seek.
    position_ = UINT64_MAX;
    return false;
  }
  position_ = offset + count;
  return true;
}

}  // namespace sim::firmware
