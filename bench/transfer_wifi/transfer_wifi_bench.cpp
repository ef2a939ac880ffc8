// A project send and a project fetch through libcarrow over the WiFi link
// (libtolvane's TCP link) against the instrument simulator's TCP server on
// loopback, next to a bare ping-pong of the same number and sizes of
// messages over the same kind of link with no protocol work on either side.
// Prints the ratio of each protocol run to its ping-pong (goal: at most 2).
//
// Also, as over MIDI: the library against a replay instrument (the
// ping-pong server answering with the simulator's recorded bytes) next to
// a host with libcarrow's structure over the same link (each answer handed
// from the link's callback to a serial queue, which places the next
// message), and next to a plain client on a blocking socket of its own
// playing the same script to the same server (each message written, its
// answers read, no link, thread or queue in between), in alternating rounds
// (goal: at most 1.2 without the close, against each).
//
// Both runs open a link, exchange the messages and close the link in order,
// so both carry the link's own connect and close; both instrument sides
// answer from a serial queue of their own, as the simulator does.
//
// The orderly close waits 50 ms between shutting the socket down and
// closing it, which dwarfs the exchange of a small project. The link's
// close is measured on its own (an open link stopped, until its
// Disconnected), and the ratio is printed with the median close taken off
// both runs too.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <carrow.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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
#include <thread>
#include <tuple>
#include <vector>

#include "bench/support/transfer_bench_support.h"
#include "platform/runtime/serial_queue.h"
#include "sim/content/content_directory.h"
#include "sim/content/simulator.h"
#include "sim/content/sysex_assembler.h"
#include "sim/content_tcp/content_tcp_role.h"
#include "sim/tcp/tcp_server.h"
#include "wifi/wifi_core.h"
#include "wifi/wifi_link.h"

namespace fs = std::filesystem;
namespace sc = sim::content;

using namespace benchsupport;

namespace {

constexpr const char* kLoopback = "127.0.0.1";

EndWait sendEnd, receiveEnd;
void onSend(int state, int value, int) { sendEnd.onCallback(state, value); }
void onReceive(int state, int value, int) { receiveEnd.onCallback(state, value); }

// ---- the bare ping-pong -----------------------------------------------------

// The far end: answers the n-th complete message with the n-th scripted
// replies, from a queue of its own, without looking at what came.
class PingPongRole final : public sim::Role {
 public:
  void play(const std::vector<Exchange>* script) {
    std::lock_guard lock(mutex_);
    script_ = script;
    next_ = 0;
  }
  void connected(sim::Connection& c) override {
    std::lock_guard lock(mutex_);
    connection_ = &c;
    assembler_ = sc::SysExAssembler();
  }
  void received(sim::Connection& c, const std::uint8_t* data, std::size_t size) override {
    std::lock_guard lock(mutex_);
    assembler_.feed(sc::ByteView(data, size), [&](sc::Bytes) {
      const std::size_t i = next_++;
      if (!script_ || i >= script_->size() || (*script_)[i].replies.empty()) return;
      const std::vector<sc::Bytes>* replies = &(*script_)[i].replies;
      sim::Connection* to = &c;
      queue_->async([this, replies, to] {
        std::lock_guard l(mutex_);
        if (connection_ != to) return;
        for (const sc::Bytes& reply : *replies) to->send(reply.data(), reply.size());
      });
    });
  }
  void disconnected(sim::Connection& c) override {
    std::lock_guard lock(mutex_);
    if (connection_ == &c) connection_ = nullptr;
  }
  ~PingPongRole() override { queue_->shutdown(); }

