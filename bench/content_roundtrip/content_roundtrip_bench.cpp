// A project send and a project fetch through libcarrow over libhollin's
// virtual MIDI link, measured two ways:
//
//  - against the instrument simulator, next to a bare ping-pong of the same
//    messages (the host sends and spins until each answer is in, as
//    libcarrow's idle queue spins): protocol / bare, the whole system's cost
//    (goal: at most 2);
//  - against a replay instrument that answers the n-th host message with
//    the bytes the simulator answered it with in a recorded run, doing no
//    work, next to a host with libcarrow's own structure (each answer handed
//    from the receipt callback to a serial queue, which spins while idle as
//    libcarrow's does, and which sends the next message): library /
//    structure, the library's own cost (goal: at most 1.2); and next to a
//    direct host (the next message sent from the receipt callback itself, no
//    queue in between), the fastest a host can be: library / direct (goal:
//    at most 1.3 for the send, and for the fetch less its file-system work).
//
// Fetches are also printed less the file-system work they ask for, done
// alone by plain calls in the rounds between (bench/support/file_work_floor.h):
// what the library costs beyond the disk (no goal).
//
// Every instrument side answers from a serial queue of its own, as the
// simulator does.
#include <benchmark/benchmark.h>
#include <carrow.h>
#include <hollin.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/support/allocation_counter.h"
#include "bench/support/file_work_floor.h"
#include "bench/support/transfer_bench_support.h"
#include "platform/runtime/serial_queue.h"
#include "sim/content/content_directory.h"
#include "sim/content/simulator.h"
#include "sim/content/virtual_midi_link.h"

namespace fs = std::filesystem;
namespace sc = sim::content;

using namespace benchsupport;

