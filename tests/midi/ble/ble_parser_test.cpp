/*
 * Feeds raw BLE packets to the parser and compares everything it reports with an expected list of
 * events. Collect, the sink, turns each callback into an Event, so messages, broken SysEx,
 * unhandled data bytes and dropped packets stand in one sequence and their order is checked as
 * well. A table holds the cases, each with its packets and the events due after each packet. One
 * parser lives through a whole case, since running status and an open SysEx carry over from packet
 * to packet.
 */
#include "midi/ble/ble_midi_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using hollin::BLE_HANDLER_STATE;
using hollin::BleMidiParser;

// What the parser gave, in order, as readable events.
struct Event {
  // The order must match kKinds in operator<<, which uses this value as its index.
  enum Kind { Message, Broken, Unhandled, Dropped } kind;
  Bytes bytes;
  std::uint64_t timestamp = 0;
  std::string line;
  bool operator==(const Event&) const = default;
};

// The default timestamp 0 also suits a finished SysEx: the table expects 0 for it even when the
// byte before its F7 is 85.
Event msg(Bytes b, std::uint64_t ts = 0) { return {Event::Message, std::move(b), ts, {}}; }
Event brk(Bytes b) { return {Event::Broken, std::move(b), 0, {}}; }
Event unh(std::string line) { return {Event::Unhandled, {}, 0, std::move(line)}; }
Event dropped(Bytes packet) { return {Event::Dropped, std::move(packet), 0, {}}; }

// GoogleTest prints events with this when a comparison fails. Bytes are cast to int, or they would
// come out as characters, and std::dec undoes the lasting std::hex before the timestamp.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  static const char* const kKinds[] = {"message", "broken", "unhandled", "dropped packet"};
  os << kKinds[e.kind] << " [";
  for (auto b : e.bytes) os << std::hex << int(b) << ' ';
  return os << std::dec << "] ts " << e.timestamp << ' ' << e.line;
}

struct Collect final : BleMidiParser::Sink {
  std::vector<Event> events;
  void message(std::span<std::uint8_t> b, std::uint64_t ts) override { events.push_back(msg(Bytes(b.begin(), b.end()), ts)); }
  // The timestamp given here is left out, so the table does not check it for broken SysEx. The
  // bytes include a status byte that broke the SysEx: F0 01 02 followed by 90 arrives as F0 01 02
  // 90, and 90 then starts its own message.
  void broken(std::span<const std::uint8_t> b, std::uint64_t) override { events.push_back(brk(Bytes(b.begin(), b.end()))); }
  void unhandled(std::string_view prefix, BLE_HANDLER_STATE state) override {
    // The prefix brings its own trailing space: "(data) " and PARAMS give "Unhandled state (data)
    // PARAMS", an empty prefix gives "Unhandled state SYSEX_END".
    events.push_back(unh("Unhandled state " + std::string(prefix) + std::string(hollin::stateName(state))));
  }
  void droppedPacket(std::span<const std::uint8_t> p) override { events.push_back(dropped(Bytes(p.begin(), p.end()))); }
};

struct Case {
  const char* name;
  std::vector<Bytes> packets;
  // One list for each packet, empty where the packet reports nothing. This pins down when an event
  // comes, not just that it comes.
  std::vector<std::vector<Event>> afterEachPacket;
  // Rows may leave this out. The row that sets 6 gets F0 01 02 03 04 05 reported as broken; the 06
  // and the F7 that follow yield nothing, and the next SysEx arrives whole.
  std::size_t cap = BleMidiParser::kDefaultMaxSysExLength;
};

