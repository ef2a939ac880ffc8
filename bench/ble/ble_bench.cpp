// BLE MIDI benchmarks.
//  - The packet parser on a stream of notification packets (3017-byte SysEx
//    messages in 182-byte packets, with a few channel messages between),
//    against a plain copy of the same bytes in the same run (goal: at least
//    0.5 of the copy's throughput), on the scan path the parser picks (arg
//    -1) and on each path the machine supports (0 bytes, 1 words, 2 SSE2,
//    3 AVX2, 4 AVX-512BW; no goal, for comparison). Run it pinned
//    (taskset -c N): the CPU placement and the load are printed with it.
//  - The paced sender writing a long message on the real clock: packets per
//    interval against the interval it was given (goal: within 5 % of one).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "midi/ble/ble_midi_packetizer.h"
#include "midi/ble/ble_midi_parser.h"
#include "midi/ble/ble_paced_sender.h"
#include "midi/status_scan.h"

#include "bench/support/ratio_reporter.h"

namespace {

const bool kQuiet = [] { return setenv("RAV_LOG", "quiet", 1) == 0; }();

constexpr std::size_t kSysExLength = 3017;
constexpr std::size_t kWriteLength = 182;

std::vector<hollin::BlePacket> notificationStream() {
  std::vector<std::uint8_t> sysex(kSysExLength);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  for (std::size_t i = 1; i + 1 < sysex.size(); ++i) sysex[i] = static_cast<std::uint8_t>((i * 7) & 0x7F);
  std::vector<hollin::BlePacket> packets;
  for (int m = 0; m < 4; ++m) {
    hollin::packBleMidiMessage(sysex, kWriteLength, packets);
    hollin::packBleMidiMessage(std::vector<std::uint8_t>{0x90, 0x3C, 0x64, 0x3E, 0x64}, kWriteLength, packets);
  }
  return packets;
}

std::size_t streamBytes(const std::vector<hollin::BlePacket>& packets) {
  std::size_t n = 0;
  for (const auto& p : packets) n += p.size();
  return n;
}

struct CountingSink final : hollin::BleMidiParser::Sink {
  std::size_t messages = 0;
  void message(std::span<std::uint8_t> m, std::uint64_t) override {
    ++messages;
    benchmark::DoNotOptimize(m.data());
  }
  void broken(std::span<const std::uint8_t>, std::uint64_t) override {}
  void unhandled(std::string_view, hollin::BLE_HANDLER_STATE) override {}
};

void BM_BleParseNotifications(benchmark::State& state) {
  const auto packets = notificationStream();
  namespace scan = hollin::status_scan;
  const scan::Path path = state.range(0) < 0 ? scan::widest() : static_cast<scan::Path>(state.range(0));
  if (!scan::supported(path)) {
    state.SkipWithError("this processor lacks the scan path");
    return;
  }
  scan::Selected::select(path);  // before the parser is made: it keeps the path's copy
  state.SetLabel(scan::name(path));
  hollin::BleMidiParser parser;
  CountingSink sink;
  for (auto _ : state) {
    for (const auto& p : packets) parser.parseBLEPacket(p, sink);
  }
  scan::Selected::select(scan::widest());
  if (sink.messages != 12 * static_cast<std::size_t>(state.iterations())) state.SkipWithError("a message was lost");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * streamBytes(packets)));
}
BENCHMARK(BM_BleParseNotifications)->ArgName("path")->Arg(-1)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4);

void BM_CopySameBytes(benchmark::State& state) {
  const auto packets = notificationStream();
  std::vector<std::uint8_t> buffer(streamBytes(packets));
  for (auto _ : state) {
    std::size_t off = 0;
    for (const auto& p : packets) {
      std::memcpy(buffer.data() + off, p.data(), p.size());
      off += p.size();
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_CopySameBytes);

// One long message at the given interval; the counter is the number of
// intervals given per interval measured between the first and last write.
void BM_PacedSenderPacketsPerInterval(benchmark::State& state) {
  const std::int64_t intervalMs = state.range(0);
  constexpr int kPackets = 100;
  std::vector<std::chrono::steady_clock::time_point> writes;
  writes.reserve(kPackets);
  hollin::BlePacedSender sender([] { return true; },
                                [&](std::span<const std::uint8_t>) {
                                  writes.push_back(std::chrono::steady_clock::now());
                                  return true;
                                });
  sender.setInterval(intervalMs);
  double ratioSum = 0;
  for (auto _ : state) {
    writes.clear();
    std::vector<hollin::BlePacket> packets(kPackets, hollin::BlePacket{0x80, 0x80, 0xF8});
    if (!sender.send(std::move(packets))) state.SkipWithError("the send failed");
    const double measured =
        std::chrono::duration<double, std::milli>(writes.back() - writes.front()).count() / (kPackets - 1);
    ratioSum += static_cast<double>(intervalMs) / measured;
  }
  state.counters["packets_per_interval"] = ratioSum / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PacedSenderPacketsPerInterval)->Arg(2)->Arg(10)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Throughput ratio: the copy's time over the parser's, for the same bytes.
  const std::string chosen = std::string("BLE parser / plain copy throughput, scan path ") +
                             hollin::status_scan::name(hollin::status_scan::widest());
  benchsupport::printRatio(chosen.c_str(), reporter.seconds("BM_CopySameBytes"),
                           reporter.seconds("BM_BleParseNotifications/path:-1"), benchsupport::Goal::AtLeast, 0.5);
  for (int path = 0; path <= 4; ++path) {
    const std::string label =
        std::string("  on scan path ") + hollin::status_scan::name(static_cast<hollin::status_scan::Path>(path));
    benchsupport::printRatio(label.c_str(), reporter.seconds("BM_CopySameBytes"),
                             reporter.seconds("BM_BleParseNotifications/path:" + std::to_string(path)));
  }
  benchsupport::printPlacement();
  for (const char* name : {"BM_PacedSenderPacketsPerInterval/2/iterations:3", "BM_PacedSenderPacketsPerInterval/10/iterations:3"}) {
    const auto perInterval = reporter.counter(name, "packets_per_interval");
    benchsupport::printRatio((std::string(name) + ": packets per interval, at least").c_str(), perInterval, 1.0,
                             benchsupport::Goal::AtLeast, 0.95);
    benchsupport::printRatio((std::string(name) + ": packets per interval, at most").c_str(), perInterval, 1.0,
                             benchsupport::Goal::AtMost, 1.05);
  }
  benchmark::Shutdown();
  return kQuiet ? 0 : 1;
}
