// The simulator's own small reading and cutting of BLE MIDI packets (the
// instrument's side of the link; libhollin's parser and packetizer are the
// host's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sim::ble {

using Packet = std::vector<std::uint8_t>;

// The MIDI bytes of one BLE MIDI packet: the header byte goes, and so does
// every timestamp byte (a byte with bit 7 set that does not follow one).
std::vector<std::uint8_t> midiBytesOf(std::span<const std::uint8_t> packet);

// One message as BLE MIDI packets of at most length bytes, all with the
// timestamp 0: a System Exclusive message as 80 80 F0 and data, continuation
// packets of 80 and data, and the closing F7 after a timestamp byte (in a
// packet of its own when the last one has no room); any other message as
// 80 80 and its bytes. Lengths below 5 are taken as 5.
std::vector<Packet> packetsOf(std::span<const std::uint8_t> message, std::size_t length);

}  // namespace sim::ble