namespace {

EndWait sendEnd, receiveEnd;
void onSend(int state, int value, int) { sendEnd.onCallback(state, value); }
void onReceive(int state, int value, int) { receiveEnd.onCallback(state, value); }

// ---- the bare ping-pong's two sides -----------------------------------------

// Replies counted by the host's receive callback (on the MIDI receive
// thread, one at a time), on a cache line of their own.
alignas(64) std::atomic<std::uint64_t> replies{0};

void onReply(std::uint64_t, std::uint64_t, std::uint8_t*) {
  replies.store(replies.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// A device whose peer answers the n-th message with the n-th scripted
// replies, from a queue of its own, without looking at what came: the bare
// ping-pong's far end, and with recorded bytes the replay instrument.
class PingPongDevice {
 public:
  explicit PingPongDevice(plat::midi::virt::VirtualMidi& midi) : midi_(midi) {
    device_ = midi_.addDevice({.name = "Ping Pong"});
    source_ = midi_.source(device_, 0);
    midi_.attachPeer(device_, [this](plat::midi::virt::Ref, plat::midi::virt::PacketListView) {
      std::size_t i = next_++;
      if (i >= script_->size() || (*script_)[i].replies.empty()) return;
      queue_->async([this, i] {
        for (const sc::Bytes& r : (*script_)[i].replies) midi_.sendFromSource(source_, r, r.size(), 1);
      });
    });
  }
  ~PingPongDevice() {
    midi_.detachPeer(device_);
    queue_->shutdown();
    midi_.removeDevice(device_);
  }
  void play(const std::vector<Exchange>* script) {
    script_ = script;
    next_ = 0;
  }
  std::string id() const { return plat::midi::virt::VirtualMidi::deviceId(device_, 0); }

 private:
  plat::midi::virt::VirtualMidi& midi_;
  plat::midi::virt::Ref device_ = 0, source_ = 0;
  std::shared_ptr<plat::SerialQueue> queue_ = plat::SerialQueue::create("bench.pingpong");
  const std::vector<Exchange>* script_ = nullptr;
  std::atomic<std::size_t> next_{0};
};

// ---- the structure baseline's host ------------------------------------------

// libcarrow's structure over the MIDI link: the receipt callback hands each
// answer to the driver's queue, which sends with HollinSendMessage.
ScriptDriver& structureHost() {
  static ScriptDriver* driver = new ScriptDriver([](const sc::Bytes& m) {  // lives until the process ends
    HollinSendMessage(m.data(), static_cast<std::uint32_t>(m.size()));
  });
  return *driver;
}

void onStructureAnswer(std::uint64_t, std::uint64_t, std::uint8_t*) { structureHost().answered(); }

// ---- the direct host ----------------------------------------------------------

// The next message sent with HollinSendMessage from the receipt callback.
DirectDriver& directHost() {
  static DirectDriver* driver = new DirectDriver([](const sc::Bytes& m) {  // lives until the process ends
    HollinSendMessage(m.data(), static_cast<std::uint32_t>(m.size()));
  });
  return *driver;
}

void onDirectAnswer(std::uint64_t, std::uint64_t, std::uint8_t*) { directHost().answered(); }

// ---- the fixture, built once ------------------------------------------------

constexpr std::size_t kLargeSampleCount = 900;

struct World {
  ScratchDirectories scratch;
  ScratchDirectories largeScratch;  // the same project with 900 samples
  std::size_t largeFetchMessages = 0;
  sc::ContentSimulator simulator;
  std::unique_ptr<sc::VirtualMidiLink> link;
  std::unique_ptr<PingPongDevice> pingPong;
  std::vector<Exchange> sendScript, fetchScript;
  // The file-system work of a fetch of each project on its own.
  FileWorkFloor smallFloor, largeFloor;
  bool ok = false;

  World() {
    if (!scratch.create("content-roundtrip-bench")) return;
    if (!largeScratch.create("content-roundtrip-bench-large", kLargeSampleCount)) return;
    std::string error;
    link = std::make_unique<sc::VirtualMidiLink>(simulator);
    pingPong = std::make_unique<PingPongDevice>(plat::midi::virt::VirtualMidi::shared());
    HollinPrepareCore();
    HollinAddConnectionUpdateCallback([](bool, const char*, const char*, const char*) {});
    CarrowSetFileSendCallback(onSend);
    CarrowSetFileReceiveCallback(onReceive);

    // One protocol run of each kind gives the messages to replay.
    connect(link->deviceId());
    simulator.setRecordBytes(true);
    simulator.clearRecords();
    if (sendProject() != 0) return;
    sendScript = exchangesOf(simulator.messages());
    simulator.clearRecords();
    if (fetchProject() != 0) return;
    fetchScript = exchangesOf(simulator.messages());
    simulator.setRecordBytes(false);
    simulator.clearRecords();
    if (sendProject(largeScratch, kLargeSampleCount) != 0) return;
    simulator.clearRecords();
    if (fetchProject(largeScratch) != 0) return;
    largeFetchMessages = simulator.messages().size();
    simulator.clearRecords();
    if (!learnFloor(smallFloor, scratch) || !learnFloor(largeFloor, largeScratch)) return;
    ok = true;
  }

  ~World() {
    HollinDisconnectToDevice();
    pingPong.reset();
    link.reset();
    scratch.scratch.reset();
  }

  // Learns the files a fetch leaves and makes a first round, which has no
  // earlier copy to remove.
  static bool learnFloor(FileWorkFloor& floor, const ScratchDirectories& of) {
    std::error_code ec;
    std::filesystem::create_directories(floorFolder(of), ec);
    return floor.learn(of.fetched / kProjectUuid) && floor.run(floorFolder(of)) >= 0;
  }
  static std::filesystem::path floorFolder(const ScratchDirectories& of) { return of.dir / "file-work-floor"; }

  static void connect(const std::string& id) {
    std::uint64_t n = HollinGetNumberOfDevices();
    for (std::uint64_t i = 0; i < n; ++i) {
      if (id == HollinGetDeviceID(i)) {
        std::string name = HollinGetDeviceName(i), type = HollinGetDeviceType(i);
        HollinConnectToDevice(name.c_str(), id.c_str(), type.c_str());
        return;
      }
    }
  }

  int sendProject(double* setupMs = nullptr) { return sendProject(scratch, 3, setupMs); }
  int fetchProject() { return fetchProject(scratch); }

  // setupMs: where to put how long CarrowSendFiles took (reading and
  // checking the directory, the header sent), when given.
  static int sendProject(const ScratchDirectories& from, std::size_t samples, double* setupMs = nullptr) {
    sendEnd.reset();
    const auto start = std::chrono::steady_clock::now();
    int started = CarrowSendFiles(0, kProjectNumber, from.project.c_str(), 2, 2, 2, static_cast<int>(samples));
    if (setupMs) *setupMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return started ? started : sendEnd.wait();
  }

  static int fetchProject(const ScratchDirectories& into) {
    receiveEnd.reset();
    int started = CarrowRequestFiles(0, kProjectNumber, into.fetched.c_str(), kProjectUuid);
    return started ? started : receiveEnd.wait();
  }

  // Plays a script against the ping-pong device: each host message sent,
  // each answer waited for, spinning.
  void pingPongRun(const std::vector<Exchange>& script) {
    pingPong->play(&script);
    std::uint64_t expected = replies.load(std::memory_order_acquire);
    for (const Exchange& e : script) {
      HollinSendMessage(e.fromHost.data(), static_cast<std::uint32_t>(e.fromHost.size()));
      if (e.replies.empty()) continue;
      expected += e.replies.size();
      while (replies.load(std::memory_order_acquire) < expected) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
    }
  }
};

World*& worldPointer() {
  static World* w = nullptr;
  return w;
}

World& world() {
  if (!worldPointer()) worldPointer() = new World();
  return *worldPointer();
}

void BM_ProjectSend(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("setup failed");
  World::connect(w.link->deviceId());
  for (auto _ : state) {
    if (w.sendProject() != 0) return state.SkipWithError("the send did not succeed");
  }
  report(state, messageCount(w.sendScript));
}

void BM_PingPongLikeSend(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("setup failed");
  World::connect(w.pingPong->id());
  HollinAddReceiptCallback(onReply, false);
  for (auto _ : state) w.pingPongRun(w.sendScript);
  HollinRemoveReceiptCallback(onReply);
  report(state, messageCount(w.sendScript));
}

void BM_ProjectFetch(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("setup failed");
  World::connect(w.link->deviceId());
  for (auto _ : state) {
    if (w.fetchProject() != 0) return state.SkipWithError("the fetch did not succeed");
  }
  report(state, messageCount(w.fetchScript));
}

// A project with 900 samples, alternating with the 3-sample one round by
// round against the simulator; counters: median microseconds per message of
// each and the median of the rounds' large / small ratios.
void BM_LargeAndSmallProjectFetch(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("setup failed");
  World::connect(w.link->deviceId());
  // The large project sits in the same slot: send it before each large
  // fetch and the small one before each small fetch, outside the timing.
  std::vector<double> large, small, ratios, largeBeyondFiles, smallBeyondFiles, ratiosBeyondFiles;
  for (auto _ : state) {
    state.PauseTiming();
    if (World::sendProject(w.largeScratch, kLargeSampleCount) != 0) return state.SkipWithError("the send failed");
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    if (World::fetchProject(w.largeScratch) != 0) return state.SkipWithError("the large fetch failed");
    large.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
                    static_cast<double>(w.largeFetchMessages));
    state.PauseTiming();
    if (w.sendProject() != 0) return state.SkipWithError("the send failed");
    state.ResumeTiming();
    t0 = std::chrono::steady_clock::now();
    if (w.fetchProject() != 0) return state.SkipWithError("the small fetch failed");
    small.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
                    static_cast<double>(messageCount(w.fetchScript)));
    ratios.push_back(large.back() / small.back());
    state.PauseTiming();
    const double largeFloor = w.largeFloor.run(World::floorFolder(w.largeScratch));
    const double smallFloor = w.smallFloor.run(World::floorFolder(w.scratch));
    state.ResumeTiming();
    if (largeFloor < 0 || smallFloor < 0) return state.SkipWithError("the file-system work alone failed");
    largeBeyondFiles.push_back(large.back() - largeFloor * 1e3 / static_cast<double>(w.largeFetchMessages));
    smallBeyondFiles.push_back(small.back() - smallFloor * 1e3 / static_cast<double>(messageCount(w.fetchScript)));
    ratiosBeyondFiles.push_back(largeBeyondFiles.back() / smallBeyondFiles.back());
    w.simulator.clearRecords();
  }
  state.counters["large_beyond_files_us_per_message"] = median(largeBeyondFiles);
  state.counters["small_beyond_files_us_per_message"] = median(smallBeyondFiles);
  state.counters["ratio_beyond_files"] = median(ratiosBeyondFiles);
  state.counters["large_us_per_message"] = median(large);
  state.counters["small_us_per_message"] = median(small);
  state.counters["large_messages"] = static_cast<double>(w.largeFetchMessages);
  state.counters["ratio"] = median(ratios);
}

void BM_PingPongLikeFetch(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("setup failed");
  World::connect(w.pingPong->id());
  HollinAddReceiptCallback(onReply, false);
  for (auto _ : state) w.pingPongRun(w.fetchScript);
  HollinRemoveReceiptCallback(onReply);
  report(state, messageCount(w.fetchScript));
}

// The library, libcarrow's structure and the direct host against the same
// replay instrument, in alternating rounds so that a change in the
// machine's load falls on all alike. Counters: the median round of each in
// milliseconds, and the medians of the rounds' library / structure and
// library / direct ratios; for the send
// also the median time CarrowSendFiles took (setup_ms: the directory read
// and checked, the header sent), the rest of the library's round being its
// data messages.
template <bool Fetch>
void BM_LibraryAndStructureAgainstReplay(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("setup failed");
  World::connect(w.pingPong->id());
  const std::vector<Exchange>& script = Fetch ? w.fetchScript : w.sendScript;
  std::vector<double> library, structure, direct, ratios, directRatios, files, ratiosBeyondFiles,
      directRatiosBeyondFiles, setups;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    w.pingPong->play(&script);
    double setup = 0;
    if ((Fetch ? w.fetchProject() : w.sendProject(&setup)) != 0) {
      return state.SkipWithError("the transfer did not succeed");
    }
    setups.push_back(setup);
    const auto middle = std::chrono::steady_clock::now();
    HollinAddReceiptCallback(&onStructureAnswer, false);
    w.pingPong->play(&script);
    structureHost().run(script);
    HollinRemoveReceiptCallback(&onStructureAnswer);
    const auto end = std::chrono::steady_clock::now();
    HollinAddReceiptCallback(&onDirectAnswer, false);
    w.pingPong->play(&script);
    directHost().run(script);
    HollinRemoveReceiptCallback(&onDirectAnswer);
    const auto directEnd = std::chrono::steady_clock::now();
    library.push_back(std::chrono::duration<double, std::milli>(middle - start).count());
    structure.push_back(std::chrono::duration<double, std::milli>(end - middle).count());
    direct.push_back(std::chrono::duration<double, std::milli>(directEnd - end).count());
    ratios.push_back(library.back() / structure.back());
    directRatios.push_back(library.back() / direct.back());
    if constexpr (Fetch) {
      const double floor = w.smallFloor.run(World::floorFolder(w.scratch));
      if (floor < 0) return state.SkipWithError("the file-system work alone failed");
      files.push_back(floor);
      ratiosBeyondFiles.push_back((library.back() - floor) / structure.back());
      directRatiosBeyondFiles.push_back((library.back() - floor) / direct.back());
    }
  }
  if constexpr (Fetch) {
    state.counters["file_work_ms"] = median(files);
    state.counters["ratio_beyond_files"] = median(ratiosBeyondFiles);
    state.counters["direct_ratio_beyond_files"] = median(directRatiosBeyondFiles);
  }
  state.counters["library_ms"] = median(library);
  state.counters["structure_ms"] = median(structure);
  state.counters["direct_ms"] = median(direct);
  state.counters["ratio"] = median(ratios);
  state.counters["direct_ratio"] = median(directRatios);
  if (!Fetch) state.counters["setup_ms"] = median(setups);
  report(state, messageCount(script));
}

