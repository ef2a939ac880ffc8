// Random bytes in random packet splits through the SysEx reassembler, with
// a small cap so that runaway SysEx messages come up often. Checks: every
// delivered SysEx starts with F0, ends with F7 and holds only data bytes;
// no other delivery holds an F0; no byte is delivered twice; the buffer
// never passes the cap; and the result equals the byte-at-a-time rules.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <vector>

#include "fuzz/midi/reference_reassembler.h"
#include "midi/sysex_reassembler.h"

namespace {

using hollin::reference::Event;

struct Collect final : hollin::SysExReassembler::Sink {
  std::vector<Event> events;
  void message(std::span<std::uint8_t> bytes) override {
    events.push_back({false, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  }
  void broken(std::span<const std::uint8_t> bytes, std::uint64_t) override {
    events.push_back({true, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t cap = in.ConsumeIntegralInRange<std::size_t>(2, 300);
  hollin::SysExReassembler fast(cap);
  hollin::reference::Reassembler slow(cap);
  Collect sink;
  std::vector<Event> expected;
  std::size_t fed = 0;
  while (in.remaining_bytes() > 0) {
    const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, 700);
    const std::vector<std::uint8_t> packet = in.ConsumeBytes<std::uint8_t>(length);
    fed += packet.size();
    fast.feed(packet, 0, sink);
    slow.feed(packet, expected);
    check(fast.buffered() <= cap);
  }
  check(sink.events == expected);
  std::size_t delivered = 0;
  for (const Event& e : sink.events) {
    delivered += e.bytes.size();
    if (e.broken) continue;
    check(!e.bytes.empty());
    if (e.bytes.front() == 0xF0) {
      check(e.bytes.size() >= 2 && e.bytes.back() == 0xF7 && e.bytes.size() <= cap);
      for (std::size_t i = 1; i + 1 < e.bytes.size(); ++i) check(e.bytes[i] < 0x80);
    } else {
      for (std::uint8_t b : e.bytes) check(b != 0xF0);
    }
  }
  // Broken SysEx messages are reported, not delivered; every byte shows up
  // at most once (those after a runaway SysEx's cap are dropped).
  check(delivered + fast.buffered() <= fed);
  return 0;
}
