// Every width of the status-byte scan against the byte loop: the scan and
// copy themselves at every alignment, length and stop position (with the
// run ending at an unreadable page, so that no path reads past its end), and
// both MIDI parsers on random input, each path against the byte loop and the
// SysEx reassembler also against its byte-at-a-time statement.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fuzz/ble/reference_ble_parser.h"
#include "fuzz/midi/reference_reassembler.h"
#include "midi/ble/ble_midi_packetizer.h"
#include "midi/ble/ble_midi_parser.h"
#include "midi/status_scan.h"
#include "midi/sysex_reassembler.h"

namespace {

namespace scan = hollin::status_scan;
using SweepBytes = std::vector<std::uint8_t>;

constexpr scan::Path kAllPaths[] = {scan::Path::Bytes, scan::Path::Words, scan::Path::Sse2, scan::Path::Avx2,
                                    scan::Path::Avx512};

// Selects a path for the parsers made while it lives.
struct UsePath {
  explicit UsePath(scan::Path p) { scan::Selected::select(p); }
  ~UsePath() { scan::Selected::select(scan::widest()); }
};

// Two pages, the second unreadable: a run placed to end at the boundary
// faults if a path reads one byte past it.
struct GuardedPages {
  std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::uint8_t* base = nullptr;
  GuardedPages() {
    void* m = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    base = static_cast<std::uint8_t*>(m);
    if (mprotect(base + page, page, PROT_NONE) != 0) base = nullptr;
  }
  ~GuardedPages() {
    if (base) munmap(base, 2 * page);
  }
  std::uint8_t* endOfFirst() const { return base + page; }
};

TEST(StatusScan, EveryPathAgreesWithTheByteLoopAtEveryAlignmentLengthAndStop) {
  GuardedPages pages;
  ASSERT_NE(pages.base, nullptr);
  std::mt19937 rng(7);
  constexpr std::size_t kMaxLength = 200;
  SweepBytes dst(kMaxLength + 64), want(kMaxLength + 64);
  SweepBytes pool(1024);
  for (auto& b : pool) b = static_cast<std::uint8_t>(rng() & 0x7F);
  for (scan::Path path : kAllPaths) {
    if (!scan::supported(path)) continue;
    const scan::Functions f = scan::functions(path);
    for (std::size_t length = 0; length <= kMaxLength; ++length) {
      // Stops: none, and every position for short runs, the edges of each
      // step width and a few random ones for long ones.
      std::vector<std::size_t> stops{length};
      for (std::size_t i = 0; i < length; ++i) {
        if (length <= 70 || i < 3 || i + 3 >= length || i % 16 <= 1 || i % 16 == 15 || rng() % 16 == 0) {
          stops.push_back(i);
        }
      }
      for (std::size_t stop : stops) {
        for (std::size_t align = 0; align < 64; ++align) {
          // At the page's end (the last run) or aligned from its start.
          const bool atEnd = align == 63;
          std::uint8_t* src = atEnd ? pages.endOfFirst() - length : pages.base + align;
          std::memcpy(src, pool.data() + rng() % 512, length);
          if (stop < length) src[stop] = static_cast<std::uint8_t>(0x80 | rng());
          // A second status byte after the first must not change the answer.
          if (stop + 5 < length) src[stop + 5] = 0xF7;
          const std::uint8_t* end = src + length;
          ASSERT_EQ(f.find(src, end), scan::findBytes(src, end))
              << scan::name(path) << " length " << length << " stop " << stop << " align " << align;
          std::fill(dst.begin(), dst.end(), 0xEE);
          std::fill(want.begin(), want.end(), 0xEE);
          const std::uint8_t* got = f.copy(src, end, dst.data() + (align & 31));
          ASSERT_EQ(got, scan::copyBytes(src, end, want.data() + (align & 31)))
              << scan::name(path) << " length " << length << " stop " << stop << " align " << align;
          const std::size_t copied = static_cast<std::size_t>(got - src);
          ASSERT_TRUE(std::equal(want.begin(), want.begin() + (align & 31) + copied, dst.begin()))
              << scan::name(path) << " length " << length << " stop " << stop << " align " << align;
          // Nothing written past the room the caller gave (end - p bytes).
          for (std::size_t i = (align & 31) + length; i < dst.size(); ++i) {
            ASSERT_EQ(dst[i], 0xEE) << scan::name(path) << " wrote past its room at " << i;
          }
          for (std::size_t i = 0; i < (align & 31); ++i) ASSERT_EQ(dst[i], 0xEE) << scan::name(path);
        }
      }
    }
  }
}

// ---- the BLE MIDI parser

struct SweepEvent {
  int kind;  // 0 message, 1 broken, 2 unhandled, 3 dropped packet
  SweepBytes bytes;
  std::uint64_t timestamp;
  std::string line;
  bool operator==(const SweepEvent&) const = default;
};

struct SweepBleSink final : hollin::BleMidiParser::Sink {
  std::vector<SweepEvent> events;
  void message(std::span<std::uint8_t> b, std::uint64_t ts) override { events.push_back({0, {b.begin(), b.end()}, ts, {}}); }
  void broken(std::span<const std::uint8_t> b, std::uint64_t ts) override {
    events.push_back({1, {b.begin(), b.end()}, ts, {}});
  }
  void unhandled(std::string_view prefix, hollin::BLE_HANDLER_STATE state) override {
    events.push_back({2, {}, 0, std::string(prefix) + std::string(hollin::stateName(state))});
  }
  void droppedPacket(std::span<const std::uint8_t> p) override { events.push_back({3, {p.begin(), p.end()}, 0, {}}); }
};

// A notification: a header byte (now and then a broken one), then pieces
// of messages, each piece preceded by a timestamp byte or not: SysEx
// openings, closings, runs of data bytes of every length, real-time and
// channel and system common status bytes, random bytes.
SweepBytes randomNotification(std::mt19937& rng) {
  SweepBytes p;
  p.push_back(rng() % 40 == 0 ? static_cast<std::uint8_t>(rng() & 0x7F) : static_cast<std::uint8_t>(0x80 | (rng() & 0x3F)));
  const std::size_t length = 2 + rng() % 250;
  auto data = [&](std::size_t n) {
    for (std::size_t i = 0; i < n && p.size() < length; ++i) p.push_back(static_cast<std::uint8_t>(rng() & 0x7F));
  };
  const std::uint8_t statuses[] = {0xF0, 0xF7, 0xF8, 0xFE, 0x90, 0xC0, 0xB3, 0xF1, 0xF2, 0xF4, 0xF9};
  while (p.size() < length) {
    const unsigned pick = rng() % 10;
    if (pick < 3) {
      data(rng() % 130);  // a run (a continuation right after the header)
    } else if (pick < 8) {
      p.push_back(static_cast<std::uint8_t>(0x80 | (rng() & 0x7F)));  // timestamp byte
      if (p.size() < length) p.push_back(statuses[rng() % sizeof statuses]);
      data(rng() % 4 == 0 ? rng() % 100 : rng() % 3);
    } else if (pick < 9) {
      p.push_back(static_cast<std::uint8_t>(0x80 | (rng() & 0x7F)));  // timestamp byte, then data bytes
      data(1 + rng() % 60);
    } else {
      p.push_back(static_cast<std::uint8_t>(rng()));
    }
  }
  if (rng() % 4 == 0) p.back() = 0xF7;  // an F7 that ends the packet
  return p;
}

std::vector<SweepEvent> parseWith(scan::Path path, const std::vector<SweepBytes>& packets, std::size_t cap) {
  UsePath use(path);
  hollin::BleMidiParser parser(cap);
  SweepBleSink sink;
  for (const auto& p : packets) {
    parser.parseBLEPacket(p, sink);
    sink.events.push_back({4, {}, parser.timestamp(), std::string(hollin::stateName(parser.state()))});
  }
  return sink.events;
}

TEST(StatusScan, BleParserGivesTheSameOnEveryPathAsOnTheByteLoop) {
  std::mt19937 rng(20270103);
  for (int round = 0; round < 300; ++round) {
    // Small caps reach the cap inside a run, in every step position.
    const std::size_t cap = round % 3 == 0 ? hollin::BleMidiParser::kDefaultMaxSysExLength : 2 + rng() % 400;
    std::vector<SweepBytes> packets;
    for (int i = 0; i < 30; ++i) packets.push_back(randomNotification(rng));
    const auto want = parseWith(scan::Path::Bytes, packets, cap);
    for (scan::Path path : kAllPaths) {
      if (path == scan::Path::Bytes || !scan::supported(path)) continue;
      ASSERT_EQ(parseWith(path, packets, cap), want) << scan::name(path) << " round " << round << " cap " << cap;
    }
  }
}

// The parser (messages and runs taken whole) against the byte-at-a-time
// statement of the rules, on every path: random notifications, well-formed
// streams from the packetizer at every write length from 5 to 40 and some
// longer, and long SysEx streams whose continuation packets fill up to the
// cap; each packet is read at the end of a page whose next page is
// unreadable, at every length a notification takes.
template <typename Parser>
void parseOne(Parser& parser, std::span<const std::uint8_t> packet, SweepBleSink& sink) {
  parser.parseBLEPacket(packet, sink);
  sink.events.push_back({4, {}, parser.timestamp(),
                         std::string(hollin::stateName(parser.state())) + (parser.sysExOpen() ? " open " : " ") +
                             std::to_string(parser.sysExBuffered())});
}

void expectSameAsReference(const std::vector<SweepBytes>& packets, std::size_t cap, const GuardedPages& pages,
                           const std::string& what) {
  hollin::reference::BleParser slow(cap);
  SweepBleSink want;
  for (const auto& p : packets) parseOne(slow, p, want);
  for (scan::Path path : kAllPaths) {
    if (!scan::supported(path)) continue;
    UsePath use(path);
    hollin::BleMidiParser fast(cap);
    SweepBleSink got;
    for (const auto& p : packets) {
      ASSERT_LE(p.size(), pages.page);
      std::uint8_t* at = pages.endOfFirst() - p.size();
      std::memcpy(at, p.data(), p.size());
      parseOne(fast, std::span<const std::uint8_t>(at, p.size()), got);
    }
    ASSERT_EQ(got.events.size(), want.events.size()) << what << ", " << scan::name(path);
    for (std::size_t i = 0; i < want.events.size(); ++i) {
      ASSERT_EQ(got.events[i], want.events[i]) << what << ", " << scan::name(path) << ", event " << i;
    }
  }
}

TEST(StatusScan, BleParserAgreesWithTheByteAtATimeRulesOnEveryPath) {
  GuardedPages pages;
  ASSERT_NE(pages.base, nullptr);
  std::mt19937 rng(20270104);
  for (int round = 0; round < 300; ++round) {
    const std::size_t cap = round % 3 == 0 ? hollin::BleMidiParser::kDefaultMaxSysExLength : 2 + rng() % 400;
    std::vector<SweepBytes> packets;
    for (int i = 0; i < 30; ++i) packets.push_back(randomNotification(rng));
    expectSameAsReference(packets, cap, pages, "random round " + std::to_string(round) + " cap " + std::to_string(cap));
  }
  // Well-formed streams: channel messages in running status, real-time
  // bytes, SysEx messages of every length up to a few packets.
  for (std::size_t w = hollin::kMinimumBleWriteLength; w <= 300; w += w < 40 ? 1 : 37) {
    std::vector<SweepBytes> packets;
    for (int m = 0; m < 40; ++m) {
      SweepBytes msg;
      switch (rng() % 4) {
        case 0:
          msg = {static_cast<std::uint8_t>(0x90 | (rng() & 15)), 0x3C, 0x64, 0x3E, 0x64, 0x40, 0x00};
          break;
        case 1:
          msg = {static_cast<std::uint8_t>(0xC0 | (rng() & 15)), 0x05, 0x06};
          break;
        case 2:
          msg = {0xF8};
          break;
        default:
          msg.push_back(0xF0);
          for (std::size_t i = 0, n = rng() % (3 * w); i < n; ++i) msg.push_back(static_cast<std::uint8_t>(rng() & 0x7F));
          msg.push_back(0xF7);
      }
      ASSERT_EQ(hollin::packBleMidiMessage(msg, w, packets), hollin::BlePackResult::Packed);
    }
    expectSameAsReference(packets, hollin::BleMidiParser::kDefaultMaxSysExLength, pages, "packed w " + std::to_string(w));
    expectSameAsReference(packets, 2 + rng() % (2 * w), pages, "packed small cap w " + std::to_string(w));
  }
  // One long SysEx in continuation packets of every length, past caps that
  // fall anywhere in a packet, and the next SysEx after it.
  for (std::size_t length = 2; length <= 250; ++length) {
    const std::size_t cap = 2 + rng() % 1000;
    std::vector<SweepBytes> packets{{0x80, 0x80, 0xF0}};
    for (std::size_t total = 0; total < cap + 2 * length; total += length - 1) {
      SweepBytes p{0x80};
      for (std::size_t i = 1; i < length; ++i) p.push_back(static_cast<std::uint8_t>(rng() & 0x7F));
      packets.push_back(std::move(p));
    }
    packets.push_back({0x80, 0x80, 0xF7, 0x80, 0xF0, 0x01, 0x02, 0xF7});
    expectSameAsReference(packets, cap, pages, "continuation length " + std::to_string(length) + " cap " + std::to_string(cap));
  }
  // A SysEx kept open over packets that end in each state a SysEx can be
  // in (after a real-time byte, an undefined one, a timestamp byte, a data
  // byte), each followed by a continuation packet that fits the room, the
  // storage grown first by a long SysEx before it.
  const SweepBytes endings[] = {
      {0x80, 0x01, 0x80, 0xF8}, {0x80, 0x02, 0x80, 0xF9}, {0x80, 0x03, 0x85}, {0x80, 0x04}, {0x80, 0x85, 0xFE}};
  for (std::size_t length = 2; length <= 40; ++length) {
    std::vector<SweepBytes> packets{{0x80, 0x80, 0xF0}};
    for (int i = 0; i < 30; ++i) {
      SweepBytes p(200, 0x11);
      p[0] = 0x80;
      packets.push_back(std::move(p));
    }
    packets.push_back({0x80, 0x80, 0xF7});
    packets.push_back({0x80, 0x80, 0xF0, 0x01});
    for (const SweepBytes& ending : endings) {
      packets.push_back(ending);
      SweepBytes p{0x80};
      for (std::size_t i = 1; i < length; ++i) p.push_back(static_cast<std::uint8_t>(rng() & 0x7F));
      packets.push_back(std::move(p));
    }
    packets.push_back({0x80, 0x80, 0xF7});
    expectSameAsReference(packets, hollin::BleMidiParser::kDefaultMaxSysExLength, pages,
                          "endings, continuation length " + std::to_string(length));
  }
}

// ---- the SysEx reassembler

struct SweepReassemblySink final : hollin::SysExReassembler::Sink {
  std::vector<hollin::reference::Event> events;
  void message(std::span<std::uint8_t> b) override { events.push_back({false, {b.begin(), b.end()}}); }
  void broken(std::span<const std::uint8_t> b, std::uint64_t) override { events.push_back({true, {b.begin(), b.end()}}); }
};

TEST(StatusScan, ReassemblerAgreesWithTheByteAtATimeRulesOnEveryPath) {
  std::mt19937 rng(31);
  const std::uint8_t interesting[] = {0xF0, 0xF7, 0xF8, 0xFE, 0x90, 0xC0, 0xF1, 0xF4};
  for (scan::Path path : kAllPaths) {
    if (!scan::supported(path)) continue;
    UsePath use(path);
    for (int round = 0; round < 200; ++round) {
      const std::size_t cap = round % 4 == 0 ? hollin::SysExReassembler::kDefaultMaxSysExLength : 4 + rng() % 500;
      hollin::SysExReassembler fast(cap);
      hollin::reference::Reassembler slow(cap);
      SweepReassemblySink sink;
      std::vector<hollin::reference::Event> expected;
      for (int packet = 0; packet < 20; ++packet) {
        SweepBytes bytes(rng() % 300);
        // Long runs of data bytes with a status byte now and then.
        for (auto& b : bytes) {
          b = rng() % 40 == 0 ? interesting[rng() % sizeof interesting] : static_cast<std::uint8_t>(rng() % 128);
        }
        fast.feed(bytes, 0, sink);
        slow.feed(bytes, expected);
      }
      ASSERT_EQ(sink.events, expected) << scan::name(path) << " round " << round;
    }
  }
}

}  // namespace