 private:
  std::mutex mutex_;
  sim::Connection* connection_ = nullptr;
  sc::SysExAssembler assembler_;
  const std::vector<Exchange>* script_ = nullptr;
  std::size_t next_ = 0;
  std::shared_ptr<plat::SerialQueue> queue_ = plat::SerialQueue::create("bench.pingpong");
};

// The host's side: the one waiting message and the replies counted as they
// complete.
struct BareLink {
  WiFiWaitingMessage waiting{5000, [] { WiFiLink::shared().wakeThread(); }};
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t replies = 0;
  std::uint64_t connects = 0, disconnects = 0;
} bare;

void onBareLink(int state, unsigned char* data, unsigned long* length) {
  switch (static_cast<ThreadState>(state)) {
    case ThreadState::ReadyToSend:
      bare.waiting.copyForSending(data, length);
      break;
    case ThreadState::Sent:
      bare.waiting.sent();
      break;
    case ThreadState::Connected:
    case ThreadState::Disconnected: {
      std::lock_guard lock(bare.mutex);
      ++(static_cast<ThreadState>(state) == ThreadState::Connected ? bare.connects : bare.disconnects);
      bare.cv.notify_all();
      break;
    }
    case ThreadState::Received: {
      std::uint64_t ends = 0;
      for (unsigned long i = 0; i < *length; ++i) ends += data[i] == 0xF7;
      if (ends == 0) break;
      std::lock_guard lock(bare.mutex);
      bare.replies += ends;
      bare.cv.notify_all();
      break;
    }
    default:
      break;
  }
}

// ---- the structure baseline's host ------------------------------------------

// libcarrow's structure over the WiFi link: the link's callback hands each
// complete answer to the driver's queue, which places the next message.
ScriptDriver& structureDriver() {
  static ScriptDriver* driver = new ScriptDriver([](const sc::Bytes& m) {  // lives until the process ends
    bare.waiting.place(m.data(), m.size());
  });
  return *driver;
}

void onStructureLink(int state, unsigned char* data, unsigned long* length) {
  if (static_cast<ThreadState>(state) != ThreadState::Received) return onBareLink(state, data, length);
  for (unsigned long i = 0; i < *length; ++i) {
    if (data[i] == 0xF7) structureDriver().answered();
  }
}

// Over a link of its own: every exchange, the last message let out, the
// link closed in order.
bool structureRun(const std::vector<Exchange>& script, int port) {
  bare.waiting.clear();
  WiFiLink& core = WiFiLink::shared();
  const WiFiLinkId link = core.startThreadWithIPAddress(kLoopback, port, 5000, WiFiLinkOwner::FileSender, &onStructureLink);
  if (link == 0) return false;
  structureDriver().run(script);
  while (bare.waiting.isWaiting()) std::this_thread::yield();
  core.stopThread(link);
  return true;
}

// ---- the plain client -------------------------------------------------------

// A blocking socket that writes each host message whole and reads until its
// answers' ends have come, then ends the connection and waits for the
// server's end. False when the link failed.
bool plainRun(const std::vector<Exchange>& script, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, kLoopback, &peer.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
  std::uint8_t buffer[4096];
  for (const Exchange& e : script) {
    if (!ok) break;
    for (std::size_t done = 0; ok && done < e.fromHost.size();) {
      const ssize_t k = ::send(fd, e.fromHost.data() + done, e.fromHost.size() - done, MSG_NOSIGNAL);
      ok = k > 0;
      if (ok) done += static_cast<std::size_t>(k);
    }
    for (std::size_t ends = 0; ok && ends < e.replies.size();) {
      const ssize_t k = ::recv(fd, buffer, sizeof buffer, 0);
      ok = k > 0;
      for (ssize_t i = 0; i < k; ++i) ends += buffer[i] == 0xF7;
    }
  }
  // The last message of a fetch has no answer: the server is done with
  // this connection (every message read, the next round free to play)
  // once it closes in turn after our end.
  if (ok) {
    const timeval bound{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ok = ::shutdown(fd, SHUT_WR) == 0;
    while (ok) {
      const ssize_t k = ::recv(fd, buffer, sizeof buffer, 0);
      if (k == 0) break;
      ok = k > 0;
    }
  }
  ::close(fd);
  return ok;
}

// ---- the fixture, built once ------------------------------------------------

struct World {
  ScratchDirectories scratch;
  sc::ContentSimulator simulator;
  std::unique_ptr<sc::ContentTcpServer> server;
  std::shared_ptr<PingPongRole> pingPongRole = std::make_shared<PingPongRole>();
  std::unique_ptr<sim::TcpServer> pingPong;
  std::vector<Exchange> sendScript, fetchScript;
  bool ok = false;

  World() {
    if (!scratch.create("transfer-wifi-bench")) return;
    std::string error;
    server = std::make_unique<sc::ContentTcpServer>(simulator);
    pingPong = std::make_unique<sim::TcpServer>(pingPongRole);
    if (!server->start(&error) || !pingPong->start(&error)) {
      std::fprintf(stderr, "cannot start a server: %s\n", error.c_str());
      return;
    }
    CarrowSetFileSendCallback(onSend);
    CarrowSetFileReceiveCallback(onReceive);
    // One protocol run of each kind gives the messages to replay.
    simulator.setRecordBytes(true);
    simulator.clearRecords();
    if (sendProject() != 0) return;
    simulator.drain();
    sendScript = exchangesOf(simulator.messages());
    simulator.clearRecords();
    if (fetchProject() != 0) return;
    simulator.drain();
    fetchScript = exchangesOf(simulator.messages());
    simulator.setRecordBytes(false);
    simulator.clearRecords();
    ok = true;
  }

  ~World() {
    pingPong->stop();
    server->stop();
    scratch.scratch.reset();
  }

  int sendProject() { return sendProject(server->port()); }
  int fetchProject() { return fetchProject(server->port()); }

  int sendProject(int port) {
    sendEnd.reset();
    int started = CarrowSendFilesViaWiFi(0, kProjectNumber, scratch.project.c_str(), 2, 2, 2, 3, kLoopback, port);
    return started ? started : sendEnd.wait();
  }

  int fetchProject(int port) {
    receiveEnd.reset();
    int started = CarrowRequestFilesViaWiFi(0, kProjectNumber, scratch.fetched.c_str(), kProjectUuid, kLoopback, port);
    return started ? started : receiveEnd.wait();
  }

  // Plays a script over a link of its own: each host message placed, each
  // answer waited for, the last message let out, the link closed in order.
  bool pingPongRun(const std::vector<Exchange>& script) {
    pingPongRole->play(&script);
    WiFiLink& core = WiFiLink::shared();
    bare.waiting.clear();
    const WiFiLinkId link = core.startThreadWithIPAddress(kLoopback, pingPong->port(), 5000,
                                                          WiFiLinkOwner::FileSender, &onBareLink);
    if (link == 0) return false;
    std::uint64_t expected;
    {
      std::lock_guard lock(bare.mutex);
      expected = bare.replies;
    }
    for (const Exchange& e : script) {
      bare.waiting.place(e.fromHost.data(), e.fromHost.size());
      if (e.replies.empty()) continue;
      expected += e.replies.size();
      std::unique_lock lock(bare.mutex);
      bare.cv.wait(lock, [&] { return bare.replies >= expected; });
    }
    while (bare.waiting.isWaiting()) std::this_thread::yield();
    core.stopThread(link);
    return true;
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

void BM_ProjectSendViaWiFi(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    if (w.sendProject() != 0) return state.SkipWithError("the send did not succeed");
  }
  report(state, messageCount(w.sendScript));
}

void BM_PingPongLikeSend(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    if (!w.pingPongRun(w.sendScript)) return state.SkipWithError("no link");
  }
  report(state, messageCount(w.sendScript));
}

void BM_ProjectFetchViaWiFi(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    if (w.fetchProject() != 0) return state.SkipWithError("the fetch did not succeed");
  }
  report(state, messageCount(w.fetchScript));
}

void BM_PingPongLikeFetch(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    if (!w.pingPongRun(w.fetchScript)) return state.SkipWithError("no link");
  }
  report(state, messageCount(w.fetchScript));
}

