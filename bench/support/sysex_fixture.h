// The SysEx message the MIDI benchmarks reassemble (3017 bytes, as a
// content message, fed in 256-byte packets) and a sink that counts what
// comes out whole.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "midi/sysex_reassembler.h"

namespace benchsupport {

inline constexpr std::size_t kSysExLength = 3017;
inline constexpr std::size_t kPacketLength = 256;

inline std::vector<std::uint8_t> makeSysEx() {
  std::vector<std::uint8_t> m(kSysExLength);
  m.front() = 0xF0;
  m.back() = 0xF7;
  for (std::size_t i = 1; i + 1 < m.size(); ++i) m[i] = static_cast<std::uint8_t>((i * 7) & 0x7F);
  return m;
}

struct CountingSink final : hollin::SysExReassembler::Sink {
  std::size_t bytes = 0;
  void message(std::span<std::uint8_t> m) override {
    bytes += m.size();
    benchmark::DoNotOptimize(m.data());
  }
  void broken(std::span<const std::uint8_t>, std::uint64_t) override {}
};

// Feeds the message through the reassembler once, packet by packet.
inline void reassembleOnce(hollin::SysExReassembler& reassembler, std::span<const std::uint8_t> sysex,
                           CountingSink& sink) {
  for (std::size_t off = 0; off < sysex.size(); off += kPacketLength) {
    reassembler.feed(sysex.subspan(off, std::min(kPacketLength, sysex.size() - off)), 0, sink);
  }
}

}  // namespace benchsupport
