/*
 * Checks how a buffer of MIDI bytes is cut into BLE packets of at most w bytes. Chosen messages
 * are compared byte for byte through pack(), which expects success, while the refusals call the
 * packer directly for its result code. Ranges of sizes and write lengths are read back instead, by
 * the strict reader and for SysEx also by the library's parser, and must give the original
 * messages. In the expected packets the header and the timestamp bytes are both 80.
 */
#include "midi/ble/ble_midi_packetizer.h"

#include <gtest/gtest.h>

#include <vector>

#include "midi/ble/ble_midi_parser.h"
#include "tests/midi/ble/ble_strict_reader.h"

namespace {

using bletest::Bytes;
using hollin::BlePackResult;
using hollin::packBleMidiMessage;

// F0, n - 2 data bytes counting up, F7.
Bytes sysex(std::size_t n) {
  Bytes m(n);
  m.front() = 0xF0;
  m.back() = 0xF7;
  // The mask keeps data bytes below 0x80 in long messages: at i = 128 the count starts again from
  // 00. n must be at least 2 to hold both F0 and F7.
  for (std::size_t i = 1; i + 1 < n; ++i) m[i] = static_cast<std::uint8_t>(i & 0x7F);
  return m;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes slice(const Bytes& m, std::size_t from, std::size_t to) { return Bytes(m.begin() + from, m.begin() + to); }

std::vector<Bytes> pack(const Bytes& message, std::size_t w) {
  std::vector<hollin::BlePacket> packets;
  // EXPECT, because ASSERT cannot be used in a function that returns a value; after a failure the
  // caller still compares what it got.
  EXPECT_EQ(packBleMidiMessage(message, w, packets), BlePackResult::Packed);
  return packets;
}

TEST(BlePacketizer, SysExThatFitsGoesAsOnePacketWithTheTimestampBeforeF7) {
  const Bytes m = sysex(17);
  // Header and timestamp, 16 bytes, timestamp and F7 make exactly 20.
  EXPECT_EQ(pack(m, 20), (std::vector<Bytes>{concat({{0x80, 0x80}, slice(m, 0, 16), {0x80, 0xF7}})}));
}

TEST(BlePacketizer, LongSysExIsSplitFullPacketsFirst) {
  const Bytes m = sysex(40);
  // The first packet has room for 18 bytes after header and timestamp, the next for 19 after the
  // header alone; two data bytes and F7 remain.
  EXPECT_EQ(pack(m, 20), (std::vector<Bytes>{
                             concat({{0x80, 0x80}, slice(m, 0, 18)}),
                             concat({{0x80}, slice(m, 18, 37)}),
                             concat({{0x80}, slice(m, 37, 39), {0x80, 0xF7}}),
                         }));
}

TEST(BlePacketizer, SysExOfWMinusTwoBytesEndsInAPacketOfItsOwn) {
  const Bytes m = sysex(18);
  // 2 + 17 + 2 would be 21 bytes, one too many, so F7 moves on with its timestamp.
  EXPECT_EQ(pack(m, 20), (std::vector<Bytes>{concat({{0x80, 0x80}, slice(m, 0, 17)}), {0x80, 0x80, 0xF7}}));
}

TEST(BlePacketizer, SysExWhoseLastPieceIsWMinusOneBytesKeepsTheTimestampBeforeF7) {
  const Bytes m = sysex(18 + 19);
  // After the first 18 bytes, 18 data bytes and F7 remain: 1 + 18 + 2 is 21, so the second packet
  // stops at 19 bytes.
  EXPECT_EQ(pack(m, 20), (std::vector<Bytes>{
                             concat({{0x80, 0x80}, slice(m, 0, 18)}),
                             concat({{0x80}, slice(m, 18, 36)}),
                             {0x80, 0x80, 0xF7},
                         }));
}

TEST(BlePacketizer, ChannelMessagesGoOnePacketPerStatusByte) {
  EXPECT_EQ(pack({0x90, 0x3C, 0x64}, 20), (std::vector<Bytes>{{0x80, 0x80, 0x90, 0x3C, 0x64}}));
  // The third 80 of the second packet is the message's own status byte, after header and
  // timestamp.
  EXPECT_EQ(pack({0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00}, 20),
            (std::vector<Bytes>{{0x80, 0x80, 0x90, 0x3C, 0x64}, {0x80, 0x80, 0x80, 0x3C, 0x00}}));
}

TEST(BlePacketizer, RunningStatusBeyondTheWriteLengthRepeatsTheStatus) {
  Bytes m{0x90};
  for (int i = 0; i < 10; ++i) m.insert(m.end(), {static_cast<std::uint8_t>(0x30 + i), 0x64});
  const auto packets = pack(m, 20);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].size(), 19u);  // 80 80 90 and eight messages of two data bytes
  // The ninth message would bring the first packet to 21 bytes, so it opens the second: 0x30 + 8
  // is 38.
  EXPECT_EQ(packets[1], (Bytes{0x80, 0x80, 0x90, 0x38, 0x64, 0x39, 0x64}));
}

TEST(BlePacketizer, RunningStatusMessagesThatExactlyFillTheWriteLengthStayInOnePacket) {
  Bytes m{0x90};
  for (int i = 0; i < 9; ++i) m.insert(m.end(), {static_cast<std::uint8_t>(0x30 + i), 0x64});
  const auto packets = pack(m, 21);  // 80 80 90 and nine messages of two data bytes: 21 bytes
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], concat({{0x80, 0x80}, m}));
}

