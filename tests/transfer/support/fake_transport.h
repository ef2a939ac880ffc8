// A link for the transfer shells: records what is sent and hands messages
// to the transfer as a link's delivery thread would. An optional responder
// runs inside send, as an instrument that answers at once. It lets the
// transfer answer on the delivering thread when told to
// (setAnswersOnDeliveringThread), and records the thread of every send.
#pragma once

#include <functional>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "transfer/engine/transport.h"

namespace transfertest {

class FakeTransport : public carrow::Transport {
 public:
  using Bytes = std::vector<uint8_t>;
  using Responder = std::function<void(const Bytes& sent, FakeTransport& link)>;

  bool isConnected() override { return true; }
  bool answersOnDeliveringThread() override { return here_; }
  void setAnswersOnDeliveringThread(bool here) { here_ = here; }
  bool startReceiving(MessageHandler handler) override {
    std::lock_guard delivery(deliveryMutex_);
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    ++starts_;
    return true;
  }
  // Waits for a delivery on another thread, as a link must.
  void stopReceiving(bool) override {
    std::lock_guard delivery(deliveryMutex_);
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
  }
  bool send(const uint8_t* bytes, size_t size) override {
    Bytes message(bytes, bytes + size);
    Responder responder;
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(message);
      senders_.push_back(std::this_thread::get_id());
      responder = responder_;
    }
    if (responder) responder(message, *this);
    return true;
  }

  // Delivers one message from the instrument (any thread; also from a
  // responder, inside a send made by a delivery).
  void deliver(const Bytes& message) {
    std::lock_guard delivery(deliveryMutex_);
    MessageHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) handler(message.data(), message.size());
  }
  void setResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  std::vector<Bytes> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::thread::id> senders() const {
    std::lock_guard lock(mutex_);
    return senders_;
  }
  bool receiving() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(handler_);
  }

 private:
  mutable std::mutex mutex_;
  // One delivery at a time; taken again by a delivery from inside one.
  std::recursive_mutex deliveryMutex_;
  MessageHandler handler_;
  Responder responder_;
  std::vector<Bytes> sent_;
  std::vector<std::thread::id> senders_;
  int starts_ = 0;
  std::atomic<bool> here_{false};
};

}  // namespace transfertest
