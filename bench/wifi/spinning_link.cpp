/*
 * Runs one TCP connection on a worker thread and tells its owner what happens through a single
 * callback. A failed connection arrives there as SetupError, not in the return value of start().
 * stop() raises an atomic flag that the loop reads once per pass and then joins, so no callback
 * runs after it returns.
 */
#include "bench/wifi/spinning_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

bool SpinningLink::start(const std::string& ipAddress, int port, unsigned bufferSize, WiFiThreadCallback callback) {
  callback_ = callback;
  stop_ = false;
  worker_ = std::thread([=, this] { run(ipAddress, port, bufferSize); });
  return true;
}

void SpinningLink::stop() {
  if (!worker_.joinable()) return;
  stop_ = true;
  worker_.join();
}

void SpinningLink::run(std::string ipAddress, int port, unsigned bufferSize) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ipAddress.c_str(), &peer.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0) {
    ::close(fd);
    callback_(static_cast<int>(ThreadState::SetupError), nullptr, nullptr);
    return;
  }
  callback_(static_cast<int>(ThreadState::Connected), nullptr, nullptr);
  std::vector<unsigned char> sendBuffer(bufferSize);
  unsigned char receiveBuffer[1024];
  while (!stop_) {
    // Stays zero when the callback leaves it alone, and the write loop is then skipped.
    unsigned long length = 0;
    callback_(static_cast<int>(ThreadState::ReadyToSend), sendBuffer.data(), &length);
    std::size_t written = 0;
    while (written < length) {
      // One call may take only part: 1000 bytes accepted as 600 and 400 give two Sent events.
      // MSG_NOSIGNAL makes a broken connection an error return, not a SIGPIPE.
      const ssize_t n = ::send(fd, sendBuffer.data() + written, length - written, MSG_NOSIGNAL);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
      callback_(static_cast<int>(ThreadState::Sent), nullptr, nullptr);
    }
    const ssize_t n = ::recv(fd, receiveBuffer, sizeof receiveBuffer, MSG_DONTWAIT);
    if (n > 0) {
      unsigned long count = static_cast<unsigned long>(n);
      callback_(static_cast<int>(ThreadState::Received), receiveBuffer, &count);
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  callback_(static_cast<int>(ThreadState::Disconnected), nullptr, nullptr);
}
