// What a link callback saw, for tests. The link's callback is a plain C
// function pointer, so the probe is reached through one global.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wifi/wifi_link.h"

namespace wifitest {

// Records what a link's worker reports, so that a test's thread can check it or wait for it.
// Events enter through one static function, which finds the current probe by an atomic pointer,
// runs the handler set for ReadyToSend or Sent, and stores a copy under the mutex; ReadyToSend is
// only counted. The wait methods sleep on the condition variable that every stored event signals.
// The link must have stopped before its probe is destroyed, because a callback keeps using the
// pointer it loaded.
struct LinkEvent {
  ThreadState state;
  std::vector<unsigned char> data;  // Received bytes, or the error byte
  std::thread::id thread;
  std::optional<unsigned long> remaining;  // Sent: the message's bytes still to be written
};

class LinkProbe {
 public:
  using ReadyToSend = std::function<void(unsigned char* data, unsigned long* length)>;

  LinkProbe() { current().store(this); }
  // Clears the global only while it still points here: if probe B was made after probe A,
  // destroying A leaves B registered.
  ~LinkProbe() {
    LinkProbe* self = this;
    current().compare_exchange_strong(self, nullptr);
  }

  // The callback to hand to the link.
  static WiFiThreadCallback callback() { return &LinkProbe::onEvent; }

  void setReadyToSend(ReadyToSend handler) {
    std::lock_guard lock(mutex_);
    readyToSend_ = std::move(handler);
  }
  // Runs on the worker for every Sent, before it is recorded.
  void setOnSent(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    onSent_ = std::move(handler);
  }

  // Events other than ReadyToSend, in order.
  std::vector<LinkEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<ThreadState> states() const {
    std::lock_guard lock(mutex_);
    std::vector<ThreadState> out;
    for (const auto& e : events_) out.push_back(e.state);
    return out;
  }
  std::size_t count(ThreadState state) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.state == state;
    return n;
  }
  std::size_t readyToSendCount() const {
    std::lock_guard lock(mutex_);
    return readyToSend_count_;
  }
  std::string received() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& e : events_) {
      if (e.state == ThreadState::Received) out.append(e.data.begin(), e.data.end());
    }
    return out;
  }

  // Wait (real time, bounded) for events raised by the worker.
  bool waitForCount(ThreadState state, std::size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    // The count runs from the probe's construction, not from this call: with one Received already
    // stored, waiting for the next one takes n = 2.
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t k = 0;
      for (const auto& e : events_) k += e.state == state;
      return k >= n;
    });
  }
  bool waitForReceived(std::size_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    // Adds up the bytes of all Received events, since a message may arrive in pieces: 3 bytes and
    // then 5 satisfy a wait for 8.
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t k = 0;
      for (const auto& e : events_) {
        if (e.state == ThreadState::Received) k += e.data.size();
      }
      return k >= bytes;
    });
  }

 private:
  static std::atomic<LinkProbe*>& current() {
    static std::atomic<LinkProbe*> probe{nullptr};
    return probe;
  }

  static void onEvent(int state, unsigned char* data, unsigned long* length) {
    LinkProbe* self = current().load();
    if (!self) return;
    const auto s = static_cast<ThreadState>(state);
    if (s == ThreadState::ReadyToSend) {
      ReadyToSend handler;
      {
        std::lock_guard lock(self->mutex_);
        ++self->readyToSend_count_;
        // Copied under the lock but called after its release, so a handler may use the probe's own
        // methods without a deadlock.
        handler = self->readyToSend_;
      }
      if (handler) handler(data, length);
      return;
    }
    if (s == ThreadState::Sent) {
      std::function<void()> handler;
      {
        std::lock_guard lock(self->mutex_);
        handler = self->onSent_;
      }
      // The Sent is stored only after this returns, so once waitForCount has seen it, its handler
      // has finished.
      if (handler) handler();
    }
    LinkEvent event{s, {}, std::this_thread::get_id(), std::nullopt};
    if (data && length) event.data.assign(data, data + *length);
    if (s == ThreadState::Sent && length) event.remaining = *length;
    {
      std::lock_guard lock(self->mutex_);
      self->events_.push_back(std::move(event));
    }
    self->changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<LinkEvent> events_;
  std::size_t readyToSend_count_ = 0;
  ReadyToSend readyToSend_;
  std::function<void()> onSent_;
};

}  // namespace wifitest
