// libhollin benchmarks.
//  - Reassembly of 3017-byte SysEx messages arriving in 256-byte packets,
//    against memcpy of the same bytes into one buffer in the same run
//    (goal: at least 0.5 of memcpy's throughput, the reassembler's own goal
//    in sysex_reassembler_bench, which also compares its scan paths).
//  - The same messages on the path a host gets: sent from a virtual
//    device's source in 256-byte packets, through libhollin's input port
//    and reassembly, to a HollinAddReceiptCallback callback, with in_flight
//    messages sent ahead of what has arrived: 64, a stream, against the
//    same memcpy in wall time (goal: at least 0.2 of memcpy's throughput);
//    1, one message at a time, printed as nanoseconds per message (the
//    latency of one hand-off to the receive thread, no goal); counter: heap
//    allocations per message on the path.
//  - HollinSendMessage of a 21-byte message to a virtual device, with the
//    default logging (its line per call going to standard output, sent to
//    /dev/null while it runs) and silenced: nanoseconds per call
//    and heap allocations per call.
#include <benchmark/benchmark.h>
#include <hollin.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/support/ratio_reporter.h"
#include "bench/support/sysex_fixture.h"
#include "midi/sysex_reassembler.h"
#include "platform/midi/virtual/virtual_midi.h"
#include "platform/runtime/log.h"

#include "bench/support/allocation_counter.h"

namespace {

// Logging silenced before the library's log writer first looks; the
// virtual MIDI system also where the ALSA sequencer would be the default.
const bool kQuiet = [] { return setenv("RAV_LOG", "quiet", 1) == 0 && setenv("RAV_MIDI_BACKEND", "virtual", 1) == 0; }();

using benchsupport::CountingSink;
using benchsupport::kPacketLength;
using benchsupport::kSysExLength;
using benchsupport::makeSysEx;

void BM_ReassembleSysEx(benchmark::State& state) {
  const auto sysex = makeSysEx();
  hollin::SysExReassembler reassembler;
  CountingSink sink;
  for (auto _ : state) {
    benchsupport::reassembleOnce(reassembler, sysex, sink);
  }
  if (sink.bytes != kSysExLength * state.iterations()) state.SkipWithError("a message was lost");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSysExLength));
}
BENCHMARK(BM_ReassembleSysEx);

