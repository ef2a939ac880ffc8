// The block data of a firmware update over the WiFi link, timed from the
// first data packet to the instrument's create confirm: a 256 MiB Wave
// block streamed by the WiFi updater over loopback TCP to the simulator's
// TCP server, next to a plain blocking-socket client writing the same bytes
// in 1024-byte writes to the same server, pausing as the update must at
// each 64 MiB point until the instrument's packet request (goal: the
// updater at least 0.9 of its throughput). The peak memory growth of the
// process is reported: the file is read in pieces, so it stays flat.
//
// The simulator checks every byte, the 2-second pause after the header and
// that no data passes a pause point before the packet request. The update's
// own waits (reboots) run on a clock 40 times as fast as real time; each
// header's pause and the data after it run at real speed (a scheduling delay
// of a few milliseconds must not look like a short pause), and only the
// data phase is timed.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <praxen.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "sim/firmware/firmware_simulator.h"
#include "sim/firmware/firmware_tcp_role.h"

namespace sf = sim::firmware;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kWaveSize = 256u << 20;
constexpr std::uint64_t kPauseEvery = std::uint64_t{1} << 26;

using firmwarebench::fastClock;
using firmwarebench::FastClock;
using firmwarebench::maxRssKiB;
using firmwarebench::setClockFast;
using firmwarebench::Timeline;

firmwarebench::BenchFirmwareFile& world() {
  static auto* w = new firmwarebench::BenchFirmwareFile("wave.bin", {{"Installer", 1024}, {"Wave", kWaveSize}});
  return *w;
}
// ---- the WiFi updater -----------------------------------------------------------------