// The library, libcarrow's structure and the plain client against the
// replay instrument, in alternating rounds; counters as over MIDI (medians
// of rounds, in ms).
template <bool Fetch>
void BM_LibraryAndStructureAgainstReplay(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("setup failed");
  const std::vector<Exchange>& script = Fetch ? w.fetchScript : w.sendScript;
  const int port = w.pingPong->port();
  std::vector<double> library, structure, plain;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    w.pingPongRole->play(&script);
    if ((Fetch ? w.fetchProject(port) : w.sendProject(port)) != 0)
      return state.SkipWithError("the transfer did not succeed");
    const auto middle = std::chrono::steady_clock::now();
    w.pingPongRole->play(&script);
    if (!structureRun(script, port)) return state.SkipWithError("no link");
    const auto end = std::chrono::steady_clock::now();
    w.pingPongRole->play(&script);
    if (!plainRun(script, port)) return state.SkipWithError("the plain client's link failed");
    const auto plainEnd = std::chrono::steady_clock::now();
    library.push_back(std::chrono::duration<double, std::milli>(middle - start).count());
    structure.push_back(std::chrono::duration<double, std::milli>(end - middle).count());
    plain.push_back(std::chrono::duration<double, std::milli>(plainEnd - end).count());
  }
  state.counters["library_ms"] = median(library);
  state.counters["structure_ms"] = median(structure);
  state.counters["plain_ms"] = median(plain);
  report(state, messageCount(script));
}

