#include "sim/content_tcp/content_tcp_role.h"

#include <algorithm>
#include <cerrno>

namespace sim::content {

ContentTcpRole::ContentTcpRole(sim::MidiInstrument& simulator) : simulator_(simulator) {
  simulator_.setOutput([this](const Bytes& message) { write(message); });
}

ContentTcpRole::~ContentTcpRole() { simulator_.setOutput(nullptr); }

void ContentTcpRole::setWritePlan(WritePlan plan) {
  std::lock_guard lock(mutex_);
  plan_ = std::move(plan);
}

std::vector<ConnectionRecord> ContentTcpRole::connections() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void ContentTcpRole::clearRecords() {
  std::lock_guard lock(mutex_);
  std::vector<ConnectionRecord> open;
  for (const ConnectionRecord& r : records_)
    if (r.open) open.push_back(r);
  records_ = std::move(open);
}

bool ContentTcpRole::waitForEndedConnections(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(),
                                                  [](const ConnectionRecord& r) { return !r.open; })) >= n;
  });
}

ConnectionRecord* ContentTcpRole::recordOf(std::uint64_t id) {
  for (ConnectionRecord& r : records_)
    if (r.id == id) return &r;
  return nullptr;
}

bool ContentTcpRole::endCurrentConnection(bool reset) {
  std::lock_guard lock(mutex_);
  if (current_ == nullptr) return false;
  if (reset) {
    current_->reset();
  } else {
    current_->close();
  }
  return true;
}

void ContentTcpRole::acceptConnections(bool accept) {
  std::lock_guard lock(mutex_);
  accepting_ = accept;
  if (accept) return;
  current_ = nullptr;
  currentId_ = 0;
}

void ContentTcpRole::connected(Connection& connection) {
  {
    std::lock_guard lock(mutex_);
    if (accepting_) {
      current_ = &connection;
      currentId_ = connection.id();
    }
    assemblers_[connection.id()] = SysExAssembler();
    records_.push_back({connection.id()});
    previous_.reset();
  }
  changed_.notify_all();
  errno = 0;  // see disconnected
}

void ContentTcpRole::received(Connection& connection, const std::uint8_t* data, std::size_t size) {
  std::vector<Bytes> messages;
  {
    std::lock_guard lock(mutex_);
    if (ConnectionRecord* r = recordOf(connection.id())) r->bytesReceived += size;
    assemblers_[connection.id()].feed(ByteView(data, size), [&](Bytes m) { messages.push_back(std::move(m)); });
    if (ConnectionRecord* r = recordOf(connection.id())) r->messagesReceived += messages.size();
  }
  for (Bytes& m : messages) simulator_.deliver(std::move(m));
  errno = 0;
}

void ContentTcpRole::disconnected(Connection& connection) {
  // The server calls this right after the read that failed (a reset) or
  // read nothing (an orderly close); errno still holds that read's error.
  // Every callback of this role clears errno as it returns, so an old error
  // cannot pass for a reset here. (A reset a write met first is recorded
  // by the write.)
  const bool reset = errno == ECONNRESET;
  {
    std::lock_guard lock(mutex_);
    if (ConnectionRecord* r = recordOf(connection.id())) {
      r->open = false;
      r->reset = r->reset || reset;
    }
    assemblers_.erase(connection.id());
    if (current_ == &connection) {
      current_ = nullptr;
      currentId_ = 0;
    }
  }
  changed_.notify_all();
  errno = 0;
}

void ContentTcpRole::write(const Bytes& message) {
  WritePlan plan;
  std::uint64_t id = 0;
  Bytes out;
  {
    std::lock_guard lock(mutex_);
    if (!current_) return;  // no host: the message is lost, as on a real network
    plan = plan_;
    id = currentId_;
    out = plan.before;
    if (plan.withPrevious && previous_) out.insert(out.end(), previous_->begin(), previous_->end());
    out.insert(out.end(), message.begin(), message.end());
    previous_ = message;
    if (ConnectionRecord* r = recordOf(id)) ++r->messagesSent;
  }
  std::vector<ByteView> pieces;
  std::size_t at = 0;
  for (std::size_t cut : plan.cuts) {
    if (at >= out.size()) break;
    const std::size_t n = std::min(cut, out.size() - at);
    if (n == 0) continue;
    pieces.emplace_back(out.data() + at, n);
    at += n;
  }
  if (at < out.size()) pieces.emplace_back(out.data() + at, out.size() - at);

  for (ByteView piece : pieces) {
    bool sent = false;
    auto writePiece = [&] {
      std::lock_guard lock(mutex_);
      if (!current_ || currentId_ != id) return;
      sent = current_->send(piece.data(), piece.size());
      // A reset that arrives while the instrument writes is seen by the
      // write, and the server's next read then finds only the end.
      if (!sent && errno == ECONNRESET) {
        if (ConnectionRecord* r = recordOf(id)) r->reset = true;
      }
    };
    if (plan.pace) {
      plan.pace(writePiece);
    } else {
      writePiece();
    }
    if (!sent) return;
  }
}

ContentTcpServer::ContentTcpServer(ContentSimulator& simulator, std::uint16_t port)
    : role_(std::make_shared<ContentTcpRole>(simulator)), server_(std::make_unique<TcpServer>(role_, port)) {}

ContentTcpServer::~ContentTcpServer() { stop(); }

bool ContentTcpServer::start(std::string* error) {
  role_->acceptConnections(true);
  return server_->start(error);
}

void ContentTcpServer::stop() {
  // The server releases its connections without telling the role.
  role_->acceptConnections(false);
  server_->stop();
}

}  // namespace sim::content
