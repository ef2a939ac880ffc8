#include "wifi/wifi_thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#include "wifi/link_write.h"
#include "wifi/wifi_log.h"

namespace {

constexpr std::size_t kReceiveBufferSize = 1024;
constexpr int kSendTimeoutSeconds = 30;
std::atomic<long long> sendTimeoutForTestingMs{0};
std::atomic<int> receiveFailureForTesting{0};
std::atomic<std::uint64_t> passesForTesting{0};
std::atomic<std::uint64_t> wakeWritesForTesting{0};
std::atomic<pid_t> workerThreadForTesting{0};
constexpr int kProbeSendTimeoutSeconds = 1;
constexpr int kCloseDelayMs = 50;
constexpr int kReconnectDelayMs = 100;
// Passes that move nothing before the worker waits. Right after activity
// the next message usually follows within microseconds; looking a few more
// times keeps a stream flowing without a wake-up per message.
constexpr int kIdlePassesBeforeWaiting = 64;

thread_local const WiFiThread* tlsWorkerOf = nullptr;

bool isErrorState(ThreadState state) {
  return state == ThreadState::SetupError || state == ThreadState::SendingError ||
         state == ThreadState::ReceivingError;
}

bool parseIPv4(const std::string& text, in_addr& out) { return inet_pton(AF_INET, text.c_str(), &out) == 1; }

// Short real-time pause of the socket handling (not protocol time).
void pauseMs(int milliseconds) { ::poll(nullptr, 0, milliseconds); }

}  // namespace

