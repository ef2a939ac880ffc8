// The link worker that waits (WiFiThread through WiFiCore) beside a worker
// that spins without ever waiting, on loopback, with the same callback and
// the same waiting-message helper:
//
//   IdleCpu  share of one core the process uses while the link is open and
//            nothing moves (goal for ours: at most 0.01);
//   Stream   throughput of 1024-byte messages, each placed by the user's
//            queue when the previous one's Sent arrives (goal: ours at
//            least 0.8 of the spinning loop's);
//   Latency  median time from placing a message on an idle link to its
//            arrival at the peer (goal: ours at most twice the spinning
//            loop's).
//   Receive  throughput of bytes streamed to the host, delivered by our
//            worker's Received callbacks (at most 1024 bytes each), against a
//            plain blocking TCP read loop that hands the same callback the
//            same 1024-byte reads (goal: ours at least 0.95 of the loop's).
// Stream, Latency and Receive measure both sides in alternating rounds, so
// that a change in the machine's load falls on both alike.
//
// At the end the three ratios (ours / spinning) are printed.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/ratio_reporter.h"
#include "bench/wifi/spinning_link.h"
#include "platform/runtime/serial_queue.h"
#include "wifi/wifi_core.h"
#include "wifi/wifi_link.h"
#include "wifi/wifi_thread.h"

#include <sched.h>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kBufferSize = 5000;
constexpr std::size_t kMessageSize = 1024;
constexpr std::size_t kMessagesPerRound = 2048;

enum class Kind { Spinning, Waiting };

// A listening socket on 127.0.0.1 at a port the system chooses.
int listenOnLoopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, backlog);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// The far end: accepts one connection and reads everything, noting when
// bytes arrive.
class Peer {
 public:
  Peer() {
    listenFd_ = listenOnLoopback(1, port_);
    thread_ = std::thread([this] { run(); });
  }
  ~Peer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }

  int port() const { return port_; }

  std::uint64_t bytes() const { return bytes_.load(); }
  Clock::time_point lastArrival() const {
    std::lock_guard lock(mutex_);
    return lastArrival_;
  }
  // Waits until at least total bytes have arrived.
  void waitForBytes(std::uint64_t total) const {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return bytes_.load() >= total; });
  }

 private:
  void run() {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      const auto now = Clock::now();
      {
        std::lock_guard lock(mutex_);
        lastArrival_ = now;
        bytes_ += static_cast<std::uint64_t>(n);
      }
      arrived_.notify_all();
    }
    ::close(fd);
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::atomic<std::uint64_t> bytes_{0};
  Clock::time_point lastArrival_{};
};

// The user of the link: its waiting message and its own queue, which
// places the next message when the previous one's Sent arrives.
struct User {
  WiFiWaitingMessage waiting{kBufferSize, [] { WiFiLink::shared().wakeThread(); }};
  std::shared_ptr<plat::SerialQueue> queue = plat::SerialQueue::create("bench.user");
  std::atomic<std::size_t> toSend{0};
  std::vector<unsigned char> message = std::vector<unsigned char>(kMessageSize, 0x5A);
  std::mutex connectedMutex;
  std::condition_variable connectedChanged;
  bool connected = false;

  // Places the next message of the round unless one is still waiting. A
  // Sent of the previous round may queue a call after the next round began;
  // it then finds the round's first message waiting and does nothing.
  void placeNext() {
    if (toSend.load() == 0 || waiting.isWaiting()) return;
    --toSend;
    waiting.place(message.data(), message.size());
  }
};

std::atomic<User*> currentUser{nullptr};

void onLinkEvent(int state, unsigned char* data, unsigned long* length) {
  User* user = currentUser.load();
  if (!user) return;
  switch (static_cast<ThreadState>(state)) {
    case ThreadState::Connected: {
      std::lock_guard lock(user->connectedMutex);
      user->connected = true;
      user->connectedChanged.notify_all();
      break;
    }
    case ThreadState::ReadyToSend:
      user->waiting.copyForSending(data, length);
      break;
    case ThreadState::Sent:
      if (user->waiting.sent()) user->queue->async([user] { user->placeNext(); });
      break;
    default:
      break;
  }
}

