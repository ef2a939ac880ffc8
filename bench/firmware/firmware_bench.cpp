// The block data of a firmware update, timed from the first data packet to
// the instrument's create confirm, next to a bare sender of the same bytes
// (the update over WiFi has a program of its own, firmware_tcp_bench.cpp):
//
//  - MIDI: a 2 MiB Program block sent by the MIDI updater over libhollin's
//    virtual MIDI link to the simulator, next to a bare loop sending the
//    same block messages with HollinSendMessage, each after the previous
//    one's packet request, which it waits for spinning as an idle queue
//    does (goal: at most 1.3 times its time). The updater answers a packet
//    request on libhollin's delivery thread, its next packet read and
//    packed while the request travels.
//
// Give it three processors: the bare sender, the simulator's queue and
// libhollin's receive queue all spin at once, and on two the bare sender
// takes the processor that the other two need in turn (a packet then costs
// about 100 us instead of 5).
//
// The simulator checks every byte in both runs. The updates' own waits
// (reboots, pauses after headers) run on a clock 40 times as fast as real
// time outside the data phase; only the data phase is timed, at real speed.
#include <benchmark/benchmark.h>
#include <hollin.h>
#include <netinet/in.h>
#include <praxen.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/firmware/firmware_bench_support.h"
#include "bench/support/ratio_reporter.h"
#include "tests/support/scratch_dir.h"
#include "firmware/engine/protocol.h"
#include "firmware/file/firmware_file.h"
#include "firmware/file/firmware_file_writer.h"
#include "sevenbit/sevenbit.h"
#include "sim/firmware/firmware_midi.h"
#include "sim/firmware/firmware_simulator.h"
#include "sim/firmware/firmware_tcp_role.h"

namespace sf = sim::firmware;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kProgramSize = 2u << 20;

using firmwarebench::fastClock;
using firmwarebench::FastClock;
using firmwarebench::setClockFast;
using firmwarebench::Timeline;

firmwarebench::BenchFirmwareFile& world() {
  static auto* w = new firmwarebench::BenchFirmwareFile("program.bin", {{"Installer", 1024}, {"Program", kProgramSize}});
  return *w;
}

// ---- MIDI ---------------------------------------------------------------------------

struct MidiWorld {
  sf::FirmwareSimulator simulator{sf::Transport::Midi, world().path};
  sf::FirmwareOnVirtualMidi instrument{simulator, "Firmware Bench"};

  MidiWorld() {
    HollinPrepareCore();
    HollinAddConnectionUpdateCallback(&onConnection);
    keepConnected();
  }
  static void onConnection(bool, const char*, const char*, const char*) {}
  void keepConnected() {
    if (HollinGetConnectedDeviceName() != nullptr || !instrument.link().pluggedIn()) return;
    HollinGetNumberOfDevices();
    HollinConnectToDevice(instrument.link().deviceName().c_str(), instrument.link().deviceId().c_str(), "native");
  }
};

MidiWorld& midiWorld() {
  static MidiWorld* w = new MidiWorld();
  return *w;
}

void BM_ProgramBlockViaMidiUpdater(benchmark::State& state) {
  MidiWorld& m = midiWorld();
  for (auto _ : state) {
    Timeline::get().reset();
    m.simulator.clearRecords();
    m.simulator.setMode(sf::Mode::Loader);
    m.keepConnected();
    if (PraxenStartUpdatingViaMidi(world().path.c_str(), 2, &Timeline::callback) != PRAXEN_START_OK) {
      return state.SkipWithError("not started");
    }
    // The host reconnects after the final reboot.
    std::optional<int> result;
    for (;;) {
      {
        std::unique_lock lock(Timeline::get().mutex);
        Timeline::get().changed.wait_for(lock, std::chrono::milliseconds(5));
        result = Timeline::get().result;
      }
      if (result) break;
      m.keepConnected();
    }
    if (result != PRAXEN_RESULT_COMPLETED) {
      std::string why = "update failed: " + std::string(PraxenResultText(*result)) + " (result " +
                        std::to_string(*result) + ") after the states" + Timeline::get().statesText();
      for (const auto& block : m.simulator.stored()) {
        for (const std::string& problem : block.problems) why += "; " + block.name + ": " + problem;
      }
      return state.SkipWithError(why.c_str());
    }
    const auto stored = m.simulator.stored();
    if (stored.size() != 2 || !stored[1].intact()) return state.SkipWithError("the simulator stored a damaged block");
    state.SetIterationTime(Timeline::get().between(21, 29));
  }
}

// The answers a bare sender waits for, counted by its receive callback on
// the MIDI receive thread. The sender spins on them, as the updater's queue
// spins while idle: a sleeping wait would pay a wake-up per packet request
// that the library does not pay.
struct Answers {
  std::atomic<std::uint64_t> packetRequests{0};
  std::atomic<bool> confirmed{false};
  static Answers& get() {
    static Answers a;
    return a;
  }
  static void onMessage(uint64_t, uint64_t size, uint8_t* message) {
    auto control = praxen::parseControlMessage(std::span<const std::uint8_t>(message, size));
    if (!control || control->category != 1) return;
    Answers& a = get();
    if (control->command == 0) a.packetRequests.fetch_add(1, std::memory_order_release);
    if (control->command == 3) a.confirmed.store(true, std::memory_order_release);
  }
  // Spins until done() holds, for at most 30 s.
  template <typename Done>
  static bool spinUntil(Done done) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (unsigned n = 0; !done(); ++n) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if ((n & 1023) == 0 && Clock::now() > deadline) return false;
    }
    return true;
  }
};