// Timestamps in the rows have 13 bits: the low six bits of the header count 128 each, the low
// seven of the timestamp byte count 1. 81 85 is 128 + 5 = 133. When the low part falls within a
// packet, 128 is added: 80 FF is 127 and a following 81 is 129. BF FF is 63 * 128 + 127 = 8191,
// and a following 80 would be 8192, which wraps to 0.
const Case kCases[] = {
    {"one note on, timestamp 0", {{0x80, 0x80, 0x90, 0x3C, 0x64}}, {{msg({0x90, 0x3C, 0x64}, 0)}}},
    {"running status without a second timestamp",
     {{0x80, 0x81, 0x90, 0x3C, 0x64, 0x3E, 0x64}},
     {{msg({0x90, 0x3C, 0x64}, 1), msg({0x90, 0x3E, 0x64}, 1)}}},
    {"running status with a new timestamp: header bits and low bits",
     {{0x81, 0x85, 0x90, 0x3C, 0x64, 0x85, 0x3E, 0x64}},
     {{msg({0x90, 0x3C, 0x64}, 133), msg({0x90, 0x3E, 0x64}, 133)}}},
    {"running status across several messages without timestamps",
     {{0x80, 0x80, 0x90, 0x3C, 0x64, 0x3E, 0x64, 0x40, 0x00, 0x41, 0x7F}},
     {{msg({0x90, 0x3C, 0x64}), msg({0x90, 0x3E, 0x64}), msg({0x90, 0x40, 0x00}), msg({0x90, 0x41, 0x7F})}}},
    {"clock alone, then a program change in the same packet",
     {{0x80, 0x80, 0xF8, 0x80, 0xC0, 0x05}},
     {{msg({0xF8}), msg({0xC0, 0x05})}}},
    {"two-byte running status keeps only the status byte after each delivery",
     {{0x80, 0x80, 0xC0, 0x05, 0x81, 0x06, 0x07}},
     {{msg({0xC0, 0x05}, 0), msg({0xC0, 0x06}, 1), msg({0xC0, 0x07}, 1)}}},
    {"a system common message does not cancel the running status",
     {{0x80, 0x80, 0x90, 0x3C, 0x64, 0x80, 0xF1, 0x10, 0x3E, 0x64}},
     {{msg({0x90, 0x3C, 0x64}), msg({0xF1, 0x10}), msg({0x90, 0x3E, 0x64})}}},
    {"a system common status does not become the running status: later data bytes are dropped with a line",
     {{0x80, 0x80, 0xF2, 0x01, 0x02, 0x03, 0x04}},
     {{msg({0xF2, 0x01, 0x02}), unh("Unhandled state (data) PARAMS"), unh("Unhandled state (data) PARAMS")}}},
    {"a timestamp byte before data bytes starts a new running-status message, the unfinished one is dropped",
     {{0x80, 0x80, 0x90, 0x3C, 0x80, 0x3E, 0x64}},
     {{msg({0x90, 0x3E, 0x64})}}},
    {"a real-time byte between running-status messages",
     {{0x80, 0x80, 0x90, 0x3C, 0x64, 0x80, 0xF8, 0x3E, 0x64}},
     {{msg({0x90, 0x3C, 0x64}), msg({0xF8}), msg({0x90, 0x3E, 0x64})}}},
    {"running status carries over to the next packet",
     {{0x80, 0x80, 0x90, 0x3C, 0x64}, {0x80, 0x81, 0x3E, 0x64}},
     {{msg({0x90, 0x3C, 0x64})}, {msg({0x90, 0x3E, 0x64}, 1)}}},
    {"running status does not carry over a SysEx",
     {{0x80, 0x80, 0x90, 0x3C, 0x64, 0x80, 0xF0, 0x01, 0x80, 0xF7}, {0x80, 0x80, 0x3E, 0x64}},
     {{msg({0x90, 0x3C, 0x64}), msg({0xF0, 0x01, 0xF7})},
      {unh("Unhandled state (data) STATUS_RUNNING"), unh("Unhandled state (data) PARAMS")}}},
    {"running status does not carry over a system common message",
     {{0x80, 0x80, 0x90, 0x3C, 0x64, 0x80, 0xF3, 0x02}, {0x80, 0x80, 0x3E, 0x64}},
     {{msg({0x90, 0x3C, 0x64}), msg({0xF3, 0x02})},
      {unh("Unhandled state (data) STATUS_RUNNING"), unh("Unhandled state (data) PARAMS")}}},
    {"data bytes with no running status at all are dropped with a line",
     {{0x80, 0x80, 0x3E, 0x64}},
     {{unh("Unhandled state (data) STATUS_RUNNING"), unh("Unhandled state (data) PARAMS")}}},
    {"a lone F7 takes the data bytes after it with it",
     {{0x80, 0x80, 0xF7, 0x01, 0x02, 0x80, 0x90, 0x3C, 0x64}},
     {{msg({0x90, 0x3C, 0x64})}}},
    {"SysEx over three packets, delivered once after the third with timestamp 0",
     {{0x80, 0x80, 0xF0, 0x01, 0x02}, {0x80, 0x03, 0x04}, {0x80, 0x85, 0xF7}},
     {{}, {}, {msg({0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7}, 0)}}},
    {"a clock inside a SysEx is delivered at once and the SysEx goes on",
     {{0x80, 0x80, 0xF0, 0x01, 0x80, 0xF8, 0x02, 0x80, 0xF7}},
     {{msg({0xF8}), msg({0xF0, 0x01, 0x02, 0xF7})}}},
    {"a real-time byte inside a SysEx gets the timestamp byte before it",
     {{0x80, 0x80, 0xF0, 0x01}, {0x81, 0x85, 0xFE, 0x02, 0x86, 0xF7}},
     {{}, {msg({0xFE}, 133), msg({0xF0, 0x01, 0x02, 0xF7})}}},
    {"a packet of one byte changes nothing, not even an open SysEx",
     {{0x80, 0x80, 0xF0, 0x01}, {0x80}, {0x80, 0x02, 0x80, 0xF7}},
     {{}, {}, {msg({0xF0, 0x01, 0x02, 0xF7})}}},
    {"an empty packet changes nothing inside an open SysEx",
     {{0x80, 0x80, 0xF0, 0x01}, {}, {0x80, 0x02, 0x80, 0xF7}},
     {{}, {}, {msg({0xF0, 0x01, 0x02, 0xF7})}}},
    {"a data byte right after the header with no SysEx open is dropped",
     {{0x80, 0x05, 0x80, 0x90, 0x3C, 0x64}},
     {{unh("Unhandled state (data) HEADER"), msg({0x90, 0x3C, 0x64})}}},
    {"a data byte right after a closing F7 is dropped",
     {{0x80, 0x80, 0xF0, 0x01, 0x80, 0xF7, 0x05, 0x80, 0xC0, 0x01}},
     {{msg({0xF0, 0x01, 0xF7}), unh("Unhandled state SYSEX_END"), msg({0xC0, 0x01})}}},
    {"a status byte inside a SysEx breaks it and is parsed as a new message",
     {{0x80, 0x80, 0xF0, 0x01, 0x02, 0x80, 0x90, 0x3C, 0x64}},
     {{brk({0xF0, 0x01, 0x02, 0x90}), msg({0x90, 0x3C, 0x64})}}},
    {"an F0 inside a SysEx breaks it and begins the next",
     {{0x80, 0x80, 0xF0, 0x01, 0x80, 0xF0, 0x02}, {0x80, 0x03, 0x80, 0xF7}},
     {{brk({0xF0, 0x01, 0xF0})}, {msg({0xF0, 0x02, 0x03, 0xF7})}}},
    {"an F7 that ends a packet closes the SysEx without its timestamp byte",
     {{0x80, 0x80, 0xF0, 0x01, 0x02, 0xF7}, {0x80, 0x80, 0x90, 0x3C, 0x64}},
     {{msg({0xF0, 0x01, 0x02, 0xF7})}, {msg({0x90, 0x3C, 0x64})}}},
    {"an F7 alone after the header of a continuation packet closes the SysEx",
     {{0x80, 0x80, 0xF0, 0x01}, {0x80, 0x02}, {0x80, 0xF7}},
     {{}, {}, {msg({0xF0, 0x01, 0x02, 0xF7})}}},
    {"a packet without a header byte is dropped and breaks off the SysEx it interrupts",
     {{0x80, 0x80, 0xF0, 0x01, 0x02}, {0x03, 0x04, 0x05}, {0x80, 0x80, 0xF7}},
     {{}, {dropped({0x03, 0x04, 0x05}), brk({0xF0, 0x01, 0x02})}, {}}},
    {"a packet whose first byte has bit 6 set is no header either; the next packet parses",
     {{0xC0, 0x80, 0x90, 0x3C, 0x64}, {0x80, 0x80, 0x90, 0x3C, 0x64}},
     {{dropped({0xC0, 0x80, 0x90, 0x3C, 0x64})}, {msg({0x90, 0x3C, 0x64})}}},
    {"a timestamp byte before a data byte inside a SysEx: no lone data byte, the SysEx goes on",
     {{0x80, 0x80, 0xF0, 0x01, 0x80, 0x02, 0x80, 0xF7}},
     {{msg({0xF0, 0x01, 0x02, 0xF7})}}},
    {"a SysEx longer than the cap is discarded whole, the next one arrives",
     {{0x80, 0x80, 0xF0, 0x01, 0x02, 0x03, 0x04}, {0x80, 0x05, 0x06, 0x80, 0xF7}, {0x80, 0x80, 0xF0, 0x07, 0x80, 0xF7}},
     {{}, {brk({0xF0, 0x01, 0x02, 0x03, 0x04, 0x05})}, {msg({0xF0, 0x07, 0xF7})}},
     6},
    {"the low part going down within a packet adds 128",
     {{0x80, 0xFF, 0x90, 0x3C, 0x64, 0x81, 0x3E, 0x64}},
     {{msg({0x90, 0x3C, 0x64}, 127), msg({0x90, 0x3E, 0x64}, 129)}}},
    {"the timestamp wraps at 8192",
     {{0xBF, 0xFF, 0x90, 0x3C, 0x64, 0x80, 0x3E, 0x64}},
     {{msg({0x90, 0x3C, 0x64}, 8191), msg({0x90, 0x3E, 0x64}, 0)}}},
    {"each packet starts again from its header",
     {{0x80, 0xFF, 0x90, 0x3C, 0x64, 0x81, 0x3E, 0x64}, {0x80, 0x81, 0x90, 0x3C, 0x64}},
     {{msg({0x90, 0x3C, 0x64}, 127), msg({0x90, 0x3E, 0x64}, 129)}, {msg({0x90, 0x3C, 0x64}, 1)}}},
};

