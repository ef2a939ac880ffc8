/*
 * Turns raw record bytes into typed values, answering nullopt for malformed input instead of a
 * partial result. The SRV parser reads its fixed fields and leaves the target to the name parser,
 * with an offset passing between them.
 */
#include "platform/net/linux/dns_records.h"

#include <algorithm>

namespace plat::net {
namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;

std::uint16_t readU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((static_cast<unsigned>(p[0]) << 8) | p[1]);
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixedRecord(const std::uint8_t* data, std::size_t size) {
  if (!data || size != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(data, data + N, out.begin());
  return out;
}

}  // namespace

std::optional<DnsName> parseDnsName(const std::uint8_t* data, std::size_t size, std::size_t& offset) {
  if (!data) return std::nullopt;
  DnsName name;
  std::size_t pos = offset;
  // Counts length bytes and the closing zero too: "host", "local" takes 5 + 6 + 1 = 12.
  std::size_t wireLength = 0;
  for (;;) {
    if (pos >= size) return std::nullopt;
    const std::size_t length = data[pos];
    if (length > kMaxLabel) return std::nullopt;  // pointers (0xC0) and reserved types
    wireLength += length + 1;
    if (wireLength > kMaxName) return std::nullopt;
    ++pos;
    if (length == 0) break;
    // pos is at most size here, so the subtraction cannot wrap.
    if (length > size - pos) return std::nullopt;
    name.emplace_back(reinterpret_cast<const char*>(data + pos), length);
    pos += length;
  }
  // Written only on success; after a failure the caller's offset is unchanged.
  offset = pos;
  return name;
}

std::optional<SrvRecord> parseSrvRecord(const std::uint8_t* data, std::size_t size) {
  // Six bytes of fixed fields plus at least one for the target, since even the root name has its
  // zero byte.
  if (!data || size < 7) return std::nullopt;
  SrvRecord record;
  record.priority = readU16(data);
  record.weight = readU16(data + 2);
  record.port = readU16(data + 4);
  std::size_t offset = 6;
  auto target = parseDnsName(data, size, offset);
  // The target must end exactly at the end of the data.
  if (!target || offset != size) return std::nullopt;
  record.target = std::move(*target);
  return record;
}

std::optional<std::array<std::uint8_t, 4>> parseARecord(const std::uint8_t* data, std::size_t size) {
  return fixedRecord<4>(data, size);
}

std::optional<std::array<std::uint8_t, 16>> parseAaaaRecord(const std::uint8_t* data, std::size_t size) {
  return fixedRecord<16>(data, size);
}

}  // namespace plat::net
