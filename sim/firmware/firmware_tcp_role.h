// Puts a FirmwareSimulator (built for TCP) behind the simulator's TCP
// server: the host's bytes go to the simulator as they came, its messages
// go to the connection opened last. A reboot closes that connection; until
// the instrument is back, a connection that still reaches the role is
// closed at once. FirmwareTcpServer goes further, as the instrument does:
// while the instrument is away it does not listen at all, so a connect is
// refused (ECONNREFUSED), and it listens on the same port again when the
// instrument is back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sim/firmware/firmware_simulator.h"
#include "sim/tcp/tcp_server.h"

namespace sim::firmware {

class FirmwareTcpRole final : public sim::Role {
 public:
  explicit FirmwareTcpRole(FirmwareSimulator& simulator);
  ~FirmwareTcpRole() override;
  FirmwareTcpRole(const FirmwareTcpRole&) = delete;
  FirmwareTcpRole& operator=(const FirmwareTcpRole&) = delete;

  // Connections accepted and refused (while away) so far.
  std::uint64_t accepted() const;
  std::uint64_t refused() const;

  // The instrument went away (closes the connection) and is back.
  void leave();
  void back();

  void connected(Connection& connection) override;
  void received(Connection& connection, const std::uint8_t* data, std::size_t size) override;
  void disconnected(Connection& connection) override;

 private:
  FirmwareSimulator& simulator_;
  mutable std::mutex mutex_;
  Connection* current_ = nullptr;  // valid while set: cleared when it ends
  bool away_ = false;
  std::uint64_t accepted_ = 0;
  std::uint64_t refused_ = 0;
};

// The firmware simulator on its own TCP server on loopback.
class FirmwareTcpServer {
 public:
  FirmwareTcpServer(FirmwareSimulator& simulator, std::uint16_t port = 0);
  ~FirmwareTcpServer();
  FirmwareTcpServer(const FirmwareTcpServer&) = delete;
  FirmwareTcpServer& operator=(const FirmwareTcpServer&) = delete;

  bool start(std::string* error = nullptr);
  void stop();
  std::uint16_t port() const { return port_; }
  static constexpr const char* address() { return "127.0.0.1"; }
  FirmwareTcpRole& role() { return *role_; }

 private:
  FirmwareSimulator& simulator_;
  std::shared_ptr<FirmwareTcpRole> role_;
  std::mutex mutex_;  // server_ and stopped_: the owner's thread and the simulator's queue
  std::unique_ptr<TcpServer> server_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
};

}  // namespace sim::firmware
