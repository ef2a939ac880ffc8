// The SysEx reassembler of the MIDI system connections, alone: 3017-byte
// SysEx messages arriving in 256-byte packets, against memcpy of the same
// bytes in the same packets into one buffer in the same run (goal: at
// least 0.5 of memcpy's throughput), on the scan path the reassembler
// picks (path:-1) and on each path the machine supports (0 bytes, 1 words,
// 2 SSE2, 3 AVX2, 4 AVX-512BW; no goal, for comparison). Run it pinned
// (taskset -c N): the CPU placement and the load are printed with it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/ratio_reporter.h"
#include "bench/support/sysex_fixture.h"
#include "midi/status_scan.h"
#include "midi/sysex_reassembler.h"

namespace {

namespace scan = hollin::status_scan;

using benchsupport::CountingSink;
using benchsupport::kPacketLength;
using benchsupport::kSysExLength;
using benchsupport::makeSysEx;

void BM_Reassemble(benchmark::State& state) {
  const scan::Path path = state.range(0) < 0 ? scan::widest() : static_cast<scan::Path>(state.range(0));
  if (!scan::supported(path)) {
    state.SkipWithError("this processor lacks the scan path");
    return;
  }
  scan::Selected::select(path);
  state.SetLabel(scan::name(path));
  const auto sysex = makeSysEx();
  hollin::SysExReassembler reassembler;
  CountingSink sink;
  for (auto _ : state) {
    benchsupport::reassembleOnce(reassembler, sysex, sink);
  }
  scan::Selected::select(scan::widest());
  if (sink.bytes != kSysExLength * state.iterations()) state.SkipWithError("a message was lost");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSysExLength));
}
BENCHMARK(BM_Reassemble)->ArgName("path")->Arg(-1)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4);

void BM_MemcpySamePackets(benchmark::State& state) {
  const auto sysex = makeSysEx();
  std::vector<std::uint8_t> buffer(kSysExLength);
  for (auto _ : state) {
    for (std::size_t off = 0; off < sysex.size(); off += kPacketLength) {
      std::memcpy(buffer.data() + off, sysex.data() + off, std::min(kPacketLength, sysex.size() - off));
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSysExLength));
}
BENCHMARK(BM_MemcpySamePackets);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Throughput ratio: memcpy's time over the reassembler's, for the same bytes.
  const std::string chosen = std::string("SysEx reassembler / memcpy throughput, scan path ") + scan::name(scan::widest());
  benchsupport::printRatio(chosen.c_str(), reporter.seconds("BM_MemcpySamePackets"),
                           reporter.seconds("BM_Reassemble/path:-1"), benchsupport::Goal::AtLeast, 0.5);
  for (int path = 0; path <= 4; ++path) {
    const std::string label = std::string("  on scan path ") + scan::name(static_cast<scan::Path>(path));
    benchsupport::printRatio(label.c_str(), reporter.seconds("BM_MemcpySamePackets"),
                             reporter.seconds("BM_Reassemble/path:" + std::to_string(path)));
  }
  benchsupport::printPlacement();
  benchmark::Shutdown();
  return 0;
}