// One open link of either kind, with its peer and user.
class OpenLink {
 public:
  explicit OpenLink(Kind kind) : kind_(kind) {
    currentUser = &user_;
    if (kind_ == Kind::Spinning) {
      spinning_.start("127.0.0.1", peer_.port(), kBufferSize, &onLinkEvent);
    } else {
      link_ = WiFiLink::shared().startThreadWithIPAddress("127.0.0.1", peer_.port(), kBufferSize,
                                                                  WiFiLinkOwner::FileSender, &onLinkEvent);
    }
    std::unique_lock lock(user_.connectedMutex);
    user_.connectedChanged.wait(lock, [&] { return user_.connected; });
  }
  ~OpenLink() {
    if (kind_ == Kind::Spinning) {
      spinning_.stop();
    } else {
      WiFiLink::shared().stopThread(link_);
    }
    user_.queue->shutdown();
    currentUser = nullptr;
  }

  User& user() { return user_; }
  Peer& peer() { return peer_; }

 private:
  Kind kind_;
  Peer peer_;
  User user_;
  SpinningLink spinning_;
  WiFiLinkId link_ = 0;
};

double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void IdleCpu(benchmark::State& state, Kind kind) {
  OpenLink link(kind);
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += processCpuSeconds() - cpu0;
    wall += seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["core_share"] = cpu / wall;
}

