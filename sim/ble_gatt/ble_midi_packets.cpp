/*
 * Converts between MIDI bytes and BLE MIDI packets, without state between calls: a message cut
 * over several packets has to be joined again by the caller.
 */
#include "sim/ble_gatt/ble_midi_packets.h"

#include <algorithm>

namespace sim::ble {
namespace {
constexpr std::uint8_t kHeader = 0x80;     // timestamp 0, high part
constexpr std::uint8_t kTimestamp = 0x80;  // timestamp 0, low part
constexpr std::size_t kSmallestLength = 5;
}  // namespace

std::vector<std::uint8_t> midiBytesOf(std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> out;
  if (packet.size() < 2) return out;
  out.reserve(packet.size());
  bool afterTimestamp = false;
  for (std::size_t i = 1; i < packet.size(); ++i) {
    const std::uint8_t b = packet[i];
    // The byte after a timestamp is kept even with bit 7 set, since it is a status byte: 80 80 90
    // 3C 40 gives 90 3C 40.
    if (afterTimestamp) {
      afterTimestamp = false;
      out.push_back(b);
    } else if (b & 0x80) {
      afterTimestamp = true;
    } else {
      out.push_back(b);
    }
  }
  return out;
}

std::vector<Packet> packetsOf(std::span<const std::uint8_t> message, std::size_t length) {
  length = std::max(length, kSmallestLength);
  std::vector<Packet> out;
  if (message.empty()) return out;
  const bool sysEx = message.front() == 0xF0 && message.size() >= 2 && message.back() == 0xF7;
  if (!sysEx) {
    for (std::size_t at = 0; at < message.size();) {
      Packet p{kHeader, kTimestamp};
      const std::size_t n = std::min(length - 2, message.size() - at);
      p.insert(p.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
               message.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
      out.push_back(std::move(p));
    }
    return out;
  }
  Packet p{kHeader, kTimestamp, 0xF0};
  const auto body = message.subspan(1, message.size() - 2);
  for (std::uint8_t b : body) {
    // Checked before the byte is added, so a continuation packet is opened only when there is data
    // for it.
    if (p.size() == length) {
      out.push_back(std::move(p));
      p = Packet{kHeader};
    }
    p.push_back(b);
  }
  // The timestamp and F7 must stay together. With length 5, F0 01 02 F7 fills 80 80 F0 01 02, so
  // 80 80 F7 follows as a second packet.
  if (p.size() + 2 > length) {
    out.push_back(std::move(p));
    p = Packet{kHeader};
  }
  p.push_back(kTimestamp);
  p.push_back(0xF7);
  out.push_back(std::move(p));
  return out;
}

}  // namespace sim::ble
