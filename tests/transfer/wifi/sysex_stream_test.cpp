// The reassembly of System Exclusive messages from TCP reads: every cut of
// the stream gives the same messages, stray bytes and short or overlong
// fragments never come out, and every whole message comes out as it went in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/transfer/support/instrument_messages.h"
#include "transfer/wifi/sysex_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;
using carrow::SysExStreamReassembler;
namespace inst = transfertest::instrument;

Bytes payloadOf(size_t size, uint8_t seed) {
  Bytes p(size);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>((i * 31 + seed) & 0x7F);
  return p;
}

// An acknowledge as the instrument sends it (21 bytes).
Bytes acknowledge(uint8_t al) { return inst::bulk(0x01, 0x21, 0x00, {0x00, 0x07, 0x00, al, 0x00, 0x00, 0x00, 0x01}); }

// A sound data message: 2190 bytes.
Bytes soundMessage() { return inst::bulk(0x07, 0x02, 0x2C, payloadOf(2177, 3)); }

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Feeds stream in reads of the given sizes (the rest in one more read).
std::vector<Bytes> feedInReads(SysExStreamReassembler& r, const Bytes& stream, const std::vector<size_t>& reads) {
  std::vector<Bytes> out;
  auto deliver = [&](std::span<const uint8_t> m) { out.emplace_back(m.begin(), m.end()); };
  size_t at = 0;
  for (size_t n : reads) {
    n = std::min(n, stream.size() - at);
    r.feed(std::span(stream).subspan(at, n), deliver);
    at += n;
  }
  r.feed(std::span(stream).subspan(at), deliver);
  return out;
}

std::vector<Bytes> feedInReads(const Bytes& stream, const std::vector<size_t>& reads) {
  SysExStreamReassembler r;
  return feedInReads(r, stream, reads);
}

TEST(SysExStreamTest, MessagesComeOutWholeWhateverTheReads) {
  const Bytes ack = acknowledge(1);
  const Bytes ack2 = acknowledge(2);
  const Bytes sound = soundMessage();
  ASSERT_EQ(ack.size(), 21u);
  ASSERT_EQ(sound.size(), 2190u);
  struct Case {
    std::string name;
    Bytes stream;
    std::vector<size_t> reads;
    std::vector<Bytes> expected;
  };
  const std::vector<Case> cases = {
      {"acknowledge in one read", ack, {}, {ack}},
      {"acknowledge as 10 and 11 bytes", ack, {10}, {ack}},
      {"acknowledge byte by byte", ack, std::vector<size_t>(21, 1), {ack}},
      {"sound as 1024, 1024 and 142 bytes", sound, {1024, 1024}, {sound}},
      {"sound with a middle piece of 5 bytes", sound, {1024, 5}, {sound}},
      {"sound whose last piece is its end byte alone", sound, {2189}, {sound}},
      {"two messages in one read", join({ack, ack2}), {}, {ack, ack2}},
      {"a message and a half, then the rest", join({ack, sound}), {51}, {ack, sound}},
      {"two messages split inside both", join({sound, ack}), {700, 1500}, {sound, ack}},
      {"empty reads between pieces", ack, {0, 5, 0, 0, 7, 0}, {ack}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feedInReads(c.stream, c.reads), c.expected);
  }
}

