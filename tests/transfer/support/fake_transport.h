// A link for the transfer shells: records what is sent and hands messages
// to the transfer as a link's delivery thread would. An optional responder
// runs inside send, as an instrument that answers at once.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "transfer/engine/transport.h"

namespace transfertest {

class FakeTransport : public carrow::Transport {
 public:
  using Bytes = std::vector<uint8_t>;
  using Responder = std::function<void(const Bytes& sent, FakeTransport& link)>;

  bool isConnected() override { return true; }
  bool startReceiving(MessageHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    ++starts_;
    return true;
  }
  void stopReceiving(bool) override {
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
  }
  bool send(const uint8_t* bytes, size_t size) override {
    Bytes message(bytes, bytes + size);
    Responder responder;
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(message);
      responder = responder_;
    }
    if (responder) responder(message, *this);
    return true;
  }

  // Delivers one message from the instrument (any thread).
  void deliver(const Bytes& message) {
    std::lock_guard lock(mutex_);
    if (handler_) handler_(message.data(), message.size());
  }
  void setResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  std::vector<Bytes> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool receiving() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(handler_);
  }

 private:
  mutable std::mutex mutex_;
  MessageHandler handler_;
  Responder responder_;
  std::vector<Bytes> sent_;
  int starts_ = 0;
};

}  // namespace transfertest
