/*
 * Ties a firmware simulator to TCP connections. Bytes of the current connection go to the
 * simulator, and its messages come back through the output callback, with mutex_ guarding the
 * connection pointer they share. The role by itself turns connections away during a reboot;
 * FirmwareTcpServer puts its own presence callbacks in place of the role's, to stop and remake the
 * listener as well.
 */
#include "sim/firmware/firmware_tcp_role.h"

namespace sim::firmware {

FirmwareTcpRole::FirmwareTcpRole(FirmwareSimulator& simulator) : simulator_(simulator) {
  simulator_.setOutput([this](const std::vector<std::uint8_t>& message) {
    std::lock_guard lock(mutex_);
    if (current_ != nullptr) current_->send(message.data(), message.size());
  });
  simulator_.setPresence([this] { leave(); }, [this] { back(); });
}

void FirmwareTcpRole::leave() {
  std::lock_guard lock(mutex_);
  away_ = true;
  if (current_ != nullptr) current_->close();
  current_ = nullptr;
}

void FirmwareTcpRole::back() {
  std::lock_guard lock(mutex_);
  away_ = false;
}

// Both calls wait for the simulator's queue, so no callback is still using the role afterwards.
// The simulator has to outlive the role, and this must not run on its queue.
FirmwareTcpRole::~FirmwareTcpRole() {
  simulator_.setOutput(nullptr);
  simulator_.setPresence(nullptr, nullptr);
}

std::uint64_t FirmwareTcpRole::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::uint64_t FirmwareTcpRole::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

void FirmwareTcpRole::connected(Connection& connection) {
  {
    std::lock_guard lock(mutex_);
    if (away_) {
      ++refused_;
      connection.close();
      return;
    }
    ++accepted_;
    // A newer connection takes over without closing the older one, whose bytes received then
    // ignores.
    current_ = &connection;
  }
  simulator_.connectionOpened();
}

void FirmwareTcpRole::received(Connection& connection, const std::uint8_t* data, std::size_t size) {
  {
    std::lock_guard lock(mutex_);
    if (&connection != current_) return;
  }
  simulator_.deliverStream(std::vector<std::uint8_t>(data, data + size));
}

void FirmwareTcpRole::disconnected(Connection& connection) {
  std::lock_guard lock(mutex_);
  if (current_ == &connection) current_ = nullptr;
}

FirmwareTcpServer::FirmwareTcpServer(FirmwareSimulator& simulator, std::uint16_t port)
    : simulator_(simulator),
      role_(std::make_shared<FirmwareTcpRole>(simulator)),
      server_(std::make_unique<TcpServer>(role_, port)),
      port_(port) {
  // Away: not listening at all; back: listening on the same port again.
  simulator_.setPresence(
      [this] {
        // The role is marked away first, so a connection that arrives before the listener has
        // stopped is closed and counted as refused.
        role_->leave();
        std::lock_guard lock(mutex_);
        if (server_) server_->stop();
      },
      [this] {
        {
          std::lock_guard lock(mutex_);
          // A reboot that ends after stop() must not open the port again.
          if (!stopped_) {
            server_ = std::make_unique<TcpServer>(role_, port_);
            std::string error;
            if (!server_->start(&error)) server_.reset();
          }
        }
        role_->back();
      });
}

FirmwareTcpServer::~FirmwareTcpServer() {
  // Waits for the queue, so no comeback is remaking the server while it is being stopped.
  simulator_.setPresence(nullptr, nullptr);
  stop();
}

bool FirmwareTcpServer::start(std::string* error) {
  std::lock_guard lock(mutex_);
  if (!server_ || !server_->start(error)) return false;
  // Kept for the comeback: when port 0 was asked for, the new server must use the number the first
  // one got.
  port_ = server_->port();
  return true;
}

void FirmwareTcpServer::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  if (server_) server_->stop();
}

}  // namespace sim::firmware
