// Shared by the content round-trip benchmarks (virtual MIDI link and WiFi
// link): the transfer's end from libcarrow's callbacks, the example project,
// the exchange script a protocol run leaves in the simulator's record, and
// the ratio report against the bare ping-pong (on the shared ratio reporter).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>


#include "bench/support/ratio_reporter.h"
#include "platform/runtime/serial_queue.h"
#include "sim/content/content_directory.h"
#include "sim/content/simulator.h"
#include "tests/support/scratch_dir.h"

namespace benchsupport {

namespace sc = sim::content;

inline constexpr std::uint16_t kProjectNumber = 5;
inline constexpr const char* kProjectUuid = "8d9e0f10-2233-4455-8677-8899aabbccdd";

// A transfer's end (state 2), from libcarrow's callbacks.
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

// One host message and the instrument's answers to it (none for the last
// acknowledge of a fetch).
struct Exchange {
  sc::Bytes fromHost;
  std::vector<sc::Bytes> replies;
};

inline sc::Bytes sysexOfSize(std::size_t size) {
  sc::Bytes m(size, 0x00);
  m.front() = 0xF0;
  m[1] = 0x7D;  // non-commercial manufacturer id: nobody's protocol
  m.back() = 0xF7;
  return m;
}

// The exchanges of a protocol run, from the simulator's message record:
// the recorded bytes when the simulator kept them (setRecordBytes), else
// messages of the recorded sizes that nobody's protocol reads.
inline std::vector<Exchange> exchangesOf(const std::vector<sc::MessageRecord>& records) {
  std::vector<Exchange> out;
  for (const sc::MessageRecord& r : records) {
    sc::Bytes bytes = r.bytes.empty() ? sysexOfSize(r.size) : r.bytes;
    if (r.direction == sc::Direction::FromHost) {
      out.push_back({std::move(bytes), {}});
    } else if (!out.empty()) {
      out.back().replies.push_back(std::move(bytes));
    }
  }
  return out;
}

// The host side of libcarrow's structure without its protocol: a script
// driven from a serial queue (which spins while idle as libcarrow's does),
// the next message sent once the current one's answers are in, each answer
// handed to the queue by answered() from the link's thread.
class ScriptDriver {
 public:
  using Send = void (*)(const sc::Bytes& message);
  explicit ScriptDriver(Send send) : send_(send) {}
  ~ScriptDriver() { queue_->shutdown(); }

  // Runs script to its end.
  void run(const std::vector<Exchange>& script) {
    end_.reset();
    queue_->async([this, &script] {
      script_ = &script;
      next_ = 0;
      advance();
    });
    end_.wait();
  }

  void answered() {
    queue_->async([this] {
      if (--answersLeft_ == 0) advance();
    });
  }

 private:
  // On the queue: sends messages up to the next one that is answered.
  void advance() {
    while (next_ < script_->size()) {
      const Exchange& e = (*script_)[next_++];
      send_(e.fromHost);
      answersLeft_ = e.replies.size();
      if (answersLeft_ != 0) return;
    }
    end_.onCallback(2, 0);
  }

  const Send send_;
  std::shared_ptr<plat::SerialQueue> queue_ = plat::SerialQueue::create("bench.structure");
  const std::vector<Exchange>* script_ = nullptr;  // these three on queue_ only
  std::size_t next_ = 0;
  std::size_t answersLeft_ = 0;
  EndWait end_;
};

// A host that sends the next message straight from its receipt callback,
// without handing the answer to a queue: the fastest a host can drive a
// script over a link that delivers on its own thread. run() sends the first
// message and waits for the end; answered() runs on the link's thread, one
// answer at a time, and sends the next message once the current one's
// answers are in.
class DirectDriver {
 public:
  using Send = void (*)(const sc::Bytes& message);
  explicit DirectDriver(Send send) : send_(send) {}

  void run(const std::vector<Exchange>& script) {
    end_.reset();
    script_.store(&script, std::memory_order_relaxed);
    next_.store(0, std::memory_order_relaxed);
    advance();
    end_.wait();
  }

