/*
 * Feeds packets to a SysExReassembler and compares what reaches its sink with the expected events.
 * The Collect sink turns both of its callbacks, plain chunks and broken SysEx, into one ordered
 * list, so a comparison also checks the order of delivery. Tables spell out the rules for splits,
 * real-time bytes, breaks and the length cap, and the last test holds the reassembler to a
 * byte-at-a-time reference on random streams. One reassembler has to live through all packets of a
 * case, because an open SysEx is carried from one feed to the next.
 */
#include "midi/sysex_reassembler.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fuzz/midi/reference_reassembler.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using hollin::SysExReassembler;
using Event = hollin::reference::Event;

// The bytes are copied because a span only points at memory owned elsewhere, while the events are
// compared after feed has returned. brokenTimestamps gets an entry for broken SysEx alone, so its
// indexes do not match those of events.
struct Collect final : SysExReassembler::Sink {
  std::vector<Event> events;
  std::vector<std::uint64_t> brokenTimestamps;
  void message(std::span<std::uint8_t> bytes) override { events.push_back({false, Bytes(bytes.begin(), bytes.end())}); }
  void broken(std::span<const std::uint8_t> bytes, std::uint64_t ts) override {
    events.push_back({true, Bytes(bytes.begin(), bytes.end())});
    brokenTimestamps.push_back(ts);
  }
};

Event msg(Bytes b) { return {false, std::move(b)}; }
Event brk(Bytes b) { return {true, std::move(b)}; }

// afterEachPacket needs one entry per packet, since the test indexes it with the packet's number.
// An empty entry means that the packet must deliver nothing: {0xF0, 0x43} then {0x10, 0xF7} pairs
// with an empty list followed by one whole message.
struct Case {
  const char* name;
  std::vector<Bytes> packets;
  std::vector<std::vector<Event>> afterEachPacket;  // what each packet gives
};

// The reassembly rules, packet by packet.
const Case kCases[] = {
    {"whole SysEx in one packet", {{0xF0, 0x43, 0x10, 0xF7}}, {{msg({0xF0, 0x43, 0x10, 0xF7})}}},
    {"SysEx over two packets is delivered once, after the second",
     {{0xF0, 0x43}, {0x10, 0xF7}},
     {{}, {msg({0xF0, 0x43, 0x10, 0xF7})}}},
    {"SysEx over many packets", {{0xF0}, {0x01}, {}, {0x02, 0x03}, {0xF7}}, {{}, {}, {}, {}, {msg({0xF0, 1, 2, 3, 0xF7})}}},
    {"channel messages of one packet are one chunk", {{0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00}},
     {{msg({0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00})}}},
    {"bytes before F0 are delivered before the SysEx begins", {{0x90, 0x3C, 0x40, 0xF0, 0x01, 0xF7}},
     {{msg({0x90, 0x3C, 0x40}), msg({0xF0, 0x01, 0xF7})}}},
    {"bytes before an F0 whose SysEx goes on", {{0xB0, 0x07, 0xF0, 0x01}, {0x02, 0xF7}},
     {{msg({0xB0, 0x07})}, {msg({0xF0, 0x01, 0x02, 0xF7})}}},
    {"bytes after F7 are a chunk of their own", {{0xF0, 0x01, 0xF7, 0xB0, 0x07, 0x7F}},
     {{msg({0xF0, 0x01, 0xF7}), msg({0xB0, 0x07, 0x7F})}}},
    {"real-time byte inside a SysEx is delivered alone and the SysEx goes on",
     {{0xF0, 0x01, 0xF8, 0x02, 0xF7}},
     {{msg({0xF8}), msg({0xF0, 0x01, 0x02, 0xF7})}}},
    {"every real-time byte inside a SysEx, across packets",
     {{0xF0, 0x01, 0xFE}, {0xFA, 0x02}, {0xFF, 0xF7}},
     {{msg({0xFE})}, {msg({0xFA})}, {msg({0xFF}), msg({0xF0, 0x01, 0x02, 0xF7})}}},
    {"real-time bytes outside a SysEx stay in the packet's chunk", {{0xF8, 0x90, 0x3C, 0xF8, 0x40}},
     {{msg({0xF8, 0x90, 0x3C, 0xF8, 0x40})}}},
    {"a status byte breaks the SysEx; the bytes after it are a plain chunk",
     {{0xF0, 0x01, 0x90, 0x02, 0xF7}},
     {{brk({0xF0, 0x01, 0x90}), msg({0x02, 0xF7})}}},
    {"F0 inside a SysEx breaks it too", {{0xF0, 0x01, 0xF0, 0x02, 0xF7}}, {{brk({0xF0, 0x01, 0xF0}), msg({0x02, 0xF7})}}},
    {"a break in a later packet", {{0xF0, 0x01, 0x02}, {0xC0, 0x05}}, {{}, {brk({0xF0, 0x01, 0x02, 0xC0}), msg({0x05})}}},
    {"a stray F7 is a plain byte", {{0xF7, 0x90, 0x3C, 0x40}}, {{msg({0xF7, 0x90, 0x3C, 0x40})}}},
    {"an empty packet changes nothing", {{}, {0xF0, 0x01}, {}, {0xF7}}, {{}, {}, {}, {msg({0xF0, 0x01, 0xF7})}}},
    {"two SysEx in one packet", {{0xF0, 0x01, 0xF7, 0xF0, 0x02, 0xF7}}, {{msg({0xF0, 0x01, 0xF7}), msg({0xF0, 0x02, 0xF7})}}},
};

