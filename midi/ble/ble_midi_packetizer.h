// Wraps one outgoing MIDI message into BLE MIDI packets of at most the
// peripheral's write length W, in the published BLE-MIDI layout with
// timestamp 0 throughout (header byte 80, every timestamp byte 80):
//  - a System Exclusive message: 80 80 F0 and as many data bytes as fit,
//    then continuation packets of 80 and data bytes; the closing F7 always
//    has its timestamp byte before it (80 F7), in a packet of its own when
//    the last one has no room for both. A message that begins with F0 and
//    has no F7 is split the same way, without an end. Real-time bytes
//    inside it travel as 80 and the byte;
//  - every other status byte starts a packet of its own (80 80 and the
//    status); its data bytes follow, and further data bytes in running
//    status too, as long as whole messages fit: a message that does not fit
//    begins a new packet that repeats the status byte.
// A data byte that belongs to no status byte cannot be sent in this layout:
// such a message is refused whole.
//
// Pure: no threads, no logging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hollin {

using BlePacket = std::vector<std::uint8_t>;

// The smallest write length that carries every message: a channel message
// of three bytes takes a packet of five (header, timestamp, status, two
// data bytes). Every BLE link offers at least 20 (ATT MTU 23 less 3).
inline constexpr std::size_t kMinimumBleWriteLength = 5;

enum class BlePackResult {
  Packed,
  WriteLengthTooSmall,  // below kMinimumBleWriteLength
  DataWithoutStatus,    // a data byte that no status byte owns
};

// Packs message into packets (appended); on a refusal nothing is appended.
// An empty message gives no packet.
BlePackResult packBleMidiMessage(std::span<const std::uint8_t> message, std::size_t writeLength,
                                 std::vector<BlePacket>& packets);

}  // namespace hollin
