// The stream parser on its own: the blocks it finds must not depend on how
// the stream is cut into reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/wifi/recording/stream_fixtures.h"
#include "wifi/recording/stream_parser.h"

namespace {

using recording::BlockHeader;
using recording::BlockTag;
using recording::StreamParser;
using namespace recordingtest;

// Everything the parser reported, as text and bytes.
struct Log final : StreamParser::Listener {
  std::vector<std::string> events;
  std::vector<Bytes> bodies;

  void onBody(const unsigned char* data, std::size_t length, bool cutShort) override {
    events.push_back((cutShort ? "short" : "body") + std::to_string(length));
    bodies.emplace_back(data, data + length);
  }
  void onHeader(const BlockHeader& header) override {
    events.push_back("h" + std::to_string(static_cast<int>(header.tag)) + ":" + std::to_string(header.length));
  }
  void onStreamError(std::uint32_t length) override { events.push_back("error" + std::to_string(length)); }
};

struct Parsed {
  std::vector<std::string> events;
  std::vector<Bytes> bodies;
  bool ended;
};

Parsed parse(const std::vector<Bytes>& reads, std::uint32_t cap = recording::kMaxBodyLength) {
  Log log;
  StreamParser parser(log, cap);
  for (const Bytes& read : reads) parser.feed(read.data(), read.size());
  return {log.events, log.bodies, parser.ended()};
}

Parsed parse(const Bytes& stream, const Cut& cut) { return parse(cutInto(stream, cut)); }

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A well-formed recording: STTW, blocks of the given lengths, ENDW.
Bytes recordingStream(const std::vector<std::size_t>& lengths, std::vector<Bytes>* bodies = nullptr) {
  Bytes stream;
  appendHeader(stream, "STTW", 0);
  unsigned seed = 1;
  for (std::size_t length : lengths) {
    Bytes body = pcmBody(length, seed++);
    appendBlock(stream, "WAVE", body);
    if (bodies) bodies->push_back(body);
  }
  appendHeader(stream, "ENDW", 0);
  return stream;
}

TEST(StreamParser, WellFormedStreamGivesTheSameBlocksHoweverItIsCut) {
  struct Case {
    std::string name;
    std::vector<std::size_t> lengths;
  };
  const std::vector<Case> cases = {
      {"blocks_4096", {4096, 4096, 4096, 4096}},
      {"mixed_lengths", {4096, 100, 1, 7, 8, 9, 1016, 1024, 5000}},
      {"longer_than_the_sample_buffer", {20000, 8185, 4096}},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> bodies;
    const Bytes stream = recordingStream(c.lengths, &bodies);
    std::vector<std::string> expected = {"h2:0"};
    for (std::size_t length : c.lengths) {
      expected.push_back("h1:" + std::to_string(length));
      expected.push_back("body" + std::to_string(length));
    }
    expected.push_back("h3:0");
    for (const Cut& cut : standardCuts()) {
      SCOPED_TRACE(c.name + " cut " + cut.name);
      const Parsed parsed = parse(stream, cut);
      EXPECT_EQ(parsed.events, expected);
      EXPECT_EQ(parsed.bodies, bodies);
      EXPECT_TRUE(parsed.ended);
    }
  }
}

TEST(StreamParser, HeaderSplitAcrossReadsAndReadsShorterThanAHeader) {
  const Bytes body = pcmBody(4096, 9);
  Bytes stream;
  appendHeader(stream, "STTW", 0);
  appendBlock(stream, "WAVE", body);
  appendBlock(stream, "WAVE", body);
  // Every place the second "WAVE" header can be split (it starts at 8 + 8 + 4096).
  const std::size_t second = 16 + 4096;
  for (std::size_t split = 1; split < 8; ++split) {
    SCOPED_TRACE(split);
    std::vector<Bytes> reads = {Bytes(stream.begin(), stream.begin() + second + split),
                                Bytes(stream.begin() + second + split, stream.end())};
    const Parsed parsed = parse(reads);
    EXPECT_EQ(parsed.events, (std::vector<std::string>{"h2:0", "h1:4096", "body4096", "h1:4096", "body4096"}));
  }
  // The first header alone, in reads of 3, 2 and 3 bytes.
  const Parsed parsed =
      parse({Bytes(stream.begin(), stream.begin() + 3), Bytes(stream.begin() + 3, stream.begin() + 5),
             Bytes(stream.begin() + 5, stream.begin() + 8), Bytes(stream.begin() + 8, stream.end())});
  EXPECT_EQ(parsed.events.front(), "h2:0");
  EXPECT_EQ(parsed.bodies.size(), 2u);
}

TEST(StreamParser, OneReadHoldingTheEndOfABodyTheNextHeaderAndTheStartOfTheNextBody) {
  const Bytes first = pcmBody(4096, 1), second = pcmBody(4096, 2);
  Bytes stream;
  appendHeader(stream, "STTW", 0);
  appendBlock(stream, "WAVE", first);
  appendBlock(stream, "WAVE", second);
  // STTW alone; the first header with 3600 bytes; then 1024 bytes: the last
  // 496 of the first body, the next header and 520 of the second; the rest.
  std::vector<Bytes> reads;
  std::size_t at = 0;
  for (std::size_t n : {std::size_t(8), std::size_t(8 + 3600), std::size_t(1024)}) {
    reads.emplace_back(stream.begin() + at, stream.begin() + at + n);
    at += n;
  }
  reads.emplace_back(stream.begin() + at, stream.end());
  const Parsed parsed = parse(reads);
  EXPECT_EQ(parsed.events, (std::vector<std::string>{"h2:0", "h1:4096", "body4096", "h1:4096", "body4096"}));
  EXPECT_EQ(parsed.bodies, (std::vector<Bytes>{first, second}));
}

TEST(StreamParser, BytesBeforeTheFirstStartAreIgnoredWhereverTheStartSits) {
  Bytes garbage;
  for (int i = 0; i < 3000; ++i) garbage.push_back(static_cast<unsigned char>("noise WAV STT"[i % 13]));
  std::vector<Bytes> bodies;
  Bytes stream = garbage;
  const Bytes rest = recordingStream({4096, 64}, &bodies);
  stream.insert(stream.end(), rest.begin(), rest.end());
  for (const Cut& cut : standardCuts()) {
    SCOPED_TRACE(cut.name);
    const Parsed parsed = parse(stream, cut);
    EXPECT_EQ(parsed.events,
              (std::vector<std::string>{"h2:0", "h1:4096", "body4096", "h1:64", "body64", "h3:0"}));
    EXPECT_EQ(parsed.bodies, bodies);
  }
  // A stream of noise alone reports nothing and does not arm.
  Log log;
  StreamParser parser(log);
  parser.feed(garbage.data(), garbage.size());
  EXPECT_TRUE(log.events.empty());
  EXPECT_FALSE(parser.armed());
}

TEST(StreamParser, AHeaderAtTheStartOfAReadCutsAnIncompleteBodyShort) {
  const Bytes body = pcmBody(4096, 3);
  Bytes head;
  appendHeader(head, "STTW", 0);
  appendHeader(head, "WAVE", 4096);
  head.insert(head.end(), body.begin(), body.begin() + 1000);  // 1000 of 4096
  Bytes next;
  appendBlock(next, "WAVE", body);

  const Parsed parsed = parse({head, next});
  EXPECT_EQ(parsed.events,
            (std::vector<std::string>{"h2:0", "h1:4096", "short1000", "h1:4096", "body4096"}));
  EXPECT_EQ(parsed.bodies[0], Bytes(body.begin(), body.begin() + 1000));
  EXPECT_EQ(parsed.bodies[1], body);

  // The same with an end tag: the short body comes first, then the end.
  Bytes end;
  appendHeader(end, "ENDW", 0);
  const Parsed ended = parse({head, end});
  EXPECT_EQ(ended.events, (std::vector<std::string>{"h2:0", "h1:4096", "short1000", "h3:0"}));
  EXPECT_TRUE(ended.ended);

  // A read shorter than a header inside a body is body, not a header.
  Bytes tiny = {'W', 'A', 'V', 'E'};
  const Parsed shortRead = parse({head, tiny});
  EXPECT_EQ(shortRead.events, (std::vector<std::string>{"h2:0", "h1:4096"}));
}

TEST(StreamParser, NoBodyAfterStartOrAnEmptyWaveBlock_BytesAreReadAsTheNextHeader) {
  // STTW, an empty WAVE, garbage, and a real block, all in one read and cut
  // every way: nothing is consumed as a body, nothing spins, and the block
  // after the garbage is found.
  const Bytes body = pcmBody(100, 4);
  Bytes stream;
  appendHeader(stream, "STTW", 0);
  appendHeader(stream, "WAVE", 0);
  const std::string noise = "leftover bytes";
  stream.insert(stream.end(), noise.begin(), noise.end());
  appendBlock(stream, "WAVE", body);
  appendHeader(stream, "STTW", 0);
  appendBlock(stream, "WAVE", body);
  for (const Cut& cut : standardCuts()) {
    SCOPED_TRACE(cut.name);
    const Parsed parsed = parse(stream, cut);
    EXPECT_EQ(parsed.events,
              (std::vector<std::string>{"h2:0", "h1:0", "h1:100", "body100", "h2:0", "h1:100", "body100"}));
  }
}

TEST(StreamParser, BytesThatAreNoHeaderAfterABodyBeginABodyOfTheSameLength) {
  // Each 8 bytes at a header's place that are no header begin a body; a
  // body shorter than 8 ends inside them and the rest is read as the next
  // header's first bytes.
  struct Case {
    std::uint32_t length;
    std::size_t headerless;
    std::vector<std::string> expected;
    std::size_t bodyBytes;
  };
  const std::vector<Case> cases = {
      {4, 12, {"h2:0", "h1:4", "body4", "body4", "body4"}, 12},     // 12 = 4 + 4 held, 4 + 4 held
      {12, 12, {"h2:0", "h1:12", "body12", "body12"}, 24},
      {5, 13, {"h2:0", "h1:5", "body5", "body5", "body5"}, 15},    // 13 = 5 + 3 held, 5 + 3 held
  };
  for (const Case& c : cases) {
    Bytes stream;
    appendHeader(stream, "STTW", 0);
    appendBlock(stream, "WAVE", pcmBody(c.length, 1));
    const Bytes more = pcmBody(c.headerless, 2);
    stream.insert(stream.end(), more.begin(), more.end());
    for (const Cut& cut : standardCuts()) {
      SCOPED_TRACE(std::to_string(c.length) + " " + cut.name);
      const Parsed parsed = parse(stream, cut);
      EXPECT_EQ(parsed.events, c.expected);
      EXPECT_EQ(concat(parsed.bodies).size(), c.bodyBytes);
    }
  }
}

TEST(StreamParser, EndTagsEndTheStreamAndLaterBytesAreIgnored) {
  for (const char* tag : {"ENDW", "FAIL", "WFUL"}) {
    SCOPED_TRACE(tag);
    Bytes stream;
    appendHeader(stream, "STTW", 0);
    appendBlock(stream, "WAVE", pcmBody(64, 1));
    appendHeader(stream, tag, 0);
    appendBlock(stream, "WAVE", pcmBody(64, 2));
    const Parsed parsed = parse(stream, {"whole", {}});
    ASSERT_EQ(parsed.events.size(), 4u);
    EXPECT_EQ(parsed.events[3].substr(0, 2), "h" + std::to_string(tag[0] == 'E' ? 3 : tag[0] == 'F' ? 4 : 5));
    EXPECT_TRUE(parsed.ended);
  }
  // An instrument that cannot start answers "FAIL" at once; that ends the
  // stream before any "STTW".
  Bytes fail;
  appendHeader(fail, "FAIL", 0);
  const Parsed parsed = parse({fail});
  EXPECT_EQ(parsed.events, (std::vector<std::string>{"h4:0"}));
  EXPECT_TRUE(parsed.ended);
}

TEST(StreamParser, ALengthAboveTheCapIsAStreamErrorAndNothingIsReserved) {
  Bytes stream;
  appendHeader(stream, "STTW", 0);
  appendBlock(stream, "WAVE", pcmBody(16, 1));
  appendHeader(stream, "WAVE", 0xFFFFFFF0u);  // audio bytes read as a length
  appendBlock(stream, "WAVE", pcmBody(16, 2));
  const Parsed parsed = parse(stream, {"whole", {}});
  EXPECT_EQ(parsed.events, (std::vector<std::string>{"h2:0", "h1:16", "body16", "error4294967280"}));
  EXPECT_TRUE(parsed.ended);

  // A length at the cap is taken, but the buffer follows the bytes that came.
  Log log;
  StreamParser parser(log);
  Bytes big;
  appendHeader(big, "WAVE", recording::kMaxBodyLength);
  const Bytes some = pcmBody(100, 3);
  big.insert(big.end(), some.begin(), some.end());
  parser.feed(big.data(), big.size());
  EXPECT_EQ(parser.heldBodyLength(), 100u);
  EXPECT_LT(parser.heldBodyCapacity(), 4096u);
  EXPECT_FALSE(parser.ended());
}

}  // namespace
