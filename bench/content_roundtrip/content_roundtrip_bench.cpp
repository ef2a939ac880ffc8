// A project send and a project fetch through libcarrow against the
// instrument simulator over libhollin's virtual MIDI link, next to a bare
// ping-pong of the same number and sizes of messages through the same kind
// of link with no protocol work on either side. Prints the ratio of each
// protocol run to its ping-pong (goal: at most 2).
//
// Both instrument sides answer from a serial queue of their own, as the
// simulator does, so the ratio measures the protocol work (packing,
// unpacking, checks, file reading and writing, callbacks) and not the
// simulator's thread hop.
#include <benchmark/benchmark.h>
#include <carrow.h>
#include <hollin.h>
#include <unistd.h>

#include <atomic>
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

#include "platform/runtime/serial_queue.h"
#include "sim/content/content_directory.h"
#include "sim/content/simulator.h"
#include "sim/content/virtual_midi_link.h"

namespace fs = std::filesystem;
namespace sc = sim::content;

namespace {

constexpr std::uint16_t kProjectNumber = 5;
const char* kProjectUuid = "8d9e0f10-2233-4455-8677-8899aabbccdd";

// ---- a transfer's end, from libcarrow's callbacks ---------------------------

struct EndWait {
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
  int result = -1;

  void reset() {
    std::lock_guard lock(mutex);
    ended = false;
    result = -1;
  }
  void onCallback(int state, int value) {
    if (state != 2) return;
    std::lock_guard lock(mutex);
    ended = true;
    result = value;
    cv.notify_all();
  }
  int wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return ended; });
    return result;
  }
};

EndWait sendEnd, receiveEnd;
void onSend(int state, int value, int) { sendEnd.onCallback(state, value); }
void onReceive(int state, int value, int) { receiveEnd.onCallback(state, value); }

// ---- the bare ping-pong's two sides -----------------------------------------

// Replies counted by the host's receive callback.
struct ReplyCount {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t count = 0;
} replies;

void onReply(std::uint64_t, std::uint64_t, std::uint8_t*) {
  std::lock_guard lock(replies.mutex);
  ++replies.count;
  replies.cv.notify_all();
}

// One host message and the instrument's answer to it (none for the last
// acknowledge of a fetch).
struct Exchange {
  sc::Bytes fromHost;
  std::optional<sc::Bytes> reply;
};

sc::Bytes sysexOfSize(std::size_t size) {
  sc::Bytes m(size, 0x00);
  m.front() = 0xF0;
  m[1] = 0x7D;  // non-commercial manufacturer id: nobody's protocol
  m.back() = 0xF7;
  return m;
}

// The exchanges of a protocol run, from the simulator's message record.
std::vector<Exchange> exchangesOf(const std::vector<sc::MessageRecord>& records) {
  std::vector<Exchange> out;
  for (const sc::MessageRecord& r : records) {
    if (r.direction == sc::Direction::FromHost) {
      out.push_back({sysexOfSize(r.size), std::nullopt});
    } else if (!out.empty() && !out.back().reply) {
      out.back().reply = sysexOfSize(r.size);
    }
  }
  return out;
}

