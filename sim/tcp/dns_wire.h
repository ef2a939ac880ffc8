// DNS record data in wire format, for records the simulator publishes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// A name from its labels ("My Instrument", "_vizud", "_ure", "local"), each
// at most 63 bytes, uncompressed. Empty on a label that does not fit.
std::vector<std::uint8_t> encodeDnsName(const std::vector<std::string>& labels);

// SRV record data: priority, weight, port, target.
std::vector<std::uint8_t> encodeSrvRecord(std::uint16_t priority, std::uint16_t weight, std::uint16_t port,
                                          const std::vector<std::string>& target);

// TXT record data: length-prefixed strings; one empty string when none.
std::vector<std::uint8_t> encodeTxtRecord(const std::vector<std::string>& strings);

}  // namespace sim