WiFiThread::WiFiThread() { wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

WiFiThread::~WiFiThread() {
  if (worker_) {
    WIFI_LOG("### WiFiThread destroyed with its worker still running; stopping it");
    stopThread();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void WiFiThread::setCallback(WiFiThreadCallback callback) { callback_.store(callback); }

bool WiFiThread::start(const char* ipAddress, int port, unsigned int bufferSize) {
  std::lock_guard lock(lock_);
  if (worker_) {
    WIFI_LOG("### WiFiThread start refused: a worker exists");
    return false;
  }
  if (bufferSize == 0) {
    WIFI_LOG("### WiFiThread start refused: a send buffer size of 0");
    return false;
  }
  ipAddress_ = ipAddress ? ipAddress : "";
  port_ = port;
  bufferSize_ = bufferSize;
  return startThread();
}

bool WiFiThread::startThread() {
  std::lock_guard lock(lock_);
  if (worker_) {
    WIFI_LOG("### WiFiThread startThread refused: a worker exists");
    return false;
  }
  if (wakeFd_ < 0) {
    WIFI_LOG("### WiFiThread cannot start: no wake-up descriptor");
    return false;
  }
  stopRequest_.store(false);
  forcedStop_.store(false);
  sleeping_.store(false);
  wakePending_.store(false);
  drainWakeups();
  try {
    worker_ = std::make_unique<std::thread>([this] { runningThread(); });
  } catch (const std::system_error& e) {
    WIFI_LOG("### WiFiThread cannot create its worker: %s", e.what());
    return false;
  }
  return true;
}

bool WiFiThread::stoppedFromCallback(const char* operation) const {
  // Checked before taking the lock: a stopping thread holds it while it
  // waits for the worker, so the worker must never wait for it.
  if (callbackThread_.load() == std::this_thread::get_id() || tlsWorkerOf == this) {
    WIFI_LOG("### %s refused: called from the link's own callback", operation);
    return true;
  }
  return false;
}

void WiFiThread::stopThread() {
  if (stoppedFromCallback("stopThread")) return;
  std::lock_guard lock(lock_);
  if (stopRequest_.load() || !worker_) return;
  stopRequest_.store(true);
  wakeAlways();
  worker_->join();
  worker_.reset();
}

void WiFiThread::forceStopThread() {
  if (stoppedFromCallback("forceStopThread")) return;
  std::lock_guard lock(lock_);
  if (stopRequest_.load() || !worker_) return;
  // Marked forced before the stop request, so a worker that sees the
  // request resets too instead of closing in order.
  forcedStop_.store(true);
  stopRequest_.store(true);
  resetConnectionForStop();
  wakeAlways();
  worker_->join();
  worker_.reset();
}

void WiFiThread::resetConnectionForStop() {
  std::lock_guard socketLock(socketMutex_);
  const int fd = socket_.load();
  if (fd < 0) return;
  // Linger with a time of 0: closing resets the connection instead of
  // draining it.
  linger option{};
  option.l_onoff = 1;
  option.l_linger = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option) < 0) {
    WIFI_LOG("### forceStopThread: cannot set SO_LINGER (%d): %s", errno, std::strerror(errno));
  }
  // Reset now, and wake a worker blocked in send or connect on it, without
  // closing: the descriptor number stays the worker's until it closes it.
  // (Connecting to AF_UNSPEC disconnects a TCP socket with a reset. It is
  // issued as a plain system call: ThreadSanitizer would take a connect()
  // beside the worker's send() on the same descriptor for a race, while the
  // kernel orders the two on the socket, and socketMutex_ keeps the number
  // from being closed and reused meanwhile.)
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::syscall(SYS_connect, fd, &unspecified, sizeof unspecified);
}

void WiFiThread::wake() {
  // The worker announces a wait by setting sleeping_ and then looks at
  // wakePending_; a waker sets wakePending_ and then looks at sleeping_.
  // Both sequentially consistent, so at least one of the two sees the
  // other's store: either the worker finds the wake pending and runs
  // another pass instead of waiting, or the waker finds it waiting and
  // writes the descriptor. A wake already pending is one the worker has
  // still to take, before it waits.
  if (!wakePending_.load()) wakePending_.store(true);
  if (sleeping_.load()) wakeAlways();
}

void WiFiThread::wakeAlways() {
  if (wakeFd_ < 0) return;
  const std::uint64_t one = 1;
  // A full counter already means "wake up".
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  ::wakeWritesForTesting.fetch_add(1, std::memory_order_relaxed);
}

void WiFiThread::drainWakeups() {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
}

void WiFiThread::setSendTimeoutForTesting(std::chrono::milliseconds timeout) {
  sendTimeoutForTestingMs.store(timeout.count());
}

void WiFiThread::failNextReceiveForTesting(int error) { receiveFailureForTesting.store(error); }

std::uint64_t WiFiThread::passesForTesting() { return ::passesForTesting.load(std::memory_order_relaxed); }

std::uint64_t WiFiThread::wakeWritesForTesting() { return ::wakeWritesForTesting.load(std::memory_order_relaxed); }

pid_t WiFiThread::workerThreadForTesting() { return ::workerThreadForTesting.load(); }

bool WiFiThread::isWorkerThread() { return tlsWorkerOf != nullptr; }

void WiFiThread::raiseError(ThreadState state, int error) {
  if (stopRequest_.load()) return;  // errors met after a stop are not reported
  errno = error;
  invokeCallback(state, nullptr, nullptr);
}

void WiFiThread::invokeCallback(ThreadState state, unsigned char* data, unsigned long* length) {
  const int error = errno;
  callbackThread_.store(std::this_thread::get_id());
  unsigned char errorByte = 0;
  unsigned long errorLength = 1;
  if (isErrorState(state)) {
    errorByte = static_cast<unsigned char>(error & 0xFF);
    data = &errorByte;
    length = &errorLength;
  }
  if (WiFiThreadCallback callback = callback_.load()) {
    try {
      callback(static_cast<int>(state), data, length);
    } catch (...) {
      WIFI_LOG("### the link callback threw; ignored");
    }
  }
  callbackThread_.store(std::thread::id());
}

bool WiFiThread::connectSocket() {
  in_addr address{};
  if (!parseIPv4(ipAddress_, address)) {
    raiseError(ThreadState::SetupError, EINVAL);
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    raiseError(ThreadState::SetupError, errno);
    return false;
  }
  {
    std::lock_guard socketLock(socketMutex_);
    if (stopRequest_.load()) {
      ::close(fd);
      return false;
    }
    socket_.store(fd);
  }
  // Writing to a connection whose peer has gone raises no SIGPIPE: every
  // send passes MSG_NOSIGNAL.
  timeval timeout{};
  timeout.tv_sec = kSendTimeoutSeconds;
  if (const long long testing = sendTimeoutForTestingMs.load(); testing > 0) {
    timeout.tv_sec = static_cast<time_t>(testing / 1000);
    timeout.tv_usec = static_cast<suseconds_t>(testing % 1000 * 1000);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) < 0) {
    raiseError(ThreadState::SetupError, errno);
    closeSocket();
    return false;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port_));  // only the low 16 bits
  peer.sin_addr = address;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) < 0) {
    raiseError(ThreadState::SetupError, errno);
    closeSocket();
    return false;
  }
  return true;
}

void WiFiThread::closeSocket() {
  std::lock_guard socketLock(socketMutex_);
  const int fd = socket_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void WiFiThread::abortSocket() {
  std::lock_guard socketLock(socketMutex_);
  const int fd = socket_.exchange(-1);
  if (fd < 0) return;
  linger option{};
  option.l_onoff = 1;
  option.l_linger = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  ::close(fd);
}

bool WiFiThread::sendMessage(const unsigned char* data, unsigned long length) {
  const int fd = socket_.load();
  return wifi::writeWholeMessage(
      data, length, [fd](const unsigned char* p, std::size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); },
      [this](std::size_t remaining) {
        unsigned long left = static_cast<unsigned long>(remaining);
        invokeCallback(ThreadState::Sent, nullptr, &left);
      });
}

bool WiFiThread::pauseUnlessStopped(int milliseconds) {
  if (stopRequest_.load()) return false;
  pollfd wakeup{wakeFd_, POLLIN, 0};
  ::poll(&wakeup, 1, milliseconds);
  return !stopRequest_.load();
}