TEST(BlePacketizer, StatusBytesInsideAndAroundMessages) {
  struct Row {
    Bytes message;
    std::vector<Bytes> packets;
  };
  // A real-time byte keeps its place inside a SysEx, with a timestamp of its own, but is moved
  // behind a channel message that it interrupts. After F6 or a SysEx the running status 90 is
  // written out again. An empty message packs to no packets.
  const Row rows[] = {
      {{0xF0, 0x01, 0xF8, 0x02, 0xF7}, {{0x80, 0x80, 0xF0, 0x01, 0x80, 0xF8, 0x02, 0x80, 0xF7}}},
      {{0x90, 0x3C, 0xF8, 0x64}, {{0x80, 0x80, 0x90, 0x3C, 0x64}, {0x80, 0x80, 0xF8}}},
      {{0xF2, 0x01, 0x02}, {{0x80, 0x80, 0xF2, 0x01, 0x02}}},
      {{0x90, 0x3C, 0x64, 0xF6, 0x3E, 0x64},
       {{0x80, 0x80, 0x90, 0x3C, 0x64}, {0x80, 0x80, 0xF6}, {0x80, 0x80, 0x90, 0x3E, 0x64}}},
      {{0x90, 0x3C, 0x64, 0xF0, 0x01, 0xF7, 0x3E, 0x64},
       {{0x80, 0x80, 0x90, 0x3C, 0x64}, {0x80, 0x80, 0xF0, 0x01, 0x80, 0xF7}, {0x80, 0x80, 0x90, 0x3E, 0x64}}},
      {{}, {}},
  };
  for (const Row& row : rows) EXPECT_EQ(pack(row.message, 20), row.packets);
}

TEST(BlePacketizer, SysExWithoutF7IsSplitWithoutAnEnd) {
  Bytes m = sysex(46);
  m.pop_back();
  // 45 bytes without F7 split into 18, 19 and 8, and no timestamp closes the last packet.
  EXPECT_EQ(pack(m, 20), (std::vector<Bytes>{
                             concat({{0x80, 0x80}, slice(m, 0, 18)}),
                             concat({{0x80}, slice(m, 18, 37)}),
                             concat({{0x80}, slice(m, 37, 45)}),
                         }));
}

TEST(BlePacketizer, Refusals) {
  std::vector<hollin::BlePacket> packets;
  EXPECT_EQ(packBleMidiMessage(Bytes{0x3C, 0x64}, 20, packets), BlePackResult::DataWithoutStatus);
  // F2 takes two data bytes, so the third belongs to no status.
  EXPECT_EQ(packBleMidiMessage(Bytes{0xF2, 0x01, 0x02, 0x03}, 20, packets), BlePackResult::DataWithoutStatus);
  EXPECT_EQ(packBleMidiMessage(Bytes{0x90, 0x3C, 0x64}, hollin::kMinimumBleWriteLength - 1, packets),
            BlePackResult::WriteLengthTooSmall);
  // The three refusals share this vector: even the F2 message, which starts well, leaves nothing
  // behind.
  EXPECT_TRUE(packets.empty());
  EXPECT_EQ(packBleMidiMessage(Bytes{0x90, 0x3C, 0x64}, hollin::kMinimumBleWriteLength, packets), BlePackResult::Packed);
}

struct MessageCollector final : hollin::BleMidiParser::Sink {
  std::vector<Bytes> messages;
  void message(std::span<std::uint8_t> b, std::uint64_t) override { messages.emplace_back(b.begin(), b.end()); }
  // Broken and unhandled input is noted as an empty message, so the comparison with the one
  // expected message fails.
  void broken(std::span<const std::uint8_t>, std::uint64_t) override { messages.push_back({}); }
  void unhandled(std::string_view, hollin::BLE_HANDLER_STATE) override { messages.push_back({}); }
};

// Every SysEx size around one and two packets, read back by the strict
// reader and by the library's own parser.
TEST(BlePacketizer, SysExSizesAroundThePacketBoundariesKeepTheLayout) {
  for (std::size_t w : {std::size_t{20}, std::size_t{182}}) {
    // One packet holds up to w - 3 bytes and two hold up to 2w - 4. For w = 20 the sizes run from
    // 16 to 41, across the steps at 17/18 and 36/37.
    for (std::size_t n = w - 4; n <= 2 * w + 1; ++n) {
      const Bytes m = sysex(n);
      const auto packets = pack(m, w);
      const bletest::StrictResult strict = bletest::readStrictly(packets, w);
      ASSERT_EQ(strict.error, "") << "W " << w << ", n " << n;
      EXPECT_EQ(strict.messages, std::vector<Bytes>{m}) << "W " << w << ", n " << n;
      hollin::BleMidiParser parser;
      MessageCollector sink;
      for (const auto& p : packets) parser.parseBLEPacket(p, sink);
      EXPECT_EQ(sink.messages, std::vector<Bytes>{m}) << "W " << w << ", n " << n;
    }
  }
}

TEST(BlePacketizer, MixedMessagesKeepTheLayoutAtTheSmallestWriteLength) {
  const Bytes m{0x90, 0x3C, 0x64, 0x3E, 0x64, 0x40, 0x64, 0xC0, 0x05, 0x06, 0xF8, 0xE0, 0x00, 0x40};
  // At 5 each packet holds one message; from 7 on, two 90 messages can share a status. The reader
  // writes running status out, so the expected list is the same for each w.
  for (std::size_t w = hollin::kMinimumBleWriteLength; w <= 12; ++w) {
    const auto packets = pack(m, w);
    const bletest::StrictResult strict = bletest::readStrictly(packets, w);
    ASSERT_EQ(strict.error, "") << "W " << w;
    EXPECT_EQ(strict.messages, (std::vector<Bytes>{{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x64}, {0x90, 0x40, 0x64},
                                                   {0xC0, 0x05}, {0xC0, 0x06}, {0xF8}, {0xE0, 0x00, 0x40}}))
        << "W " << w;
  }
}

}  // namespace
