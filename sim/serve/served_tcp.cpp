/*
 * Routes each connection of one server to one of three roles by what it sends first. received()
 * gathers bytes in the connection's entry until classify() names a kind, then hands them over in
 * one piece; later chunks pass straight through. The kind stays fixed until disconnected() erases
 * the entry. The mutex covers only the entries and is let go before a role is called.
 */
#include "sim/serve/served_tcp.h"

#include "sim/serve/instrument_junction.h"

namespace sim::serve {

namespace {
// The longest look needed: a bulk message's address comes at byte 8.
constexpr std::size_t kLook = 9;
}  // namespace

ServedTcpRoles::ServedTcpRoles(std::shared_ptr<sim::Role> content, std::shared_ptr<sim::Role> firmware,
                               std::shared_ptr<sim::Role> audio, std::function<bool()> firmwareAway)
    : content_(std::move(content)),
      firmware_(std::move(firmware)),
      audio_(std::move(audio)),
      firmwareAway_(std::move(firmwareAway)) {}

ServedTcpRoles::Kind ServedTcpRoles::classify(const std::vector<std::uint8_t>& first) {
  if (first.empty()) return Kind::Unknown;
  // Anything that does not start a System Exclusive message is audio, so one byte is enough: 'S'
  // of "STTR" decides it.
  if (first[0] != 0xF0) return Kind::Audio;
  bool ended = false;
  for (std::uint8_t b : first) ended = ended || b == 0xF7;
  if (first.size() >= 2 && first[1] == 0x7E) return Kind::Firmware;
  // F0 7E is settled at two bytes. Other messages wait for nine bytes or for their F7: a complete
  // four-byte message is judged at once, an unfinished eight-byte one is not.
  if (first.size() < kLook && !ended) return Kind::Unknown;
  return MidiRoles::isFirmwareMessage(first) ? Kind::Firmware : Kind::Content;
}

sim::Role* ServedTcpRoles::roleOf(Kind kind) const {
  switch (kind) {
    case Kind::Content: return content_.get();
    case Kind::Firmware: return firmware_.get();
    case Kind::Audio: return audio_.get();
    case Kind::Unknown: break;
  }
  return nullptr;
}

void ServedTcpRoles::connected(Connection& connection) {
  const bool away = firmware_ && firmwareAway_ && firmwareAway_();
  {
    std::lock_guard lock(mutex_);
    entries_[connection.id()].kind = away ? Kind::Firmware : Kind::Unknown;
  }
  if (away) firmware_->connected(connection);
}

void ServedTcpRoles::received(Connection& connection, const std::uint8_t* data, std::size_t size) {
  Kind kind = Kind::Unknown;
  std::vector<std::uint8_t> first;
  {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[connection.id()];
    if (entry.kind == Kind::Unknown) {
      entry.first.insert(entry.first.end(), data, data + size);
      entry.kind = classify(entry.first);
      if (entry.kind == Kind::Unknown) return;
      // The swap also leaves entry.first empty, which disconnected() takes as the sign that the
      // role has been told of the connection.
      first.swap(entry.first);
    }
    kind = entry.kind;
  }
  sim::Role* role = roleOf(kind);
  if (!role) {
    connection.close();
    return;
  }
  // Filled only on the call that settled the kind. It already ends with this chunk, so data must
  // not be passed on again.
  if (!first.empty()) {
    role->connected(connection);
    role->received(connection, first.data(), first.size());
    return;
  }
  role->received(connection, data, size);
}

void ServedTcpRoles::disconnected(Connection& connection) {
  Kind kind = Kind::Unknown;
  bool told = false;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(connection.id());
    if (it == entries_.end()) return;
    kind = it->second.kind;
    told = it->second.first.empty();
    entries_.erase(it);
  }
  sim::Role* role = roleOf(kind);
  if (role && told) role->disconnected(connection);
}

}  // namespace sim::serve
