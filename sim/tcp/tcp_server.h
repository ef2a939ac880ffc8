// The simulated instrument's TCP server, on the loopback interface unless
// told another address.
//
// It accepts connections on 127.0.0.1 (or the address set) and hands each one to a role: the
// part of the simulator that speaks a protocol (content transfer, firmware
// update, audio stream). A role sees every connection open, every chunk of
// bytes as it arrives, and every close; it answers through the connection.
// Everything a role is told runs on the server's own thread, one event at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

class Connection {
 public:
  Connection(int fd, std::uint64_t id);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::uint64_t id() const { return id_; }

  // Writes all bytes (blocking); false when the connection has failed or
  // been closed. Any thread.
  bool send(const void* data, std::size_t size);
  // Orderly close (FIN). Any thread.
  void close();
  // Abortive close: the peer sees a reset. Any thread.
  void reset();

  bool isOpen() const;

 private:
  friend class TcpServer;
  int descriptor() const;
  // Closes the descriptor; the server calls it once the peer is gone.
  void release();

  std::mutex sendMutex_;
  mutable std::mutex mutex_;
  int fd_;
  std::uint64_t id_;
};

class Role {
 public:
  virtual ~Role() = default;
  virtual void connected(Connection&) {}
  virtual void received(Connection&, const std::uint8_t* data, std::size_t size) = 0;
  virtual void disconnected(Connection&) {}
};

class TcpServer {
 public:
  // port 0: the system chooses one (see port()).
  explicit TcpServer(std::shared_ptr<Role> role, std::uint16_t port = 0);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // The IPv4 address to listen on, in host byte order (default 127.0.0.1;
  // 0 for every interface). Before start().
  void setAddress(std::uint32_t address) { address_ = address; }

  // Binds, listens and starts the server thread. False (with error set) when
  // the port cannot be bound.
  bool start(std::string* error = nullptr);
  // Closes every connection and the listening socket and joins the thread.
  void stop();

  std::uint16_t port() const { return port_; }

  // Connections accepted so far that are still open.
  std::size_t openConnections() const;

 private:
  void run();
  void acceptOne();
  void serve(const std::shared_ptr<Connection>& connection);
  void wake();

  std::shared_ptr<Role> role_;
  std::uint16_t port_;
  std::uint32_t address_ = 0x7F000001;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  bool stopping_ = false;  // written before wake(), read by the server thread after poll
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  std::uint64_t lastId_ = 0;
};

}  // namespace sim