  void answered() {
    if (answersLeft_.fetch_sub(1, std::memory_order_acq_rel) == 1) advance();
  }

 private:
  // Sends messages up to the next one that is answered; the count of its
  // answers is set before it goes out, so that an answer never finds it
  // stale.
  void advance() {
    const std::vector<Exchange>& script = *script_.load(std::memory_order_relaxed);
    for (std::size_t i = next_.load(std::memory_order_relaxed); i < script.size(); ++i) {
      const Exchange& e = script[i];
      next_.store(i + 1, std::memory_order_relaxed);
      answersLeft_.store(e.replies.size(), std::memory_order_release);
      send_(e.fromHost);
      if (!e.replies.empty()) return;
    }
    end_.onCallback(2, 0);
  }

  const Send send_;
  std::atomic<const std::vector<Exchange>*> script_{nullptr};
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> answersLeft_{0};
  EndWait end_;
};

inline std::size_t messageCount(const std::vector<Exchange>& script) {
  std::size_t n = 0;
  for (const Exchange& e : script) n += 1 + e.replies.size();
  return n;
}

inline void report(benchmark::State& state, std::size_t messages) {
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(messages) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// A project with samples (one of them empty), waveforms, elements and
// sounds; with a sample count, that many samples of 256 bytes instead.
inline sc::Bundle exampleProject(std::size_t sampleCount = 0) {
  std::mt19937 rng(7);
  auto data = [&](std::size_t n) {
    sc::Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    return b;
  };
  sc::Bundle b;
  b.type = sc::FileType::Project;
  b.number = kProjectNumber;
  if (sampleCount == 0) {
    for (std::size_t size : {2624u, 0u, 10000u}) b.samples.push_back({5, 1, data(size)});
  } else {
    for (std::size_t i = 0; i < sampleCount; ++i) b.samples.push_back({5, 1, data(256)});
  }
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

// A scratch directory holding the example project and an empty destination
// for fetches; removed with the object.
struct ScratchDirectories {
  std::optional<testsupport::ScratchDir> scratch;
  std::filesystem::path dir, project, fetched;

  bool create(const std::string& name, std::size_t sampleCount = 0) {
    scratch.emplace(name);
    dir = scratch->path();
    project = dir / "project";
    fetched = dir / "fetched";
    std::filesystem::create_directories(fetched);
    std::string error;
    if (!sc::writeContentDirectory(exampleProject(sampleCount), project.string(), &error)) {
      std::fprintf(stderr, "cannot write the project: %s\n", error.c_str());
      return false;
    }
    return true;
  }
};

// Prints protocol / bare for two benchmarks registered with MinTime(1.0)
// and UseRealTime (goal: at most 2).
inline void printProtocolRatio(const RatioReporter& reporter, const char* protocol, const char* bare,
                               const char* what) {
  const std::string suffix = "/min_time:1.000/real_time";
  const std::optional<double> p = reporter.seconds(std::string(protocol) + suffix);
  const std::optional<double> b = reporter.seconds(std::string(bare) + suffix);
  if (p && b) std::printf("%s: protocol %.2f ms, bare ping-pong %.2f ms\n", what, *p * 1e3, *b * 1e3);
  printRatio((std::string(what) + ", protocol / bare").c_str(), p, b, Goal::AtMost, 2.0);
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Prints the library / structure counters of a benchmark that ran both in
// alternating rounds (goal: at most 1.2).
inline void printLibraryRatio(const RatioReporter& reporter, const std::string& name, const char* what) {
  const std::optional<double> l = reporter.counter(name, "library_ms");
  const std::optional<double> s = reporter.counter(name, "structure_ms");
  const std::optional<double> r = reporter.counter(name, "ratio");
  if (!l || !s || !r) return;
  std::printf("%s: library %.2f ms, structure baseline %.2f ms (medians of alternating rounds)\n", what, *l, *s);
  printRatio((std::string(what) + ", library / structure (median of rounds)").c_str(), r, 1.0, Goal::AtMost, 1.2);
}

}  // namespace benchsupport
