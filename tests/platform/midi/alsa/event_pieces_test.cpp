/*
 * Checks how a list of MIDI packets is cut into pieces for the ALSA sequencer, where SysEx data
 * and other bytes travel in different kinds of events. The splitter hands each piece to a
 * callback, whose result decides whether it goes on. One test compares the pieces of small packets
 * with a table, the other follows a long SysEx through the chunk limit and through a failing
 * callback.
 */
#include "platform/midi/alsa/event_pieces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using plat::midi::Packet;
using plat::midi::alsa::EventPiece;
using plat::midi::alsa::splitIntoEventPieces;

// "s:" a SysEx event's data, "e:" bytes for the encoder.
std::vector<std::string> pieces(const std::vector<Bytes>& packets, std::size_t chunk) {
  std::vector<Packet> list;
  for (const Bytes& p : packets) list.push_back(Packet{0, p});
  std::vector<std::string> out;
  // A callback result of 0 means go on, and the splitter answers 0 itself once everything has been
  // handed over.
  EXPECT_EQ(splitIntoEventPieces(list, chunk,
                                 [&](const EventPiece& piece) {
                                   std::string text = piece.sysex ? "s:" : "e:";
                                   for (std::uint8_t b : piece.bytes) {
                                     char hex[4];
                                     std::snprintf(hex, sizeof hex, "%02X", b);
                                     text += hex;
                                   }
                                   out.push_back(text);
                                   return 0;
                                 }),
            0);
  return out;
}

TEST(EventPieces, SplitAsTheSequencerWantsThem) {
  struct Case {
    const char* what;
    std::vector<Bytes> packets;
    std::size_t chunk;
    std::vector<std::string> want;
  };
  // The chunk size limits SysEx pieces: with 2, six bytes become three pieces. A real-time byte
  // such as F8 gets a piece of its own and the SysEx goes on after it, while 90 ends the SysEx
  // without an F7 and starts ordinary bytes. A packet's end always closes the piece, though the
  // SysEx may continue in the next packet.
  const Case cases[] = {
      {"channel messages", {{0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00}}, 256, {"e:903C40803C00"}},
      {"one SysEx", {{0xF0, 0x01, 0x02, 0xF7}}, 256, {"s:F00102F7"}},
      {"cut into chunks", {{0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7}}, 2, {"s:F001", "s:0203", "s:04F7"}},
      {"the end byte fits no more", {{0xF0, 0x01, 0xF7}}, 2, {"s:F001", "s:F7"}},
      {"across packets", {{0xF0, 0x01}, {0x02, 0xF7}}, 256, {"s:F001", "s:02F7"}},
      {"real-time inside", {{0xF0, 0x01, 0xF8, 0x02, 0xF7}}, 256, {"s:F001", "e:F8", "s:02F7"}},
      {"status breaks it off", {{0xF0, 0x01, 0x90, 0x3C, 0x40}}, 256, {"s:F001", "e:903C40"}},
      {"a new SysEx breaks it off", {{0xF0, 0x01, 0xF0, 0x02, 0xF7}}, 256, {"s:F001", "s:F002F7"}},
      {"around a SysEx", {{0xC0, 0x05, 0xF0, 0x7F, 0xF7, 0xFE}}, 256, {"e:C005", "s:F07FF7", "e:FE"}},
      {"empty packets", {{}, {0xF0, 0xF7}, {}}, 256, {"s:F0F7"}},
  };
  for (const Case& c : cases) EXPECT_EQ(pieces(c.packets, c.chunk), c.want) << c.what;
}

TEST(EventPieces, EveryByteGoesOnceInOrderAndTheFirstFailureStops) {
  Bytes message{0xF0};
  // The mask keeps the data below 0x80, so no byte inside the message is taken for a status byte
  // that would end it.
  for (int i = 0; i < 5000; ++i) message.push_back(static_cast<std::uint8_t>(i & 0x7F));
  message.push_back(0xF7);
  const Packet packet{0, message};
  Bytes joined;
  int calls = 0;
  EXPECT_EQ(splitIntoEventPieces(plat::midi::PacketList(&packet, 1), 256,
                                 [&](const EventPiece& piece) {
                                   EXPECT_TRUE(piece.sysex);
                                   EXPECT_LE(piece.bytes.size(), 256u);
                                   // Joining the pieces shows that none is lost, repeated or
                                   // moved.
                                   joined.insert(joined.end(), piece.bytes.begin(), piece.bytes.end());
                                   ++calls;
                                   return 0;
                                 }),
            0);
  EXPECT_EQ(joined, message);
  // Nineteen full pieces carry 4864 bytes and the last one the remaining 138.
  EXPECT_EQ(calls, 20);  // 5002 bytes in 256-byte chunks

  calls = 0;
  // The third call fails: its value comes back unchanged and there is no fourth call.
  EXPECT_EQ(splitIntoEventPieces(plat::midi::PacketList(&packet, 1), 256,
                                 [&](const EventPiece&) { return ++calls == 3 ? -11 : 0; }),
            -11);
  EXPECT_EQ(calls, 3);
}

}  // namespace