// The orderly close on its own: a link opened to the ping-pong server and,
// once connected, stopped; timed from the stop to its Disconnected.
void BM_LinkCloseWait(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("setup failed");
  WiFiLink& core = WiFiLink::shared();
  for (auto _ : state) {
    state.PauseTiming();
    std::uint64_t connects, disconnects;
    {
      std::lock_guard lock(bare.mutex);
      connects = bare.connects;
      disconnects = bare.disconnects;
    }
    bare.waiting.clear();
    const WiFiLinkId link =
        core.startThreadWithIPAddress(kLoopback, w.pingPong->port(), 5000, WiFiLinkOwner::FileSender, &onBareLink);
    if (link == 0) return state.SkipWithError("no link");
    {
      std::unique_lock lock(bare.mutex);
      bare.cv.wait(lock, [&] { return bare.connects > connects; });
    }
    state.ResumeTiming();
    core.stopThread(link);
    std::unique_lock lock(bare.mutex);
    bare.cv.wait(lock, [&] { return bare.disconnects > disconnects; });
  }
}

BENCHMARK(BM_ProjectSendViaWiFi)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PingPongLikeSend)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ProjectFetchViaWiFi)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PingPongLikeFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LibraryAndStructureAgainstReplay<false>)->Name("BM_SendToReplay")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LibraryAndStructureAgainstReplay<true>)->Name("BM_FetchFromReplay")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LinkCloseWait)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(false);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("RAV_LOG")) setenv("RAV_LOG", "quiet", 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printPlacement();
  printProtocolRatio(reporter, "BM_ProjectSendViaWiFi", "BM_PingPongLikeSend", "project send over WiFi");
  printProtocolRatio(reporter, "BM_ProjectFetchViaWiFi", "BM_PingPongLikeFetch", "project fetch over WiFi");
  const std::optional<double> close = reporter.seconds("BM_LinkCloseWait/min_time:1.000/repeats:3/real_time");
  if (close) {
    std::printf("the link's orderly close on its own: %.2f ms\n", *close * 1e3);
    const std::string suffix = "/min_time:1.000/real_time";
    for (const auto& [protocol, bareRun, what] :
         {std::tuple{"BM_ProjectSendViaWiFi", "BM_PingPongLikeSend", "project send over WiFi without the close"},
          std::tuple{"BM_ProjectFetchViaWiFi", "BM_PingPongLikeFetch", "project fetch over WiFi without the close"}}) {
      const std::optional<double> p = reporter.seconds(std::string(protocol) + suffix);
      const std::optional<double> b = reporter.seconds(std::string(bareRun) + suffix);
      if (!p || !b) continue;
      std::printf("%s: protocol %.2f ms, bare ping-pong %.2f ms\n", what, (*p - *close) * 1e3, (*b - *close) * 1e3);
      printRatio((std::string(what) + ", protocol / bare").c_str(), *p - *close, *b - *close);
    }
    for (const auto& [name, what] : {std::pair{"BM_SendToReplay/min_time:2.000/real_time", "project send over WiFi"},
                                     std::pair{"BM_FetchFromReplay/min_time:2.000/real_time", "project fetch over WiFi"}}) {
      const auto l = reporter.counter(name, "library_ms");
      const auto st = reporter.counter(name, "structure_ms");
      if (!l || !st) continue;
      const double closeMs = *close * 1e3;
      std::printf("%s against the replay: library %.2f ms, structure baseline %.2f ms (medians of alternating rounds, "
                  "each with one close)\n",
                  what, *l, *st);
      printRatio((std::string(what) + ", library / structure without the close").c_str(), *l - closeMs,
                 *st - closeMs, Goal::AtMost, 1.2);
      // The plain client's close is a close(2): nothing to take off.
      if (const auto pl = reporter.counter(name, "plain_ms")) {
        std::printf("%s against the replay: plain blocking-socket client %.2f ms (median of alternating rounds)\n",
                    what, *pl);
        printRatio((std::string(what) + ", library without the close / plain blocking-socket client").c_str(),
                   *l - closeMs, *pl, Goal::AtMost, 1.2);
      }
    }
  }
  delete worldPointer();
  benchmark::Shutdown();
  return 0;
}
