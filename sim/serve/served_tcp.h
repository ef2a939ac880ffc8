// The instrument's roles behind one TCP server, as the instrument serves
// them on its one port: each connection is the content transfer, the
// firmware update or the audio stream, and which one it is shows in its
// first bytes (a System Exclusive message of the content protocol, one of
// the update's, or an audio command such as "STTR"). Until they have come,
// no role is told of the connection; then the chosen role sees it open,
// the bytes so far, and everything after.
//
// While the firmware side is away (a reboot), a new connection goes to the
// firmware role at once, which closes it: the instrument takes no
// connection while it reboots.
//
// On the server's thread, as every role.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/tcp/tcp_server.h"

namespace sim::serve {

class ServedTcpRoles final : public sim::Role {
 public:
  enum class Kind { Unknown, Content, Firmware, Audio };

  // Any role may be null: its connections are closed.
  ServedTcpRoles(std::shared_ptr<sim::Role> content, std::shared_ptr<sim::Role> firmware,
                 std::shared_ptr<sim::Role> audio, std::function<bool()> firmwareAway);

  // The kind the first bytes of a connection show, or Unknown while they
  // may still be either.
  static Kind classify(const std::vector<std::uint8_t>& first);

  void connected(Connection& connection) override;
  void received(Connection& connection, const std::uint8_t* data, std::size_t size) override;
  void disconnected(Connection& connection) override;

 private:
  struct Entry {
    Kind kind = Kind::Unknown;
    std::vector<std::uint8_t> first;
  };
  sim::Role* roleOf(Kind kind) const;

  std::shared_ptr<sim::Role> content_, firmware_, audio_;
  std::function<bool()> firmwareAway_;
  std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
};

}  // namespace sim::serve