// The heap the process holds above its level at the start of a transfer
// against the replay instrument (whose answers are allocated beforehand),
// at its peak: the library's memory during the transfer. Counter: the
// largest peak of the rounds in bytes.
template <bool Fetch>
void BM_TransferMemory(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("setup failed");
  World::connect(w.pingPong->id());
  const std::vector<Exchange>& script = Fetch ? w.fetchScript : w.sendScript;
  std::int64_t largest = 0;
  for (auto _ : state) {
    w.pingPong->play(&script);
    const std::int64_t base = allocation_counter::liveBytes();
    allocation_counter::resetPeak();
    if ((Fetch ? w.fetchProject() : w.sendProject()) != 0) return state.SkipWithError("the transfer did not succeed");
    largest = std::max(largest, allocation_counter::peakBytes() - base);
  }
  state.counters["peak_bytes"] = static_cast<double>(largest);
}

BENCHMARK(BM_ProjectSend)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PingPongLikeSend)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ProjectFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PingPongLikeFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TransferMemory<false>)->Name("BM_SendMemory")->Iterations(3);
BENCHMARK(BM_TransferMemory<true>)->Name("BM_FetchMemory")->Iterations(3);
BENCHMARK(BM_LargeAndSmallProjectFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LibraryAndStructureAgainstReplay<false>)->Name("BM_SendToReplay")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LibraryAndStructureAgainstReplay<true>)->Name("BM_FetchFromReplay")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Prints library / direct host for a replay benchmark: the direct host's
// median round and the median of the rounds' ratios, with the goal when
// one is given.
void printDirectRatio(const RatioReporter& reporter, const std::string& name, const char* what, const char* key,
                      double goal = 0) {
  const auto d = reporter.counter(name, "direct_ms");
  const auto r = reporter.counter(name, key);
  if (!d || !r) return;
  std::printf("%s: direct-callback host %.2f ms (median of alternating rounds)\n", what, *d);
  printRatio((std::string(what) + ", library / direct-callback host (median of rounds)").c_str(), r, 1.0,
             goal > 0 ? Goal::AtMost : Goal::None, goal);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("RAV_MIDI_BACKEND", "virtual", 1);
  if (!std::getenv("RAV_LOG")) setenv("RAV_LOG", "quiet", 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printPlacement();
  printProtocolRatio(reporter, "BM_ProjectSend", "BM_PingPongLikeSend", "project send");
  printProtocolRatio(reporter, "BM_ProjectFetch", "BM_PingPongLikeFetch", "project fetch");
  {
    const std::string name = "BM_LargeAndSmallProjectFetch/iterations:5/real_time";
    const auto large = reporter.counter(name, "large_us_per_message");
    const auto small = reporter.counter(name, "small_us_per_message");
    if (large && small)
      std::printf("project fetch per message: %zu samples %.1f us, 3 samples %.1f us (medians of alternating rounds)\n",
                  kLargeSampleCount, *large, *small);
    printRatio("project fetch per message, 900 samples / 3 samples (median of rounds)", reporter.counter(name, "ratio"),
               1.0, Goal::AtMost, 1.2);
    const auto largeBeyond = reporter.counter(name, "large_beyond_files_us_per_message");
    const auto smallBeyond = reporter.counter(name, "small_beyond_files_us_per_message");
    if (largeBeyond && smallBeyond)
      std::printf("project fetch per message less the file-system work alone: %zu samples %.1f us, 3 samples %.1f us\n",
                  kLargeSampleCount, *largeBeyond, *smallBeyond);
    printRatio("project fetch per message less the file-system work, 900 samples / 3 samples (median of rounds)",
               reporter.counter(name, "ratio_beyond_files"), 1.0);
  }
  for (const auto& [name, what] : {std::pair{"BM_SendMemory/iterations:3", "project send"},
                                   std::pair{"BM_FetchMemory/iterations:3", "project fetch"}}) {
    const auto peak = reporter.counter(name, "peak_bytes");
    if (peak) std::printf("%s: library heap at its peak %.0f bytes, largest piece %zu bytes\n", what, *peak, sc::kProjectDataSize);
    printRatio((std::string(what) + ", library memory / largest piece").c_str(), peak,
               static_cast<double>(sc::kProjectDataSize), Goal::AtMost, 1.2);
  }
  printLibraryRatio(reporter, "BM_SendToReplay/min_time:2.000/real_time", "project send");
  printDirectRatio(reporter, "BM_SendToReplay/min_time:2.000/real_time", "project send", "direct_ratio", 1.3);
  if (const auto setup = reporter.counter("BM_SendToReplay/min_time:2.000/real_time", "setup_ms")) {
    std::printf("project send: CarrowSendFiles (directory read and checked, header sent) %.3f ms (median)\n", *setup);
  }
  printLibraryRatio(reporter, "BM_FetchFromReplay/min_time:2.000/real_time", "project fetch");
  {
    const std::string name = "BM_FetchFromReplay/min_time:2.000/real_time";
    const auto files = reporter.counter(name, "file_work_ms");
    if (files) std::printf("project fetch: the file-system work alone %.2f ms (median of rounds)\n", *files);
    printRatio("project fetch, library less the file-system work / structure (median of rounds)",
               reporter.counter(name, "ratio_beyond_files"), 1.0);
    printDirectRatio(reporter, name, "project fetch", "direct_ratio");
    printDirectRatio(reporter, name, "project fetch less the file-system work", "direct_ratio_beyond_files", 1.3);
  }
  delete worldPointer();  // disconnects and removes the scratch directory
  benchmark::Shutdown();
  return 0;
}