TEST(SysExReassembler, DeliversPacketByPacketAsTheRulesSay) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SysExReassembler r;
    Collect sink;
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
      // Clearing before each feed ties the events to this packet, so a message delivered one
      // packet early or late fails even if the total is right.
      sink.events.clear();
      r.feed(c.packets[i], 7, sink);
      EXPECT_EQ(sink.events, c.afterEachPacket[i]) << "after packet " << i;
    }
    // This holds each row to ending idle: a new row whose last packet leaves a SysEx open would
    // fail here.
    EXPECT_FALSE(r.receivingSysEx());
    EXPECT_EQ(r.buffered(), 0u);
  }
}

TEST(SysExReassembler, BrokenSysExReportsThePacketTimestamp) {
  SysExReassembler r;
  Collect sink;
  r.feed(Bytes{0xF0, 0x01}, 11, sink);
  // The SysEx opens in the packet stamped 11 and is broken by the status byte in the one stamped
  // 12345; the later stamp is the one reported.
  r.feed(Bytes{0x80}, 12345, sink);
  ASSERT_EQ(sink.brokenTimestamps, std::vector<std::uint64_t>{12345});
}

TEST(SysExReassembler, LongSysExInLongPacketsArrivesWhole) {
  // 3017 bytes, the length of the protocols' long messages, in 256-byte
  // packets; and the same in one packet longer than 256 bytes.
  Bytes sysex(3017);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  // Filler stays within 0 to 127, because a byte of 0x80 or more would be a status or real-time
  // byte and not SysEx data.
  for (std::size_t i = 1; i + 1 < sysex.size(); ++i) sysex[i] = static_cast<std::uint8_t>(i % 128);
  for (std::size_t packet : {std::size_t{256}, std::size_t{3017}, std::size_t{1}}) {
    SCOPED_TRACE(packet);
    SysExReassembler r;
    Collect sink;
    for (std::size_t off = 0; off < sysex.size(); off += packet) {
      // The min shortens the last packet: at 256 bytes there are 11 full packets and one of 201,
      // and a subspan running past the end would be undefined.
      r.feed(std::span(sysex).subspan(off, std::min(packet, sysex.size() - off)), 0, sink);
    }
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0], msg(sysex));
  }
}

// Unlike Case, the events here are those of all packets together, so a row does not say which
// packet gave which event.
struct CapCase {
  const char* name;
  std::vector<Bytes> packets;
  std::vector<Event> events;
};