void BM_MemcpySameBytes(benchmark::State& state) {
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
BENCHMARK(BM_MemcpySameBytes);
// The host path runs on two threads: both it and its memcpy are timed by
// the wall clock.
BENCHMARK(BM_MemcpySameBytes)->Name("BM_MemcpySameBytesRealTime")->UseRealTime();

void noUpdate(bool, const char*, const char*, const char*) {}

// Bytes that reached the host's receipt callback, on a cache line of its
// own: the benchmark's thread reads it while the receive thread writes it.
// The callback runs on the receive thread only (one at a time, under the
// callback lock), so it adds with a load and a store, not a locked
// read-modify-write that would wait for the line to come back.
alignas(64) std::atomic<std::uint64_t> hostBytes{0};
void onHostMessage(std::uint64_t, std::uint64_t size, std::uint8_t*) {
  hostBytes.store(hostBytes.load(std::memory_order_relaxed) + size, std::memory_order_release);
}

// Waits until at least bytes have reached the callback, looking at the
// line no more often than a pause allows.
void waitForHostBytes(std::uint64_t bytes) {
  while (hostBytes.load(std::memory_order_acquire) < bytes) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

void BM_ReassembleOnTheHostPath(benchmark::State& state) {
  auto& midi = plat::midi::virt::VirtualMidi::shared();
  HollinPrepareCore();
  HollinAddConnectionUpdateCallback(noUpdate);
  const plat::midi::virt::Ref device = midi.addDevice({"Bench Source", "virtual", {plat::midi::virt::EntityConfig{}}});
  const plat::midi::virt::Ref source = midi.source(device, 0);
  const std::string id = plat::midi::virt::VirtualMidi::deviceId(device, 0);
  HollinConnectToDevice("Bench Source", id.c_str(), "native");
  midi.flush();
  HollinAddReceiptCallback(onHostMessage, false);
  const auto sysex = makeSysEx();
  std::uint64_t expected = hostBytes.load();
  bool ok = true;
  allocation_counter::reset();
  allocation_counter::start();
  // At most `window` messages on their way: 1 waits for each message
  // before the next is sent.
  const std::uint64_t window = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    if (expected > (window - 1) * kSysExLength) waitForHostBytes(expected - (window - 1) * kSysExLength);
    // A send refused is not waited for.
    const bool sent = midi.sendFromSource(source, sysex, kPacketLength, 1);
    ok &= sent;
    if (sent) expected += kSysExLength;
  }
  waitForHostBytes(expected);
  allocation_counter::stop();
  // Heap allocations on both threads of the path (the send and the delivery).
  state.counters["allocs_per_message"] =
      benchmark::Counter(static_cast<double>(allocation_counter::count()) / static_cast<double>(state.iterations()));
  HollinRemoveReceiptCallback(onHostMessage);
  HollinDisconnectToDevice();
  midi.removeDevice(device);
  midi.flush();
  if (!ok) state.SkipWithError("a send from the source failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSysExLength));
}
BENCHMARK(BM_ReassembleOnTheHostPath)->ArgName("in_flight")->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseRealTime();

// Runs f with standard output and standard error sent to /dev/null.
template <typename F>
void withOutputDiscarded(F f) {
  std::fflush(stdout);
  std::fflush(stderr);
  const int savedOut = dup(STDOUT_FILENO);
  const int savedErr = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
  }
  f();
  std::fflush(stdout);
  std::fflush(stderr);
  if (savedOut >= 0) dup2(savedOut, STDOUT_FILENO), close(savedOut);
  if (savedErr >= 0) dup2(savedErr, STDERR_FILENO), close(savedErr);
  if (null >= 0) close(null);
}

// Argument 1: the default logging; 0: silenced.
void BM_HollinSendMessage21Bytes(benchmark::State& state) {
  const bool logging = state.range(0) != 0;
  auto& midi = plat::midi::virt::VirtualMidi::shared();
  HollinPrepareCore();
  HollinAddConnectionUpdateCallback(noUpdate);
  const plat::midi::virt::Ref device = midi.addDevice({"Bench", "virtual", {plat::midi::virt::EntityConfig{}}});
  std::uint64_t received = 0;
  midi.attachPeer(device, [&](plat::midi::virt::Ref, plat::midi::virt::PacketListView list) { received += list.size(); });
  const std::string id = plat::midi::virt::VirtualMidi::deviceId(device, 0);
  HollinConnectToDevice("Bench", id.c_str(), "native");

  std::uint8_t message[21] = {0xF0, 0x00, 0x20, 0x3C};
  message[20] = 0xF7;
  bool ok = true;
  plat::log::setQuiet(!logging);
  withOutputDiscarded([&] {
    allocation_counter::reset();
    allocation_counter::start();
    for (auto _ : state) ok &= HollinSendMessage(message, sizeof message);
    allocation_counter::stop();
  });
  plat::log::setQuiet(true);
  if (!ok || received != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("a send failed");
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocation_counter::count()) / static_cast<double>(state.iterations()));
  HollinDisconnectToDevice();
  midi.removeDevice(device);
  midi.flush();
}
BENCHMARK(BM_HollinSendMessage21Bytes)->ArgName("default_logging")->Arg(1)->Arg(0);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchsupport::printPlacement();
  benchsupport::printRatio("reassembly / memcpy throughput",
                           reporter.counter("BM_ReassembleSysEx", "bytes_per_second"),
                           reporter.counter("BM_MemcpySameBytes", "bytes_per_second"), benchsupport::Goal::AtLeast, 0.5);
  // The goal is the throughput of a stream; one message at a time measures
  // the latency of one hand-off to the receive thread and back instead.
  benchsupport::printRatio("host-path reassembly / memcpy throughput, 64 messages in flight",
                           reporter.seconds("BM_MemcpySameBytesRealTime/real_time"),
                           reporter.seconds("BM_ReassembleOnTheHostPath/in_flight:64/real_time"),
                           benchsupport::Goal::AtLeast, 0.2);
  if (auto one = reporter.seconds("BM_ReassembleOnTheHostPath/in_flight:1/real_time")) {
    std::printf("host path, one message at a time (one hand-off and back) = %.0f ns per message\n", *one * 1e9);
  }
  benchsupport::printRatio("HollinSendMessage, default logging / silenced",
                           reporter.seconds("BM_HollinSendMessage21Bytes/default_logging:1"),
                           reporter.seconds("BM_HollinSendMessage21Bytes/default_logging:0"));
  benchmark::Shutdown();
  return kQuiet ? 0 : 1;
}
