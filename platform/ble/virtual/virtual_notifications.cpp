/*
 * Walks the MIDI byte stream once and gathers a packet, which is pushed out when the next item
 * does not fit. Room for a whole short message is reserved before its status byte is written. Two
 * states are kept apart: the last channel status of the stream, and whether the current packet may
 * go on in running status.
 */
#include "platform/ble/virtual/virtual_notifications.h"

namespace plat::ble::virt {
namespace {

std::size_t dataBytesOf(std::uint8_t status) {
  if (status >= 0xC0 && status <= 0xDF) return 1;
  if (status >= 0x80 && status <= 0xEF) return 2;
  if (status == 0xF1 || status == 0xF3) return 1;
  if (status == 0xF2) return 2;
  return 0;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> cutIntoNotifications(std::span<const std::uint8_t> bytes, std::size_t length,
                                                            std::uint16_t timestamp) {
  // Five bytes hold the largest short message: header, timestamp, status and two data bytes.
  const std::size_t w = length < 5 ? 5 : length;
  // The 13 bits are split into six high and seven low ones: 300 gives header 0x82 and timestamp
  // byte 0xAC.
  const std::uint8_t header = static_cast<std::uint8_t>(0x80 | ((timestamp >> 7) & 0x3F));
  const std::uint8_t stamp = static_cast<std::uint8_t>(0x80 | (timestamp & 0x7F));
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::uint8_t> packet;
  bool packetRunning = false;  // data bytes may follow in running status in this packet
  auto need = [&](std::size_t n) {
    if (!packet.empty() && packet.size() + n > w) {
      packets.push_back(std::move(packet));
      packet.clear();
    }
    if (packet.empty()) {
      packet.push_back(header);
      packetRunning = false;
    }
  };

  bool inSysEx = false;
  std::uint8_t running = 0;
  std::size_t missing = 0;  // data bytes still to come for the current message
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint8_t b = bytes[i];
    if (inSysEx && b < 0x80) {
      need(1);
      packet.push_back(b);
      continue;
    }
    if (b >= 0xF8 || b == 0xF7) {
      need(2);
      packet.push_back(stamp);
      packet.push_back(b);
      if (b == 0xF7) {
        inSysEx = false;
        packetRunning = false;
      }
      continue;
    }
    if (b >= 0x80) {
      inSysEx = b == 0xF0;
      missing = dataBytesOf(b);
      if (b <= 0xEF) running = b;
      need(2 + missing);  // a message is not split
      packet.push_back(stamp);
      packet.push_back(b);
      if (b <= 0xEF) packetRunning = true;
      if (b == 0xF0) packetRunning = false;
      continue;
    }
    if (missing == 0) {
      if (running == 0) continue;  // nothing it could belong to
      missing = dataBytesOf(running);
      // With a length of 20, one note-on takes the packet to 5 bytes and each running-status pair
      // adds 2, so eight notes fill 19 bytes; the ninth opens a new packet and repeats the status.
      if (!packetRunning || packet.size() + missing > w) {
        need(2 + missing);
        packet.push_back(stamp);
        packet.push_back(running);
        packetRunning = true;
      }
    }
    packet.push_back(b);
    --missing;
  }
  if (packet.size() > 1) packets.push_back(std::move(packet));
  return packets;
}

}  // namespace plat::ble::virt