bool WiFiThread::reconnect(const unsigned char* sendBuffer, unsigned long lastSentLength) {
  const int fd = socket_.load();
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    pauseMs(kCloseDelayMs);
  }
  closeSocket();
  if (!pauseUnlessStopped(kReconnectDelayMs)) return false;
  if (!connectSocket()) return false;
  if (!pauseUnlessStopped(kReconnectDelayMs)) return false;
  if (lastSentLength > 0 && !sendMessage(sendBuffer, lastSentLength)) {
    raiseError(ThreadState::SendingError, errno);
    return false;
  }
  return true;
}

void WiFiThread::waitForActivity(bool peerClosed) {
  sleeping_.store(true);
  if (wakePending_.exchange(false)) {
    // Woken since the last wait: that pass may have missed what the waker
    // placed, so run another one.
    sleeping_.store(false);
    return;
  }
  pollfd fds[2];
  fds[0] = {wakeFd_, POLLIN, 0};
  // Once a receive has answered 0 (the peer closed its side), every later
  // receive answers 0 too, and nothing the socket can still report changes
  // a pass: a reset that follows the close leaves its error pending, and
  // poll() would answer at once, again and again, until the next send picks
  // the error up. So then only a wake-up ends the wait.
  fds[1] = {peerClosed ? -1 : socket_.load(), POLLIN, 0};
  ::poll(fds, 2, -1);
  sleeping_.store(false);
  wakePending_.store(false);
  if (fds[0].revents & POLLIN) drainWakeups();
}

void WiFiThread::runningThread() {
  tlsWorkerOf = this;
  ::workerThreadForTesting.store(::gettid());
  if (!connectSocket()) {
    tlsWorkerOf = nullptr;
    return;  // SetupError has been raised; no Disconnected
  }
  invokeCallback(ThreadState::Connected, nullptr, nullptr);

  std::vector<unsigned char> sendBuffer(bufferSize_);
  unsigned char receiveBuffer[kReceiveBufferSize];
  // The last message sent completely starts at the buffer's start.
  unsigned long lastSentLength = 0;
  bool peerClosed = false;
  int idlePasses = 0;

  while (!stopRequest_.load()) {
    ::passesForTesting.fetch_add(1, std::memory_order_relaxed);
    bool moved = false;

    unsigned long length = 0;
    invokeCallback(ThreadState::ReadyToSend, sendBuffer.data(), &length);
    if (length > bufferSize_) {
      WIFI_LOG("### the link callback reported %lu bytes for a %u-byte buffer; sending %u", length, bufferSize_,
               bufferSize_);
      length = bufferSize_;
    }
    if (length > 0) {
      if (!sendMessage(sendBuffer.data(), length)) {
        raiseError(ThreadState::SendingError, errno);
        break;
      }
      lastSentLength = length;
      moved = true;
    }

    ssize_t received = -1;
    if (receiveFailureForTesting.load(std::memory_order_relaxed) != 0) {
      errno = receiveFailureForTesting.exchange(0);
    } else {
      received = ::recv(socket_.load(), receiveBuffer, sizeof receiveBuffer, MSG_DONTWAIT);
    }
    if (received > 0) {
      unsigned long count = static_cast<unsigned long>(received);
      invokeCallback(ThreadState::Received, receiveBuffer, &count);
      moved = true;
    } else if (received == 0) {
      // An orderly close by the peer is not an event; the loop goes on
      // until a send or receive fails or a stop is requested.
      peerClosed = true;
    } else if (errno == ECONNRESET) {
      if (!reconnect(sendBuffer.data(), lastSentLength)) break;
      peerClosed = false;
      moved = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      raiseError(ThreadState::ReceivingError, errno);
      break;
    }

    if (stopRequest_.load()) break;
    if (moved) {
      idlePasses = 0;
    } else if (++idlePasses >= kIdlePassesBeforeWaiting) {
      waitForActivity(peerClosed);
      idlePasses = 0;
    }
  }

  if (forcedStop_.load()) {
    abortSocket();
  } else {
    const int fd = socket_.load();
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      pauseMs(kCloseDelayMs);
    }
    closeSocket();
  }
  invokeCallback(ThreadState::Disconnected, nullptr, nullptr);
  tlsWorkerOf = nullptr;
}

bool WiFiThread::dummyStart(const char* ipAddress, int port) {
  const std::string address = ipAddress ? ipAddress : "";
  {
    // The running worker keeps reading its own address and port.
    std::lock_guard lock(lock_);
    if (!worker_) {
      ipAddress_ = address;
      port_ = port;
    }
  }
  return dummyConnectSocket(address, port);
}

bool WiFiThread::dummyConnectSocket(const std::string& ipAddress, int port) {
  in_addr address{};
  if (!parseIPv4(ipAddress, address)) return false;
  // A descriptor of its own: the worker's socket is never touched.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval timeout{};
  timeout.tv_sec = kProbeSendTimeoutSeconds;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) < 0) {
    ::close(fd);
    return false;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  peer.sin_addr = address;
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
  if (connected) {
    ::shutdown(fd, SHUT_RDWR);
    pauseMs(kCloseDelayMs);
  }
  ::close(fd);
  return connected;
}