// A block message as the MIDI updater packs it.
std::vector<std::uint8_t> blockMessage(std::uint8_t kind, std::span<const std::uint8_t> payload, std::uint16_t count,
                                       std::uint16_t index) {
  const std::uint32_t e = getEncodedByteCount(static_cast<std::uint32_t>(payload.size()));
  std::vector<std::uint8_t> m(e + 17);
  const std::uint8_t start[] = {0xF0, 0x43, 0x00, 0x7F, 0x1C};
  std::copy(std::begin(start), std::end(start), m.begin());
  encode16BitIntegerTo7BitArray(static_cast<std::uint16_t>(e + 8), &m[5]);
  m[7] = 0x0C;
  m[8] = 0x64;
  m[9] = 0x02;
  m[10] = kind;
  encode16BitIntegerTo7BitArray(count, &m[11]);
  encode16BitIntegerTo7BitArray(index, &m[13]);
  encodeBinaryTo7BitArray(payload.data(), static_cast<std::uint32_t>(payload.size()), &m[15],
                          static_cast<std::uint16_t>(e));
  m.back() = 0xF7;
  m[m.size() - 2] = praxen::blockChecksum(m);
  return m;
}

void BM_ProgramBlockBareMidi(benchmark::State& state) {
  MidiWorld& m = midiWorld();
  // The messages of the Program block, built before the clock runs.
  praxen::FirmwareFileReader file;
  file.open(world().path);
  praxen::BlockHeader header;
  file.readHeader(header);
  file.skip(header.dataLength());
  file.readHeader(header);
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::uint8_t> data(3500);
  for (std::uint32_t sent = 0; sent < header.dataLength();) {
    const std::uint32_t remaining = header.dataLength() - sent;
    const std::uint16_t count = static_cast<std::uint16_t>(remaining >= 262144 ? 75 : (remaining + 3499) / 3500);
    for (std::uint16_t index = 0; index < count; ++index) {
      const std::uint32_t n = std::min<std::uint32_t>({3500, 262144 - sent % 262144, header.dataLength() - sent});
      file.read(std::span<std::uint8_t>(data.data(), n));
      packets.push_back(blockMessage(2, std::span<const std::uint8_t>(data.data(), n), count, index));
      sent += n;
    }
  }
  const auto headerMessage = blockMessage(1, header.bytes, 1, 0);
  std::uint8_t control[11];
  HollinAddReceiptCallback(&Answers::onMessage, false);
  for (auto _ : state) {
    m.simulator.clearRecords();
    // The bare sender writes the Program block as the updater does once the
    // instrument runs as the updater, the only mode that takes it.
    m.simulator.setMode(sf::Mode::Updater);
    m.keepConnected();
    Answers& a = Answers::get();
    a.packetRequests.store(0);
    a.confirmed.store(false);
    HollinSendMessage(control, static_cast<uint32_t>(praxen::buildControlMessage(0, 0, 1, control)));
    HollinSendMessage(headerMessage.data(), static_cast<uint32_t>(headerMessage.size()));
    auto waitFor = [&](std::uint64_t requests) {
      return Answers::spinUntil([&] { return a.packetRequests.load(std::memory_order_acquire) >= requests; });
    };
    if (!waitFor(1)) return state.SkipWithError("no packet request");
    setClockFast(false);
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < packets.size(); ++i) {
      HollinSendMessage(packets[i].data(), static_cast<uint32_t>(packets[i].size()));
      if (!waitFor(i + 2)) return state.SkipWithError("no packet request");
    }
    HollinSendMessage(control, static_cast<uint32_t>(praxen::buildControlMessage(1, 2, std::nullopt, control)));
    if (!Answers::spinUntil([&] { return a.confirmed.load(std::memory_order_acquire); })) {
      return state.SkipWithError("no create confirm");
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    setClockFast(true);
    const auto stored = m.simulator.stored();
    if (stored.empty() || !stored.back().intact()) return state.SkipWithError("the simulator stored a damaged block");
  }
  HollinRemoveReceiptCallback(&Answers::onMessage);
}

BENCHMARK(BM_ProgramBlockViaMidiUpdater)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_ProgramBlockBareMidi)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("RAV_LOG")) setenv("RAV_LOG", "quiet", 1);
  if (!std::getenv("RAV_MIDI_BACKEND")) setenv("RAV_MIDI_BACKEND", "virtual", 1);
  benchmark::Initialize(&argc, argv);
  // Real speed from the first data packet to the end of the block.
  Timeline::get().switchClockAt({21, 26}, {23, 28, 29});
  world();
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchsupport::printPlacement();
  benchsupport::printRatio("2 MiB Program block over virtual MIDI, updater / spinning bare send",
                           reporter.seconds("BM_ProgramBlockViaMidiUpdater"), reporter.seconds("BM_ProgramBlockBareMidi"),
                           benchsupport::Goal::AtMost, 1.3);
  benchmark::Shutdown();
  world().remove();  // never destroyed (see below)
  std::fflush(stdout);
  std::_Exit(0);  // the libraries' threads and singletons live for the process
}
