// The simulator's BLE MIDI packets: every packet starts with a header, keeps
// within the length, and reads back as the message it was cut from.
#include "sim/ble_gatt/ble_midi_packets.h"

#include <gtest/gtest.h>

namespace sim::ble {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes sysEx(std::size_t dataBytes) {
  Bytes m{0xF0};
  for (std::size_t i = 0; i < dataBytes; ++i) m.push_back(static_cast<std::uint8_t>(i & 0x7F));
  m.push_back(0xF7);
  return m;
}

TEST(SimBleMidiPackets, MessagesOfEverySizeAroundTheLengthReadBack) {
  for (std::size_t length : {5u, 20u, 514u}) {
    for (std::size_t data = 0; data <= 2 * length + 2; ++data) {
      const Bytes message = sysEx(data);
      const auto packets = packetsOf(message, length);
      Bytes read;
      for (const Packet& p : packets) {
        ASSERT_GE(p.size(), 2u);
        ASSERT_LE(p.size(), length) << "length " << length << ", " << data << " data bytes";
        ASSERT_EQ(p[0], 0x80);
        const Bytes bytes = midiBytesOf(p);
        read.insert(read.end(), bytes.begin(), bytes.end());
      }
      ASSERT_EQ(read, message) << "length " << length << ", " << data << " data bytes";
      // The closing F7 always has its timestamp byte before it.
      const Packet& last = packets.back();
      ASSERT_GE(last.size(), 3u);
      EXPECT_EQ(last[last.size() - 2], 0x80);
    }
  }
}

TEST(SimBleMidiPackets, OtherMessagesAndTheReadingOfTimestamps) {
  EXPECT_EQ(packetsOf(Bytes{0x90, 0x3C, 0x64}, 20), (std::vector<Packet>{{0x80, 0x80, 0x90, 0x3C, 0x64}}));
  EXPECT_TRUE(packetsOf(Bytes{}, 20).empty());
  // Two timestamped messages in one packet; a header alone.
  EXPECT_EQ(midiBytesOf(Bytes{0x80, 0x81, 0x90, 0x3C, 0x64, 0x82, 0x80, 0x3C, 0x00}),
            (Bytes{0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00}));
  EXPECT_TRUE(midiBytesOf(Bytes{0x80}).empty());
  // A SysEx continuation packet: data right after the header.
  EXPECT_EQ(midiBytesOf(Bytes{0x80, 0x01, 0x02, 0x85, 0xF7}), (Bytes{0x01, 0x02, 0xF7}));
}

}  // namespace
}  // namespace sim::ble
