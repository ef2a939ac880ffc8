// The TCP stream reassembler fed 1 MiB in 4096-byte reads of:
//   Random      random bytes (the baseline),
//   Messages    complete bulk messages of 1000 bytes back to back,
//   AllStart    nothing but F0 bytes (a peer that opens a message forever),
//   StartEnd    F0 F7 pairs (short messages dropped one after another),
//   NoStart     bytes without any F0 (all of it dropped as stray).
// After the runs the program prints each input's throughput as a ratio to
// the random bytes' (goal: every ratio at least 0.15, so that no choice of
// byte values makes the peer's stream much costlier to take apart than
// noise; F0 F7 pairs, one dropped message every two bytes, are the
// costliest input and land near 0.2 to 0.6 of random bytes' throughput).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/support/ratio_reporter.h"
#include "transfer/wifi/sysex_stream.h"

namespace {

constexpr std::size_t kBytes = 1 << 20;
constexpr std::size_t kReadSize = 4096;

std::vector<uint8_t> randomBytes() {
  std::mt19937 rng(1);
  std::vector<uint8_t> bytes(kBytes);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

std::vector<uint8_t> messages() {
  std::vector<uint8_t> bytes;
  std::mt19937 rng(2);
  while (bytes.size() < kBytes) {
    bytes.push_back(0xF0);
    for (int i = 0; i < 998; ++i) bytes.push_back(static_cast<uint8_t>(rng() & 0x7F));
    bytes.push_back(0xF7);
  }
  bytes.resize(kBytes);
  return bytes;
}

std::vector<uint8_t> repeated(std::vector<uint8_t> pattern) {
  std::vector<uint8_t> bytes;
  while (bytes.size() < kBytes) bytes.insert(bytes.end(), pattern.begin(), pattern.end());
  bytes.resize(kBytes);
  return bytes;
}

void feedAll(benchmark::State& state, const std::vector<uint8_t>& input) {
  carrow::SysExStreamReassembler reassembler;
  std::size_t delivered = 0;
  const carrow::SysExStreamReassembler::Deliver deliver = [&](std::span<const uint8_t> m) { delivered += m.size(); };
  for (auto _ : state) {
    for (std::size_t at = 0; at < input.size(); at += kReadSize) {
      reassembler.feed(std::span(input).subspan(at, std::min(kReadSize, input.size() - at)), deliver);
    }
    benchmark::DoNotOptimize(delivered);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void Random(benchmark::State& state) {
  static const std::vector<uint8_t> input = randomBytes();
  feedAll(state, input);
}
void Messages(benchmark::State& state) {
  static const std::vector<uint8_t> input = messages();
  feedAll(state, input);
}
void AllStart(benchmark::State& state) {
  static const std::vector<uint8_t> input = repeated({0xF0});
  feedAll(state, input);
}
void StartEnd(benchmark::State& state) {
  static const std::vector<uint8_t> input = repeated({0xF0, 0xF7});
  feedAll(state, input);
}
void NoStart(benchmark::State& state) {
  static const std::vector<uint8_t> input = repeated({0x12, 0xF7, 0x55});
  feedAll(state, input);
}

BENCHMARK(Random);
BENCHMARK(Messages);
BENCHMARK(AllStart);
BENCHMARK(StartEnd);
BENCHMARK(NoStart);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Throughput against the random bytes': their time over the input's.
  for (const char* name : {"Messages", "AllStart", "StartEnd", "NoStart"}) {
    const std::string label = std::string(name) + "/random throughput";
    benchsupport::printRatio(label.c_str(), reporter.seconds("Random"), reporter.seconds(name),
                             benchsupport::Goal::AtLeast, 0.15);
  }
  return 0;
}
