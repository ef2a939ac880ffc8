// The bulk checksum of a 3017-byte message (a full packet) against memcpy
// of the same bytes in the same run. Prints
//   checksum / memcpy throughput = X
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/support/ratio_reporter.h"
#include "transfer/framing/checksum.h"

namespace {

// Both benchmarks build the same patterned input before their timed loops, so an iteration costs
// only the checksum or the copy, and main turns the two times collected by the reporter into one
// ratio.
constexpr std::size_t kMessageBytes = 3017;

std::vector<uint8_t> message() {
  std::vector<uint8_t> m(kMessageBytes);
  // The mask keeps the filler below 0x80 (i = 10 gives 130 & 0x7F = 2), so only the two end bytes
  // set below have the high bit.
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>((i * 13) & 0x7F);
  m.front() = 0xF0;
  m.back() = 0xF7;
  return m;
}

void BM_Checksum(benchmark::State& state) {
  const auto m = message();
  for (auto _ : state) benchmark::DoNotOptimize(carrow::bulkChecksum(m));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageBytes));
}
BENCHMARK(BM_Checksum);

void BM_Memcpy(benchmark::State& state) {
  const auto m = message();
  std::vector<uint8_t> copy(kMessageBytes);
  for (auto _ : state) {
    std::memcpy(copy.data(), m.data(), kMessageBytes);
    // Nothing reads the copy, so without this escape and the clobber after it the compiler could
    // drop the memcpy.
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageBytes));
}
BENCHMARK(BM_Memcpy);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Memcpy's time goes first because, for equal bytes, throughput is the inverse of time: 50 ns
  // against 200 ns means 0.25.
  benchsupport::printRatio("checksum / memcpy throughput", reporter.seconds("BM_Memcpy"), reporter.seconds("BM_Checksum"));
  return 0;
}
