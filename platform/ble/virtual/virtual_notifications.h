// How a simulated BLE MIDI peripheral cuts the MIDI bytes it sends into
// notification packets: messages back to back, each status byte with a
// timestamp byte before it, as many as fit a packet of the given length; a
// SysEx continues in packets that carry its data right after the header,
// and its F7 has a timestamp byte before it. Data bytes in running status
// follow their message and repeat the status in a new packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace plat::ble::virt {

// length is at least 5 (smaller values are taken as 5); timestamp is the
// 13-bit millisecond time stamped on every packet.
std::vector<std::vector<std::uint8_t>> cutIntoNotifications(std::span<const std::uint8_t> bytes, std::size_t length,
                                                            std::uint16_t timestamp);

}  // namespace plat::ble::virt
