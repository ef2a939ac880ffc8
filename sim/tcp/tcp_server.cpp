/*
 * One thread polls the listening socket, the open connections and an eventfd, and turns what it
 * finds into calls on the role. The connection map is shared with callers under mutex_, which is
 * released before the role is called. Each round works on its own shared pointers, so a connection
 * outlives its removal from the map until the round is done. stop() wakes the thread, joins it and
 * then closes what is left.
 */
#include "sim/tcp/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace sim {

Connection::Connection(int fd, std::uint64_t id) : fd_(fd), id_(id) {}

Connection::~Connection() { release(); }

int Connection::descriptor() const {
  std::lock_guard lock(mutex_);
  return fd_;
}

bool Connection::isOpen() const { return descriptor() >= 0; }

bool Connection::send(const void* data, std::size_t size) {
  // Sends may block; close and reset do not wait for them (they unblock
  // them), only release does, so the number is never reused under a send.
  std::lock_guard sending(sendMutex_);
  const int fd = descriptor();
  if (fd < 0) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t written = 0;
  while (written < size) {
    // MSG_NOSIGNAL turns a vanished peer into an error return, where SIGPIPE would by default end
    // the process. The kernel may take only part: if 4000 of 10000 bytes go, the next pass sends
    // the remaining 6000.
    const ssize_t n = ::send(fd, bytes + written, size - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

void Connection::close() {
  std::lock_guard lock(mutex_);
  // Ends only the sending side. The descriptor stays open and is still read, so serve() releases
  // it once the peer closes too.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Connection::reset() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  linger option{};
  option.l_onoff = 1;
  option.l_linger = 0;
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  // Reset at once without giving the number away; the server closes it.
  // A plain system call: the server thread may be reading the same socket,
  // which the kernel orders and ThreadSanitizer would report.
  sockaddr unspecified{};
  // On Linux, connecting a TCP socket to AF_UNSPEC dissolves its connection but leaves the
  // descriptor valid.
  unspecified.sa_family = AF_UNSPEC;
  ::syscall(SYS_connect, fd_, &unspecified, sizeof unspecified);
}

void Connection::release() {
  // The same lock order as in send(), sendMutex_ before mutex_; the reverse could deadlock the
  // two.
  std::lock_guard sending(sendMutex_);
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  // With -1 stored, later sends return false and a second release, such as the destructor's, does
  // nothing.
  fd_ = -1;
}

TcpServer::TcpServer(std::shared_ptr<Role> role, std::uint16_t port) : role_(std::move(role)), port_(port) {}

TcpServer::~TcpServer() { stop(); }

bool TcpServer::start(std::string* error) {
  auto fail = [&](const char* what) {
    // The message is built first, because the close calls below may change errno.
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
    return false;
  };
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return fail("socket");
  const int yes = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(address_);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) return fail("bind");
  if (::listen(listenFd_, 8) < 0) return fail("listen");
  socklen_t length = sizeof address;
  // With port 0 this is how the chosen port becomes known; port_ keeps it, so a later start()
  // binds the same one.
  if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) < 0) return fail("getsockname");
  port_ = ntohs(address.sin_port);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) return fail("eventfd");
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void TcpServer::wake() {
  // The eventfd stays readable until it is read, so a wake that comes before poll() is not lost.
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void TcpServer::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  // After the join no role call is running or can follow, so the connections below end without
  // disconnected(). A role must not call stop() itself: the thread would be joining itself.
  thread_.join();
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& [id, connection] : connections) {
    connection->close();  // unblocks a send that waits for the peer
    connection->release();
  }
  ::close(listenFd_);
  ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

std::size_t TcpServer::openConnections() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

void TcpServer::acceptOne() {
  const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    // Ids count up from 1 and are not reused as descriptors are, so a role can key its own data by
    // them.
    connection = std::make_shared<Connection>(fd, ++lastId_);
    connections_[connection->id()] = connection;
  }
  role_->connected(*connection);
}

void TcpServer::serve(const std::shared_ptr<Connection>& connection) {
  std::uint8_t buffer[4096];
  const int fd = connection->descriptor();
  // MSG_DONTWAIT keeps a false readiness report from blocking the thread for every connection. One
  // call takes at most 4096 bytes, so 10000 bytes reach the role in three or more chunks.
  const ssize_t n = fd < 0 ? 0 : ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n > 0) {
    role_->received(*connection, buffer, static_cast<std::size_t>(n));
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  // Closed or failed: the connection ends here.
  {
    std::lock_guard lock(mutex_);
    connections_.erase(connection->id());
  }
  // Told before the release, while the descriptor is still held.
  role_->disconnected(*connection);
  connection->release();
}

void TcpServer::run() {
  for (;;) {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (auto& [id, connection] : connections_) open.push_back(connection);
    }
    std::vector<pollfd> fds;
    // The wake and listening descriptors take slots 0 and 1, so open[i] belongs to fds[i + 2].
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (auto& connection : open) fds.push_back({connection->descriptor(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) {
      std::uint64_t count;
      // Reading resets the counter; otherwise each later poll() would return at once.
      [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
    // A connection accepted here is not in this round's list; its bytes wait for the next poll().
    if (fds[1].revents & POLLIN) acceptOne();
    for (std::size_t i = 0; i < open.size(); ++i) {
      // Hang-ups and errors are reported without being asked for; they go to serve() as well,
      // where recv() shows the end.
      if (fds[i + 2].revents) serve(open[i]);
    }
  }
}

}  // namespace sim