void BM_WaveBlockViaWiFiUpdater(benchmark::State& state) {
  firmwarebench::BenchFirmwareFile& w = world();
  if (!w.ok) return state.SkipWithError("setup failed");
  sf::FirmwareSimulator simulator(sf::Transport::Tcp, w.path);
  simulator.setMode(sf::Mode::Loader);
  sf::FirmwareTcpServer server(simulator);
  if (!server.start()) return state.SkipWithError("no server");
  const long rssBefore = maxRssKiB();
  for (auto _ : state) {
    Timeline::get().reset();
    simulator.clearRecords();
    if (PraxenStartUpdatingViaWiFi(w.path.c_str(), 4, server.address(), server.port(), 0, &Timeline::callback) !=
        PRAXEN_START_OK) {
      return state.SkipWithError("not started");
    }
    const std::optional<int> result = Timeline::get().waitForResult();
    setClockFast(true);
    if (result != PRAXEN_RESULT_COMPLETED) {
      for (const auto& block : simulator.stored()) {
        for (const auto& problem : block.problems) std::fprintf(stderr, "simulator: %s\n", problem.c_str());
      }
      return state.SkipWithError(("update failed with result " + std::to_string(result.value_or(-1))).c_str());
    }
    const auto stored = simulator.stored();
    if (stored.size() != 2 || !stored[1].intact()) return state.SkipWithError("the simulator stored a damaged block");
    // From the first data packet to the final mode change (sent at the
    // create confirm).
    state.SetIterationTime(Timeline::get().between(26, 29));
    simulator.setMode(sf::Mode::Loader);
  }
  state.counters["MiB/s"] = benchmark::Counter(kWaveSize / 1048576.0 * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
  state.counters["peak RSS growth MiB"] = static_cast<double>(maxRssKiB() - rssBefore) / 1024.0;
}

// ---- the plain client -----------------------------------------------------------------

// Reads until the stream holds message; false when the connection ends or
// nothing comes for 30 s.
bool readUntil(int fd, const std::uint8_t* message, std::size_t length) {
  std::vector<std::uint8_t> got;
  std::uint8_t buffer[256];
  while (std::search(got.begin(), got.end(), message, message + length) == got.end()) {
    const ssize_t k = ::recv(fd, buffer, sizeof buffer, 0);
    if (k <= 0) return false;
    got.insert(got.end(), buffer, buffer + k);
  }
  return true;
}

// A plain blocking-socket client: the mode change and start the simulator
// needs before a block, the header, the 2-second pause, then the data in
// 1024-byte writes, waiting at each 64 MiB point for the packet request;
// done at the create confirm.
void BM_WaveBlockPlainTcp(benchmark::State& state) {
  firmwarebench::BenchFirmwareFile& w = world();
  if (!w.ok) return state.SkipWithError("setup failed");
  sf::FirmwareSimulator simulator(sf::Transport::Tcp, w.path);
  simulator.setMode(sf::Mode::Updater);  // where the instrument takes a Wave block
  sf::FirmwareTcpServer server(simulator);
  if (!server.start()) return state.SkipWithError("no server");
  std::uint8_t request[11];
  const std::size_t requestLength = praxen::buildControlMessage(1, praxen::command::kPacketRequest, std::nullopt, request);
  const std::uint8_t confirm[] = {0xF0, 0x43, 0x10, 0x7F, 0x1C, 0x0C, 0x64, 0x01, 0x03, 0xF7};
  for (auto _ : state) {
    simulator.clearRecords();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{};
    timeout.tv_sec = 30;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(server.port());
    ::inet_pton(AF_INET, server.address(), &peer.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) return state.SkipWithError("connect");
    auto writeAll = [&](const std::uint8_t* p, std::size_t n) {
      while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
      }
      return true;
    };
    std::uint8_t control[11];
    writeAll(control, praxen::buildControlMessage(0, 0, 1, control));
    writeAll(control, praxen::buildControlMessage(2, 3, std::nullopt, control));
    praxen::FirmwareFileReader file;
    file.open(w.path);
    praxen::BlockHeader header;
    file.readHeader(header);
    file.skip(header.dataLength());
    file.readHeader(header);  // the Wave
    setClockFast(false);
    writeAll(header.bytes.data(), header.bytes.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const auto t0 = Clock::now();
    std::uint8_t packet[1024];
    std::uint64_t sent = 0;
    for (std::uint64_t left = header.dataLength(); left > 0;) {
      if (sent != 0 && sent % kPauseEvery == 0 && !readUntil(fd, request, requestLength)) {
        ::close(fd);
        return state.SkipWithError("no packet request");
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof packet));
      file.read(std::span<std::uint8_t>(packet, n));
      if (!writeAll(packet, n)) {
        ::close(fd);
        return state.SkipWithError("write failed");
      }
      left -= n;
      sent += n;
    }
    const bool confirmed = readUntil(fd, confirm, sizeof confirm);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    setClockFast(true);
    ::close(fd);
    if (!confirmed) return state.SkipWithError("no create confirm");
    const auto stored = simulator.stored();
    if (stored.empty() || !stored.back().intact()) {
      for (const auto& problem : stored.empty() ? std::vector<std::string>{} : stored.back().problems) {
        std::fprintf(stderr, "simulator: %s\n", problem.c_str());
      }
      return state.SkipWithError("the simulator stored a damaged block");
    }
  }
  state.counters["MiB/s"] = benchmark::Counter(kWaveSize / 1048576.0 * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}

BENCHMARK(BM_WaveBlockViaWiFiUpdater)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_WaveBlockPlainTcp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("RAV_LOG")) setenv("RAV_LOG", "quiet", 1);
  benchmark::Initialize(&argc, argv);
  // Real speed from each block's header to the end of its data.
  Timeline::get().switchClockAt({8, 20, 25}, {10, 23, 28, 29});
  world();
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Throughput of the update against the plain client: the plain time over
  // the update's time.
  benchsupport::printRatio("256 MiB Wave block over WiFi, updater throughput / plain TCP client throughput",
                           reporter.seconds("BM_WaveBlockPlainTcp"), reporter.seconds("BM_WaveBlockViaWiFiUpdater"),
                           benchsupport::Goal::AtLeast, 0.9);
  benchsupport::printPlacement();
  benchmark::Shutdown();
  world().remove();  // never destroyed (see below)
  std::fflush(stdout);
  std::_Exit(0);  // the libraries' threads and singletons live for the process
}