TEST(SysExReassembler, CapsTheSysExAndDiscardsTheRestOfIt) {
  const CapCase cases[] = {
      {"exactly the cap is delivered", {{0xF0, 1, 2, 3, 4, 5, 6, 0xF7}}, {msg({0xF0, 1, 2, 3, 4, 5, 6, 0xF7})}},
      {"one byte more is discarded at its F7", {{0xF0, 1, 2, 3, 4, 5, 6, 7, 0xF7}, {0x90, 0x3C}},
       {brk({0xF0, 1, 2, 3, 4, 5, 6, 7}), msg({0x90, 0x3C})}},
      {"the data past the cap goes with it, over packets, until its F7",
       {{0xF0, 1, 2, 3, 4, 5}, {6, 7, 8, 9}, {10, 11, 0xF7, 0x90, 0x3C, 0x40}},
       {brk({0xF0, 1, 2, 3, 4, 5, 6, 7}), msg({0x90, 0x3C, 0x40})}},
      {"a real-time byte in the discarded part is still delivered", {{0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 0xF8, 9, 0xF7}},
       {brk({0xF0, 1, 2, 3, 4, 5, 6, 7}), msg({0xF8})}},
      {"a status byte ends the discarding and counts", {{0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 0xF0, 1, 0xF7}},
       {brk({0xF0, 1, 2, 3, 4, 5, 6, 7}), msg({0xF0, 1, 0xF7})}},
  };
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cap of 8 counts F0 and F7 too: F0, six data bytes and F7 just fit. With a seventh data
    // byte the F7 would be the ninth, so the first eight bytes are reported as broken. In the
    // real-time row that report comes before F8, so it does not wait for the F7. An F0 met while
    // discarding starts a new SysEx, whereas an F0 inside a SysEx still under its cap is used up
    // by breaking it.
    SysExReassembler r(8);
    Collect sink;
    for (const Bytes& p : c.packets) r.feed(p, 0, sink);
    EXPECT_EQ(sink.events, c.events);
  }
}

TEST(SysExReassembler, SysExThatNeverEndsStaysWithinTheDefaultCap) {
  SysExReassembler r;
  Collect sink;
  r.feed(Bytes{0xF0}, 0, sink);
  const Bytes data(4096, 0x55);
  for (int i = 0; i < 100; ++i) {  // 400 KiB of data bytes
    r.feed(data, 0, sink);
    // Checked after each feed and not just at the end, so that a buffer that grows past the cap
    // for a while is caught too.
    ASSERT_LE(r.buffered(), SysExReassembler::kDefaultMaxSysExLength);
  }
  // Some 400 KiB past the cap still give a single broken event; the discarded bytes are not
  // reported again.
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_TRUE(sink.events[0].broken);
  EXPECT_EQ(sink.events[0].bytes.size(), SysExReassembler::kDefaultMaxSysExLength);
  // The next message after the runaway arrives as usual.
  sink.events.clear();
  // The leading F7 ends the discarding and gives no event of its own; without it, the F0 would end
  // it.
  r.feed(Bytes{0xF7, 0xF0, 0x01, 0xF7}, 0, sink);
  EXPECT_EQ(sink.events, std::vector<Event>{msg({0xF0, 0x01, 0xF7})});
}

// The run-at-a-time reassembler agrees with the byte-at-a-time rules on
// random streams in random packet splits.
TEST(SysExReassembler, AgreesWithTheByteByByteRules) {
  // The fixed seed makes each run produce the same streams, so a failing round number can be
  // reproduced.
  std::mt19937 rng(20240611);
  const std::uint8_t interesting[] = {0xF0, 0xF7, 0xF8, 0xFE, 0x90, 0xC0, 0xF1, 0xF4};
  for (int round = 0; round < 300; ++round) {
    // Caps run from 4 to 63 while packets hold 0 to 39 bytes, so a SysEx can outgrow its cap
    // within one packet or across several.
    const std::size_t cap = 4 + rng() % 60;
    SysExReassembler fast(cap);
    hollin::reference::Reassembler slow(cap);
    Collect sink;
    std::vector<Event> expected;
    for (int packet = 0; packet < 20; ++packet) {
      Bytes bytes(rng() % 40);
      for (auto& b : bytes) {
        const unsigned pick = rng() % 10;
        // About one byte in five comes from the table and the rest are data bytes, which leaves
        // runs of data between the status bytes.
        b = pick < 2 ? interesting[rng() % sizeof interesting] : static_cast<std::uint8_t>(rng() % 128);
      }
      fast.feed(bytes, 0, sink);
      slow.feed(bytes, expected);
    }
    // The sink is not cleared between packets, so this compares the events of all 20 packets of
    // the round in order.
    ASSERT_EQ(sink.events, expected) << "round " << round;
  }
}

}  // namespace
