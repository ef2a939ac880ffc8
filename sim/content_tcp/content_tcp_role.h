// Puts a ContentSimulator behind the simulator's TCP server, so that a host
// whose WiFi link connects to that server talks to the simulated instrument.
//
// The host's bytes arrive cut wherever TCP cut them; the role reassembles
// the System Exclusive messages with the simulator's own reader (one per
// connection) and hands them to the simulator. The instrument's messages go
// to the connection opened last. How they are written can be shaped for
// tests (WritePlan): cut into writes of chosen sizes, sent together with a
// copy of the message before them or with other bytes in front, and paced
// so that each write reaches the host as a read of its own.
//
// The role records every connection: how many bytes and messages came, and
// whether it ended with a reset or an orderly close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/content/simulator.h"
#include "sim/content/sysex_assembler.h"
#include "sim/tcp/tcp_server.h"

namespace sim::content {

struct WritePlan {
  // Each message (with what goes with it) is written in writes of these
  // sizes, in turn; what is left goes in one more write. Empty: one write.
  std::vector<std::size_t> cuts;
  // Each message goes together with a copy of the message sent before it,
  // placed first: two messages in one write.
  bool withPrevious = false;
  // Bytes written in front of each message, in the same write (another
  // kind of message, a stray fragment).
  Bytes before;
  // Runs each write: it calls write() and may wait around it, e.g. until
  // the host has taken the bytes, so that the next write cannot join them
  // in one read. Unset: writes follow each other at once.
  std::function<void(const std::function<void()>& write)> pace;
};

struct ConnectionRecord {
  std::uint64_t id = 0;
  bool open = true;
  // Ended by a reset rather than an orderly close (a reset the host made,
  // or one that answered a write after the host had closed).
  bool reset = false;
  std::size_t bytesReceived = 0;
  std::size_t messagesReceived = 0;
  std::size_t messagesSent = 0;
};

class ContentTcpRole final : public sim::Role {
 public:
  // Takes the simulator's output for as long as the role lives.
  explicit ContentTcpRole(sim::MidiInstrument& simulator);
  ~ContentTcpRole() override;
  ContentTcpRole(const ContentTcpRole&) = delete;
  ContentTcpRole& operator=(const ContentTcpRole&) = delete;

  // From the next message on (any thread).
  void setWritePlan(WritePlan plan);

  // Every connection so far, oldest first.
  std::vector<ConnectionRecord> connections() const;
  // Ends the connection in use now, in order (FIN) or with a reset (RST),
  // as an instrument that goes away mid-transfer (tests). False without one.
  bool endCurrentConnection(bool reset);
  void clearRecords();
  // Waits until at least n recorded connections have ended; the time limit
  // only stops a hang.
  bool waitForEndedConnections(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // With false, forgets the connection the instrument writes to and takes
  // no new one (before the server closes its connections); true again on a
  // new start.
  void acceptConnections(bool accept);

  // sim::Role, on the server's thread.
  void connected(Connection& connection) override;
  void received(Connection& connection, const std::uint8_t* data, std::size_t size) override;
  void disconnected(Connection& connection) override;

 private:
  void write(const Bytes& message);  // on the simulator's queue
  ConnectionRecord* recordOf(std::uint64_t id);

  sim::MidiInstrument& simulator_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Connection* current_ = nullptr;  // valid while set: cleared when it ends
  std::uint64_t currentId_ = 0;
  std::map<std::uint64_t, SysExAssembler> assemblers_;
  std::vector<ConnectionRecord> records_;
  WritePlan plan_;
  std::optional<Bytes> previous_;
  bool accepting_ = true;
};

// The simulator's content side on its own TCP server on loopback.
class ContentTcpServer {
 public:
  // port 0: the system chooses one.
  explicit ContentTcpServer(ContentSimulator& simulator, std::uint16_t port = 0);
  ~ContentTcpServer();  // stops the server before the role goes
  ContentTcpServer(const ContentTcpServer&) = delete;
  ContentTcpServer& operator=(const ContentTcpServer&) = delete;

  bool start(std::string* error = nullptr);
  void stop();
  std::uint16_t port() const { return server_->port(); }
  static constexpr const char* address() { return "127.0.0.1"; }

  ContentTcpRole& role() { return *role_; }

 private:
  std::shared_ptr<ContentTcpRole> role_;
  std::unique_ptr<TcpServer> server_;
};

}  // namespace sim::content
