// Random notification packets through the BLE MIDI parser, with a small
// SysEx cap or the real one (packets repeated to reach it), and random outgoing messages through the packetizer and back.
// Parser checks: a delivered SysEx is F0, data bytes, F7 and within the cap;
// every other delivery is one whole message of its status byte's length;
// timestamps stay below 8192; the buffer never passes the cap; every line,
// delivery and state after each packet is the byte-at-a-time statement's
// (reference_ble_parser.h). Packetizer
// checks: every packet has a header and at most W bytes, and the parser
// reads back exactly the messages of the original (when it is well formed).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <vector>

#include "fuzz/ble/reference_ble_parser.h"
#include "midi/ble/ble_midi_packetizer.h"
#include "midi/ble/ble_midi_parser.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

// Everything a parser gave, in order, for comparing two of them.
struct Events : hollin::BleMidiParser::Sink {
  std::vector<std::pair<int, Bytes>> events;
  void message(std::span<std::uint8_t> b, std::uint64_t ts) override { add(0, b, ts); }
  void broken(std::span<const std::uint8_t> b, std::uint64_t ts) override { add(1, b, ts); }
  void unhandled(std::string_view prefix, hollin::BLE_HANDLER_STATE state) override {
    Bytes line(prefix.begin(), prefix.end());
    line.push_back(static_cast<std::uint8_t>(state));
    events.emplace_back(2, std::move(line));
  }
  void droppedPacket(std::span<const std::uint8_t> p) override { add(3, p, 0); }
  void add(int kind, std::span<const std::uint8_t> b, std::uint64_t ts) {
    Bytes e(b.begin(), b.end());
    e.push_back(static_cast<std::uint8_t>(ts));
    e.push_back(static_cast<std::uint8_t>(ts >> 8));
    events.emplace_back(kind, std::move(e));
  }
};

struct Checking final : Events {
  std::size_t cap;
  std::vector<Bytes> messages;
  explicit Checking(std::size_t c) : cap(c) {}
  void message(std::span<std::uint8_t> b, std::uint64_t ts) override {
    check(!b.empty() && ts < 8192);
    if (b[0] == 0xF0) {
      check(b.size() >= 2 && b.size() <= cap && b.back() == 0xF7 && ts == 0);
      for (std::size_t i = 1; i + 1 < b.size(); ++i) check(b[i] < 0x80);
    } else {
      check(b[0] >= 0x80 && hollin::lengthOfMessageType(b[0]) == b.size());
      for (std::size_t i = 1; i < b.size(); ++i) check(b[i] < 0x80);
    }
    messages.emplace_back(b.begin(), b.end());
    Events::message(b, ts);
  }
  void broken(std::span<const std::uint8_t> b, std::uint64_t ts) override {
    check(!b.empty() && b[0] == 0xF0);
    Events::broken(b, ts);
  }
  void droppedPacket(std::span<const std::uint8_t> p) override {
    check(p.size() >= 2 && (p[0] & 0xC0) != 0x80);
    Events::droppedPacket(p);
  }
};

void fuzzParser(FuzzedDataProvider& in) {
  // A small cap, or the real one: inputs stop at a few KiB, so a packet may
  // come again and again (as a long SysEx's continuation packets do) until
  // a SysEx reaches the 64 KiB cap.
  const bool realCap = in.ConsumeBool();
  const std::size_t cap =
      realCap ? hollin::BleMidiParser::kDefaultMaxSysExLength : in.ConsumeIntegralInRange<std::size_t>(2, 300);
  hollin::BleMidiParser parser(cap);
  hollin::reference::BleParser reference(cap);
  Checking sink(cap);
  Events want;
  while (in.remaining_bytes() > 0) {
    const int times = realCap ? in.ConsumeIntegralInRange<int>(1, 600) : 1;
    const Bytes packet = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 250));
    for (int i = 0; i < times; ++i) {
      parser.parseBLEPacket(packet, sink);
      reference.parseBLEPacket(packet, want);
      check(parser.sysExBuffered() <= cap);
      check(parser.state() == reference.state() && parser.timestamp() == reference.timestamp() &&
            parser.sysExOpen() == reference.sysExOpen() && parser.sysExBuffered() == reference.sysExBuffered());
      check(sink.events == want.events);
      sink.events.clear();
      want.events.clear();
    }
  }
}

// A well-formed message stream: whole channel messages (with running
// status), real-time bytes between messages, whole SysEx messages.
Bytes wellFormed(FuzzedDataProvider& in) {
  Bytes m;
  std::uint8_t running = 0;
  while (in.remaining_bytes() > 0 && m.size() < 2000) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {
        const std::uint8_t status = in.ConsumeIntegralInRange<std::uint8_t>(0x80, 0xEF);
        running = status;
        m.push_back(status);
        for (std::size_t i = 1; i < hollin::lengthOfMessageType(status); ++i) m.push_back(in.ConsumeIntegral<std::uint8_t>() & 0x7F);
        break;
      }
      case 1:
        if (running) {
          for (std::size_t i = 1; i < hollin::lengthOfMessageType(running); ++i) m.push_back(in.ConsumeIntegral<std::uint8_t>() & 0x7F);
        }
        break;
      case 2:
        m.push_back(in.PickValueInArray<std::uint8_t>({0xF8, 0xFA, 0xFC, 0xFE}));
        break;
      default: {
        m.push_back(0xF0);
        const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 600);
        for (std::size_t i = 0; i < n; ++i) m.push_back(static_cast<std::uint8_t>(i * 31) & 0x7F);
        m.push_back(0xF7);
        running = 0;  // the packetizer repeats the status after a SysEx; keep the expectation simple
        break;
      }
    }
  }
  return m;
}

// The messages of a well-formed stream, running status written out.
std::vector<Bytes> split(const Bytes& m) {
  std::vector<Bytes> out;
  std::uint8_t running = 0;
  for (std::size_t i = 0; i < m.size();) {
    const std::uint8_t b = m[i];
    if (b == 0xF0) {
      std::size_t j = i;
      while (m[j] != 0xF7) ++j;
      out.emplace_back(m.begin() + i, m.begin() + j + 1);
      i = j + 1;
      continue;
    }
    if (b >= 0xF8) {
      out.push_back({b});
      ++i;
      continue;
    }
    Bytes msg;
    if (b >= 0x80) {
      running = b;
      msg.push_back(b);
      ++i;
    } else {
      msg.push_back(running);
    }
    while (msg.size() < hollin::lengthOfMessageType(running)) msg.push_back(m[i++]);
    out.push_back(msg);
  }
  return out;
}

void fuzzRoundTrip(FuzzedDataProvider& in) {
  const std::size_t w = in.ConsumeIntegralInRange<std::size_t>(hollin::kMinimumBleWriteLength, 300);
  const Bytes message = wellFormed(in);
  std::vector<hollin::BlePacket> packets;
  check(hollin::packBleMidiMessage(message, w, packets) == hollin::BlePackResult::Packed);
  hollin::BleMidiParser parser;
  Checking sink(hollin::BleMidiParser::kDefaultMaxSysExLength);
  for (const auto& p : packets) {
    check(p.size() >= 2 && p.size() <= w && (p[0] & 0xC0) == 0x80);
    parser.parseBLEPacket(p, sink);
  }
  check(sink.messages == split(message));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    fuzzParser(in);
  } else {
    fuzzRoundTrip(in);
  }
  return 0;
}