TEST(SysExStreamTest, StrayBytesAndFragmentsNeverComeOut) {
  const Bytes ack = acknowledge(1);
  const Bytes sound = soundMessage();
  struct Case {
    std::string name;
    Bytes stream;
    std::vector<size_t> reads;
    std::vector<Bytes> expected;
  };
  Bytes overlong = {0xF0};
  overlong.resize(SysExStreamReassembler::kMaxMessageSize, 0x11);
  overlong.push_back(0xF7);  // one byte beyond the longest message
  const Bytes longest = inst::bulk(0x06, 0x00, 0x05, payloadOf(SysExStreamReassembler::kMaxMessageSize - 13, 9));
  const Bytes shortest = join({{0xF0, 0x43, 0x00, 0x7F, 0x1C, 0x00, 0x04, 0x0C, 0x01, 0x22, 0x00, 0x51}, {0xF7}});
  const Bytes tooShort = {0xF0, 0x43, 0x00, 0x7F, 0x1C, 0x00, 0x03, 0x0C, 0x01, 0x22, 0x00, 0xF7};
  const std::vector<Case> cases = {
      {"bytes before, between and after", join({{0x00, 0x7F, 0xF7, 0x12}, ack, {0x01, 0x02}, ack, {0x33}}), {3, 30},
       {ack, ack}},
      {"a final piece shorter than ten bytes, alone", {0x05, 0x06, 0xF7}, {}, {}},
      {"a fragment shorter than a header before a message", join({{0xF0, 0x43, 0x00, 0xF7}, ack}), {2}, {ack}},
      {"an unfinished message broken off by the next", join({Bytes(sound.begin(), sound.begin() + 600), ack}),
       {300}, {ack}},
      {"a message longer than any of the protocol, then one", join({overlong, ack}), {1024, 1024, 9000}, {ack}},
      {"the longest message of the protocol", longest, {1024}, {longest}},
      {"the shortest bulk message", shortest, {}, {shortest}},
      {"one byte shorter", tooShort, {}, {}},
      {"a long run of F0, then a message", join({Bytes(5000, 0xF0), ack}), {1000, 3999, 2}, {ack}},
      
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feedInReads(c.stream, c.reads), c.expected);
  }
}

TEST(SysExStreamTest, WholeMessagesPassAsTheyCame) {
  // What a one-read-per-message stream carried is handed over unchanged:
  // another device number, and bytes the transfer's own checks judge.
  Bytes fromDeviceOne = acknowledge(4);
  fromDeviceOne[2] = 0x01;
  Bytes withStatusByte = soundMessage();
  withStatusByte[700] = 0x90;
  for (const Bytes& m : {fromDeviceOne, withStatusByte}) {
    EXPECT_EQ(feedInReads(m, {}), std::vector<Bytes>{m});
  }
}

TEST(SysExStreamTest, EveryCutIntoTwoAndThreeReadsGivesTheSameMessages) {
  const Bytes ack = acknowledge(1);
  const Bytes header = inst::bulk(0x03, 0x02, 0x2C, payloadOf(18, 1));
  const Bytes stream = join({{0x00}, header, ack, {0x7F}, ack});
  const std::vector<Bytes> expected = {header, ack, ack};
  for (size_t a = 0; a <= stream.size(); ++a) {
    ASSERT_EQ(feedInReads(stream, {a}), expected) << "cut at " << a;
    for (size_t b = 0; a + b <= stream.size(); b += 3) {
      ASSERT_EQ(feedInReads(stream, {a, b}), expected) << "cuts at " << a << " and " << a + b;
    }
  }
}

TEST(SysExStreamTest, RunsOfStartBytesBreakOffOneEmptyMessageEach) {
  const Bytes ack = acknowledge(1);
  Bytes pairs;
  for (int i = 0; i < 500; ++i) pairs.insert(pairs.end(), {0xF0, 0xF7});
  for (const std::vector<size_t>& reads : {std::vector<size_t>{}, {1, 1, 700}, {333, 0, 2000}}) {
    SysExStreamReassembler r;
    EXPECT_EQ(feedInReads(r, join({Bytes(1200, 0xF0), ack, pairs}), reads), std::vector<Bytes>{ack});
    EXPECT_EQ(r.counts().brokenOff, 1200u);  // each F0 of the run, the last by the acknowledge's own
    EXPECT_EQ(r.counts().droppedShort, 500u);
    EXPECT_EQ(r.counts().messages, 1u);
  }
}

