/*
 * Builds DNS record data byte by byte; an empty result means that the input does not fit.
 */
#include "sim/tcp/dns_wire.h"

namespace sim {

std::vector<std::uint8_t> encodeDnsName(const std::vector<std::string>& labels) {
  std::vector<std::uint8_t> out;
  for (const std::string& label : labels) {
    // A length byte goes up to 63, as its top two bits are kept for compression pointers, and a
    // zero length would end the name early.
    if (label.empty() || label.size() > 63) return {};
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  // With this closing zero, the labels "_vizud" and "local" take 1 + 6 + 1 + 5 + 1 = 14 bytes.
  out.push_back(0);
  // The limit counts the length bytes and the closing zero too.
  if (out.size() > 255) return {};
  return out;
}

std::vector<std::uint8_t> encodeSrvRecord(std::uint16_t priority, std::uint16_t weight, std::uint16_t port,
                                          const std::vector<std::string>& target) {
  std::vector<std::uint8_t> out = {
      static_cast<std::uint8_t>(priority >> 8), static_cast<std::uint8_t>(priority),
      static_cast<std::uint8_t>(weight >> 8),   static_cast<std::uint8_t>(weight),
      static_cast<std::uint8_t>(port >> 8),     static_cast<std::uint8_t>(port),
  };
  const std::vector<std::uint8_t> name = encodeDnsName(target);
  if (name.empty()) return {};
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

std::vector<std::uint8_t> encodeTxtRecord(const std::vector<std::string>& strings) {
  std::vector<std::uint8_t> out;
  for (const std::string& s : strings) {
    if (s.size() > 255) return {};
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  // No strings still give one zero byte, so an empty result can only mean failure.
  if (out.empty()) out.push_back(0);
  return out;
}

}  // namespace sim
