// Decoding of the DNS record data that a record browser hands over. The
// bytes come from the network (through the local mDNS daemon) and are
// checked completely.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat::net {

inline constexpr std::uint16_t kDnsClassIn = 1;
inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypeAaaa = 28;
inline constexpr std::uint16_t kDnsTypeSrv = 33;

// A domain name as its labels, unescaped ("host", "local").
using DnsName = std::vector<std::string>;

struct SrvRecord {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  DnsName target;
};

// An uncompressed name in wire format starting at offset; on success offset
// is moved past it. Compression pointers, labels over 63 bytes, names over
// 255 bytes and names that run past the end are refused.
std::optional<DnsName> parseDnsName(const std::uint8_t* data, std::size_t size, std::size_t& offset);

// SRV record data (RFC 2782): priority, weight, port, target; nothing may
// follow the target.
std::optional<SrvRecord> parseSrvRecord(const std::uint8_t* data, std::size_t size);

// A and AAAA record data: exactly 4 or 16 bytes.
std::optional<std::array<std::uint8_t, 4>> parseARecord(const std::uint8_t* data, std::size_t size);
std::optional<std::array<std::uint8_t, 16>> parseAaaaRecord(const std::uint8_t* data, std::size_t size);

}  // namespace plat::net