// Empty on purpose: parser and sink are made in the test body, so no case sees the state of
// another.
class BleParserCases : public ::testing::TestWithParam<Case> {};

TEST_P(BleParserCases, DeliversPacketByPacket) {
  const Case& c = GetParam();
  BleMidiParser parser(c.cap);
  Collect sink;
  // Checked before the loop, which uses one index for both lists.
  ASSERT_EQ(c.packets.size(), c.afterEachPacket.size());
  for (std::size_t i = 0; i < c.packets.size(); ++i) {
    // Cleared for each packet while the parser is kept, so an event that comes one packet early or
    // late fails the comparison.
    sink.events.clear();
    parser.parseBLEPacket(c.packets[i], sink);
    EXPECT_EQ(sink.events, c.afterEachPacket[i]) << c.name << ", packet " << i;
  }
}

// Without a name generator the cases are numbered, so the failure message above adds the row's
// name.
INSTANTIATE_TEST_SUITE_P(Rules, BleParserCases, ::testing::ValuesIn(kCases));

TEST(BleParser, StateNamesFollowTheEnumeration) {
  // These names end up in the text of the unhandled events, so a shifted name would report the
  // wrong state.
  EXPECT_EQ(hollin::stateName(BLE_HANDLER_STATE::HEADER), "HEADER");
  EXPECT_EQ(hollin::stateName(BLE_HANDLER_STATE::SYSEX_END), "SYSEX_END");
  EXPECT_EQ(hollin::stateName(BLE_HANDLER_STATE::SYSEX_INT), "SYSEX_INT");
}

