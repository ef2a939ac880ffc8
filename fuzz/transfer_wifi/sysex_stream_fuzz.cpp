// Random bytes in random read splits through the reassembler of messages
// from TCP reads. Checks: every message handed over begins with F0, ends
// with F7, holds neither inside, and has a length within the limits; the
// messages are the same as the byte-at-a-time rules give and the same
// whatever the reads; no byte is handed over twice; and the sender's
// acknowledge check is only ever true for 21-byte messages.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transfer/wifi/sysex_stream.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using carrow::SysExStreamReassembler;

void check(bool ok) {
  if (!ok) std::abort();
}

// The rules one byte at a time.
std::vector<Bytes> reference(const Bytes& stream) {
  std::vector<Bytes> out;
  Bytes current;
  bool collecting = false;
  for (std::uint8_t b : stream) {
    if (b == 0xF0) {
      current.assign(1, b);
      collecting = true;
      continue;
    }
    if (!collecting) continue;
    current.push_back(b);
    if (current.size() > SysExStreamReassembler::kMaxMessageSize) {
      collecting = false;  // the rest up to the next F0 is dropped
      current.clear();
      continue;
    }
    if (b == 0xF7) {
      if (current.size() >= SysExStreamReassembler::kMinMessageSize) out.push_back(current);
      current.clear();
      collecting = false;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Split sizes first, then the stream itself (often long runs, so that the
  // length limit comes up: a byte repeated when asked).
  std::vector<std::size_t> reads;
  const std::size_t readCount = in.ConsumeIntegralInRange<std::size_t>(0, 64);
  for (std::size_t i = 0; i < readCount; ++i) reads.push_back(in.ConsumeIntegralInRange<std::size_t>(0, 1500));
  Bytes stream;
  while (in.remaining_bytes() > 0) {
    const std::uint8_t b = in.ConsumeIntegral<std::uint8_t>();
    if (b == 0xFE && in.remaining_bytes() > 0) {
      const std::size_t run = in.ConsumeIntegralInRange<std::size_t>(0, 20000);
      stream.insert(stream.end(), run, static_cast<std::uint8_t>(in.ConsumeIntegralInRange<int>(0, 0x7F)));
    } else {
      stream.push_back(b);
    }
  }

  std::vector<Bytes> split, whole;
  SysExStreamReassembler a, b;
  std::size_t at = 0;
  auto collect = [](std::vector<Bytes>& into) {
    return [&into](std::span<const std::uint8_t> m) { into.emplace_back(m.begin(), m.end()); };
  };
  for (std::size_t n : reads) {
    n = std::min(n, stream.size() - at);
    a.feed(std::span(stream).subspan(at, n), collect(split));
    at += n;
    check(a.pendingBytes() <= SysExStreamReassembler::kMaxMessageSize);
  }
  a.feed(std::span(stream).subspan(at), collect(split));
  b.feed(stream, collect(whole));

  check(split == whole);
  check(split == reference(stream));
  std::size_t delivered = 0;
  for (const Bytes& m : split) {
    check(m.size() >= SysExStreamReassembler::kMinMessageSize && m.size() <= SysExStreamReassembler::kMaxMessageSize);
    check(m.front() == 0xF0 && m.back() == 0xF7);
    for (std::size_t i = 1; i + 1 < m.size(); ++i) check(m[i] != 0xF0 && m[i] != 0xF7);
    if (carrow::isAcknowledgeFromStream(m)) check(m.size() == 21);
    delivered += m.size();
  }
  check(delivered + a.pendingBytes() <= stream.size());
  check(a.counts().messages == split.size());
  return 0;
}
