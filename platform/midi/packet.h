// A MIDI packet list as the platform hands it over: packets of a 64-bit
// timestamp and up to 65535 bytes (the 16-bit length of a packet). Views
// only: the bytes belong to whoever passes the list and are valid during
// the call that receives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace plat::midi {

struct Packet {
  std::uint64_t timestamp = 0;
  std::span<const std::uint8_t> bytes;
};

using PacketList = std::span<const Packet>;

// The longest packet a packet list can carry.
inline constexpr std::size_t kMaxPacketLength = 65535;

}  // namespace plat::midi