// Seconds to stream rounds x kMessagesPerRound messages over a fresh link.
double streamSeconds(Kind kind, int rounds) {
  OpenLink link(kind);
  std::uint64_t expected = link.peer().bytes();
  double seconds = 0;
  for (int round = 0; round < rounds; ++round) {
    expected += kMessagesPerRound * kMessageSize;
    const auto t0 = Clock::now();
    link.user().toSend = kMessagesPerRound;
    link.user().queue->async([&] { link.user().placeNext(); });
    link.peer().waitForBytes(expected);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  return seconds;
}

// Both kinds in alternating rounds (see Latency).
void Stream(benchmark::State& state) {
  double spinning = 0;
  double waiting = 0;
  std::uint64_t wakeWrites = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    spinning += streamSeconds(Kind::Spinning, 4);
    const std::uint64_t writes0 = WiFiThread::wakeWritesForTesting();
    waiting += streamSeconds(Kind::Waiting, 4);
    wakeWrites += WiFiThread::wakeWritesForTesting() - writes0;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const double bytes = static_cast<double>(state.iterations()) * 4 * kMessagesPerRound * kMessageSize;
  state.counters["spinning_MiB_per_s"] = bytes / spinning / 1048576;
  state.counters["waiting_MiB_per_s"] = bytes / waiting / 1048576;
  state.counters["wake_writes_per_message"] =
      static_cast<double>(wakeWrites) / (static_cast<double>(state.iterations()) * 4 * kMessagesPerRound);
}

// Placement-to-arrival times of n small messages on an idle link.
void measureLatencies(Kind kind, int n, std::vector<double>& out) {
  OpenLink link(kind);
  std::uint64_t expected = link.peer().bytes();
  const unsigned char small[16] = {1};
  for (int i = 0; i < n; ++i) {
    // Long enough for a waiting worker to be asleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    expected += sizeof small;
    const auto t0 = Clock::now();
    link.user().waiting.place(small, sizeof small);
    link.peer().waitForBytes(expected);
    out.push_back(std::chrono::duration<double>(link.peer().lastArrival() - t0).count());
  }
}

// ---- receiving a stream -----------------------------------------------------

constexpr std::size_t kStreamBytes = 16 << 20;

// A server that, for each connection, writes kStreamBytes as fast as the
// socket takes them, then closes.
class StreamSource {
 public:
  StreamSource() {
    listenFd_ = listenOnLoopback(4, port_);
    thread_ = std::thread([this] { run(); });
  }
  ~StreamSource() {
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }
  int port() const { return port_; }

 private:
  void run() {
    std::vector<char> chunk(1 << 16, 0x33);
    for (;;) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::size_t left = kStreamBytes;
      while (left > 0) {
        const ssize_t n = ::send(fd, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
        if (n <= 0) break;
        left -= static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      char sink[256];
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      ::close(fd);
    }
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The host's receive callback: counts the bytes and the calls.
struct Receiver {
  std::mutex mutex;
  std::condition_variable done;
  std::uint64_t bytes = 0;
  std::uint64_t calls = 0;
  std::uint64_t largest = 0;
  bool connected = false;
} receiver;

void onReceived(int state, unsigned char* data, unsigned long* length) {
  if (static_cast<ThreadState>(state) == ThreadState::Connected) {
    std::lock_guard lock(receiver.mutex);
    receiver.connected = true;
    receiver.done.notify_all();
    return;
  }
  if (static_cast<ThreadState>(state) != ThreadState::Received) return;
  benchmark::DoNotOptimize(data);
  std::lock_guard lock(receiver.mutex);
  receiver.bytes += *length;
  ++receiver.calls;
  receiver.largest = std::max<std::uint64_t>(receiver.largest, *length);
  if (receiver.bytes >= kStreamBytes) receiver.done.notify_all();
}

void resetReceiver() {
  std::lock_guard lock(receiver.mutex);
  receiver.bytes = receiver.calls = receiver.largest = 0;
  receiver.connected = false;
}

// Seconds from connected to the stream's last byte in the callback.
double receiveSeconds(Kind kind, const StreamSource& source) {
  resetReceiver();
  if (kind == Kind::Waiting) {
    const WiFiLinkId link = WiFiLink::shared().startThreadWithIPAddress(
        "127.0.0.1", source.port(), kBufferSize, WiFiLinkOwner::FileSender, &onReceived);
    Clock::time_point t0;
    {
      std::unique_lock lock(receiver.mutex);
      receiver.done.wait(lock, [] { return receiver.connected; });
      t0 = Clock::now();
      receiver.done.wait(lock, [] { return receiver.bytes >= kStreamBytes; });
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    WiFiLink::shared().forceStopThread(link);
    return seconds;
  }
  // The plain loop: one blocking read of at most 1024 bytes, one callback.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(source.port()));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return 0;
  }
  const auto t0 = Clock::now();
  unsigned char buffer[1024];
  std::uint64_t total = 0;
  while (total < kStreamBytes) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    unsigned long count = static_cast<unsigned long>(n);
    onReceived(static_cast<int>(ThreadState::Received), buffer, &count);
    total += count;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  return seconds;
}

void Receive(benchmark::State& state) {
  StreamSource source;
  double plain = 0;
  double ours = 0;
  std::uint64_t largest = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    plain += receiveSeconds(Kind::Spinning, source);
    ours += receiveSeconds(Kind::Waiting, source);
    {
      std::lock_guard lock(receiver.mutex);
      largest = std::max(largest, receiver.largest);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const double bytes = static_cast<double>(state.iterations()) * kStreamBytes;
  state.counters["plain_loop_MiB_per_s"] = bytes / plain / 1048576;
  state.counters["link_MiB_per_s"] = bytes / ours / 1048576;
  state.counters["largest_callback"] = static_cast<double>(largest);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Both kinds in alternating rounds, so that a change in the machine's load
// falls on both alike.
void Latency(benchmark::State& state) {
  std::vector<double> spinning;
  std::vector<double> waiting;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    measureLatencies(Kind::Spinning, 50, spinning);
    measureLatencies(Kind::Waiting, 50, waiting);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["spinning_median_us"] = median(spinning) * 1e6;
  state.counters["waiting_median_us"] = median(waiting) * 1e6;
}

BENCHMARK_CAPTURE(IdleCpu, spinning, Kind::Spinning)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(IdleCpu, waiting, Kind::Waiting)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Stream)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(Latency)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(Receive)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

// The ratios of the goals, waiting worker against spinning worker.
void printRatios(const benchsupport::RatioReporter& reporter) {
  using benchsupport::Goal;
  using benchsupport::printRatio;
  std::printf("\nlink, waiting worker / spinning worker:\n");
  const std::optional<double> idleOurs = reporter.counter("IdleCpu/waiting", "core_share");
  if (idleOurs) std::printf("  idle CPU, waiting worker: %.4f of a core (goal: at most 0.01)\n", *idleOurs);
  printRatio("  idle CPU", idleOurs, reporter.counter("IdleCpu/spinning", "core_share"));
  printRatio("  throughput", reporter.counter("Stream", "waiting_MiB_per_s"),
             reporter.counter("Stream", "spinning_MiB_per_s"), Goal::AtLeast, 0.8);
  printRatio("  latency median", reporter.counter("Latency", "waiting_median_us"),
             reporter.counter("Latency", "spinning_median_us"), Goal::AtMost, 2.0);
  std::printf("link receiving a stream, waiting worker / plain TCP read loop (1024-byte callbacks):\n");
  printRatio("  throughput", reporter.counter("Receive", "link_MiB_per_s"),
             reporter.counter("Receive", "plain_loop_MiB_per_s"), Goal::AtLeast, 0.95);
  const std::optional<double> wakeWrites = reporter.counter("Stream", "wake_writes_per_message");
  if (wakeWrites) std::printf("  wake-up descriptor writes per streamed message: %.4f\n", *wakeWrites);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter);
  benchsupport::printPlacement();
  benchmark::Shutdown();
  return 0;
}