// The work stays linear in the bytes fed whatever their values: a run of F0
// bytes costs one scan, not one per byte, and a message that lies within
// one read is handed over from the read without being copied. Bounds from
// the stream alone: a scan begins per run of F0 bytes and at most twice
// more per read; bytes are copied only of a message cut by a read's end,
// at most the longest message's bytes per read.
TEST(SysExStreamTest, WorkStaysWithinTheRunsAndReadCutsOfTheStream) {
  std::mt19937 rng(7);
  Bytes noise(200000);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  Bytes pairs;
  for (int i = 0; i < 50000; ++i) pairs.insert(pairs.end(), {0xF0, 0xF7});
  Bytes messages;
  while (messages.size() < 200000) messages = join({messages, soundMessage(), acknowledge(1)});
  struct Case {
    const char* name;
    Bytes stream;
  };
  const std::vector<Case> cases = {
      {"a run of F0", Bytes(200000, 0xF0)},
      {"F0 F7 pairs", pairs},
      {"random bytes", noise},
      {"messages back to back", messages},
  };
  // Runs of F0, and the longest stretch from an F0 to the next F0 or F7.
  auto shape = [](const Bytes& stream) {
    size_t runs = 0, longest = 0, openedAt = SIZE_MAX;
    for (size_t i = 0; i < stream.size(); ++i) {
      if (stream[i] == 0xF0 && (i == 0 || stream[i - 1] != 0xF0)) ++runs;
      if (stream[i] == 0xF0 || stream[i] == 0xF7) {
        if (openedAt != SIZE_MAX) longest = std::max(longest, i - openedAt + 1);
        openedAt = stream[i] == 0xF0 ? i : SIZE_MAX;
      }
    }
    if (openedAt != SIZE_MAX) longest = std::max(longest, stream.size() - openedAt);
    return std::pair(runs, longest);
  };
  for (const Case& c : cases) {
    const auto [runs, longest] = shape(c.stream);
    SysExStreamReassembler whole;
    const std::vector<Bytes> expected = feedInReads(whole, c.stream, {});
    for (const size_t readSize : {c.stream.size(), size_t{4096}, size_t{1000}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(readSize));
      SysExStreamReassembler r;
      std::vector<Bytes> got;
      size_t reads = 0;
      for (size_t at = 0; at < c.stream.size(); at += readSize, ++reads) {
        r.feed(std::span(c.stream).subspan(at, std::min(readSize, c.stream.size() - at)),
               [&](std::span<const uint8_t> m) { got.emplace_back(m.begin(), m.end()); });
      }
      EXPECT_EQ(got, expected);
      EXPECT_LE(r.counts().scans, runs + 2 * reads) << runs << " runs of F0, " << reads << " reads";
      EXPECT_LE(r.counts().copiedBytes, reads * longest) << reads << " reads, longest message " << longest;
    }
  }
}

TEST(SysExStreamTest, ResetForgetsAnUnfinishedMessage) {
  const Bytes ack = acknowledge(1);
  SysExStreamReassembler r;
  EXPECT_TRUE(feedInReads(r, Bytes(ack.begin(), ack.begin() + 15), {}).empty());
  EXPECT_EQ(r.pendingBytes(), 15u);
  r.reset();
  EXPECT_EQ(r.pendingBytes(), 0u);
  // The rest of the old message is stray now; the next message is whole.
  EXPECT_EQ(feedInReads(r, join({Bytes(ack.begin() + 15, ack.end()), ack}), {}), std::vector<Bytes>{ack});
  EXPECT_EQ(r.counts().messages, 1u);
  EXPECT_EQ(r.counts().strayBytes, 6u);
}

TEST(SysExStreamTest, TheSenderListensForAcknowledgesOnly) {
  Bytes ack = acknowledge(1);
  EXPECT_TRUE(carrow::isAcknowledgeFromStream(ack));
  ack[2] = 0x01;  // device number 1
  EXPECT_TRUE(carrow::isAcknowledgeFromStream(ack));
  ack[2] = 0x02;
  EXPECT_FALSE(carrow::isAcknowledgeFromStream(ack));
  Bytes longer = acknowledge(1);
  longer.insert(longer.end() - 2, 0x00);
  EXPECT_FALSE(carrow::isAcknowledgeFromStream(longer));
  const Bytes request = {0xF0, 0x43, 0x20, 0x7F, 0x1C, 0x0C, 0x03, 0x02, 0x2C, 0xF7};
  EXPECT_FALSE(carrow::isAcknowledgeFromStream(request));
  EXPECT_FALSE(carrow::isAcknowledgeFromStream(soundMessage()));
}

}  // namespace