TEST(BleParser, MessageLengths) {
  // Lengths count the status byte. The rows probe both ends of the channel ranges; 0 stands for
  // bytes that start no message of fixed length: F0 and F7, the undefined F4, F5, F9 and FD, and
  // the data byte 3C.
  const std::pair<std::uint8_t, std::size_t> table[] = {
      {0x80, 3}, {0xBF, 3}, {0xC0, 2}, {0xDF, 2}, {0xE0, 3}, {0xEF, 3}, {0xF0, 0}, {0xF1, 2}, {0xF2, 3}, {0xF3, 2},
      {0xF4, 0}, {0xF5, 0}, {0xF6, 1}, {0xF7, 0}, {0xF8, 1}, {0xF9, 0}, {0xFA, 1}, {0xFD, 0}, {0xFF, 1}, {0x3C, 0},
  };
  for (auto [status, length] : table) EXPECT_EQ(hollin::lengthOfMessageType(status), length) << int(status);
}

TEST(BleParser, ShortPacketLeavesTheTimestampAndStateAlone) {
  BleMidiParser parser;
  Collect sink;
  parser.parseBLEPacket(Bytes{0x80, 0x85, 0xF0, 0x01}, sink);
  // A header byte alone. Were it taken in, its high bits would change the timestamp, which must
  // stay at the 5 that 80 85 gave.
  parser.parseBLEPacket(Bytes{0xBF}, sink);
  EXPECT_TRUE(parser.sysExOpen());
  EXPECT_EQ(parser.timestamp(), 5u);
  // F0 and 01, still waiting for the rest of the SysEx.
  EXPECT_EQ(parser.sysExBuffered(), 2u);
}

}  // namespace