// A device whose peer answers the n-th message with the n-th scripted
// reply, from a queue of its own, without looking at what came.
class PingPongDevice {
 public:
  explicit PingPongDevice(hollin::virt::VirtualMidi& midi) : midi_(midi) {
    device_ = midi_.addDevice({.name = "Ping Pong"});
    source_ = midi_.source(device_, 0);
    midi_.attachPeer(device_, [this](hollin::virt::Ref, hollin::virt::PacketListView) {
      std::size_t i = next_++;
      if (i >= script_->size() || !(*script_)[i].reply) return;
      queue_->async([this, i] {
        const sc::Bytes& r = *(*script_)[i].reply;
        midi_.sendFromSource(source_, r, r.size(), 1);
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
  std::string id() const { return hollin::virt::VirtualMidi::deviceId(device_, 0); }

 private:
  hollin::virt::VirtualMidi& midi_;
  hollin::virt::Ref device_ = 0, source_ = 0;
  std::shared_ptr<plat::SerialQueue> queue_ = plat::SerialQueue::create("bench.pingpong");
  const std::vector<Exchange>* script_ = nullptr;
  std::atomic<std::size_t> next_{0};
};

// ---- the fixture, built once ------------------------------------------------

struct World {
  fs::path dir;
  fs::path project;
  fs::path fetched;
  sc::ContentSimulator simulator;
  std::unique_ptr<sc::VirtualMidiLink> link;
  std::unique_ptr<PingPongDevice> pingPong;
  std::vector<Exchange> sendScript, fetchScript;
  bool ok = false;

  World() {
    dir = fs::temp_directory_path() / ("content-roundtrip-bench-" + std::to_string(getpid()));
    fs::remove_all(dir);
    project = dir / "project";
    fetched = dir / "fetched";
    fs::create_directories(fetched);
    std::string error;
    if (!sc::writeContentDirectory(exampleProject(), project.string(), &error)) {
      std::fprintf(stderr, "cannot write the project: %s\n", error.c_str());
      return;
    }
    link = std::make_unique<sc::VirtualMidiLink>(simulator);
    pingPong = std::make_unique<PingPongDevice>(hollin::virt::VirtualMidi::shared());
    HollinPrepareCore();
    HollinAddConnectionUpdateCallback([](bool, const char*, const char*, const char*) {});
    CarrowSetFileSendCallback(onSend);
    CarrowSetFileReceiveCallback(onReceive);

    // One protocol run of each kind gives the message sizes to replay.
    connect(link->deviceId());
    simulator.clearRecords();
    if (sendProject() != 0) return;
    sendScript = exchangesOf(simulator.messages());
    simulator.clearRecords();
    if (fetchProject() != 0) return;
    fetchScript = exchangesOf(simulator.messages());
    ok = true;
  }

  ~World() {
    HollinDisconnectToDevice();
    pingPong.reset();
    link.reset();
    fs::remove_all(dir);
  }

  static sc::Bundle exampleProject() {
    std::mt19937 rng(7);
    auto data = [&](std::size_t n) {
      sc::Bytes b(n);
      for (auto& v : b) v = static_cast<std::uint8_t>(rng());
      return b;
    };
    sc::Bundle b;
    b.type = sc::FileType::Project;
    b.number = kProjectNumber;
    for (std::size_t size : {2624u, 0u, 10000u}) b.samples.push_back({5, 1, data(size)});
    for (std::uint16_t n : {5, 9000}) {
      sc::ItemPiece w;
      w.contentNumber = n;
      w.data = data(sc::kWaveformDataSize);
      b.waveforms.push_back(w);
    }
    for (std::uint16_t n : {40, 41}) {
      sc::ItemPiece e;
      e.contentNumber = n;
      e.data = data(sc::kElementDataSize);
      b.elements.push_back(e);
    }
    for (std::uint16_t n : {300, 301}) {
      sc::ItemPiece s;
      s.contentNumber = n;
      s.data = data(sc::kSoundDataSize);
      b.sounds.push_back(s);
    }
    sc::ProjectPiece p;
    p.uuid = kProjectUuid;
    p.data = data(sc::kProjectDataSize);
    b.project = p;
    return b;
  }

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

  int sendProject() {
    sendEnd.reset();
    int started = CarrowSendFiles(0, kProjectNumber, project.c_str(), 2, 2, 2, 3);
    return started ? started : sendEnd.wait();
  }

  int fetchProject() {
    receiveEnd.reset();
    int started = CarrowRequestFiles(0, kProjectNumber, fetched.c_str(), kProjectUuid);
    return started ? started : receiveEnd.wait();
  }

  // Plays a script against the ping-pong device: each host message sent,
  // each answer waited for.
  void pingPongRun(const std::vector<Exchange>& script) {
    pingPong->play(&script);
    std::uint64_t expected;
    {
      std::lock_guard lock(replies.mutex);
      expected = replies.count;
    }
    for (const Exchange& e : script) {
      HollinSendMessage(e.fromHost.data(), static_cast<std::uint32_t>(e.fromHost.size()));
      if (!e.reply) continue;
      ++expected;
      std::unique_lock lock(replies.mutex);
      replies.cv.wait(lock, [&] { return replies.count >= expected; });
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

std::size_t messageCount(const std::vector<Exchange>& script) {
  std::size_t n = 0;
  for (const Exchange& e : script) n += e.reply ? 2 : 1;
  return n;
}

void report(benchmark::State& state, std::size_t messages) {
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(messages) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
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

void BM_PingPongLikeFetch(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("setup failed");
  World::connect(w.pingPong->id());
  HollinAddReceiptCallback(onReply, false);
  for (auto _ : state) w.pingPongRun(w.fetchScript);
  HollinRemoveReceiptCallback(onReply);
  report(state, messageCount(w.fetchScript));
}

BENCHMARK(BM_ProjectSend)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PingPongLikeSend)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ProjectFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PingPongLikeFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Keeps each run's real time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred) seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  setenv("RAV_MIDI_BACKEND", "virtual", 1);
  if (!std::getenv("RAV_LOG")) setenv("RAV_LOG", "quiet", 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* protocol, const char* bare, const char* what) {
    auto p = reporter.seconds.find(std::string(protocol) + "/min_time:1.000/real_time");
    auto b = reporter.seconds.find(std::string(bare) + "/min_time:1.000/real_time");
    if (p == reporter.seconds.end() || b == reporter.seconds.end() || b->second <= 0) return;
    double r = p->second / b->second;
    std::printf("%s: protocol %.2f ms, bare ping-pong %.2f ms, ratio %.2f (goal: at most 2.00) %s\n", what,
                p->second, b->second, r, r <= 2.0 ? "met" : "NOT MET");
  };
  ratio("BM_ProjectSend", "BM_PingPongLikeSend", "project send");
  ratio("BM_ProjectFetch", "BM_PingPongLikeFetch", "project fetch");
  delete worldPointer();  // disconnects and removes the scratch directory
  benchmark::Shutdown();
  return 0;
}
