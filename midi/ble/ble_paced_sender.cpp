/*
 * Sends a message's packets one by one on the calling thread, spaced by a settable interval.
 * send() queues them, then for each one waits first for its time slot and then for the peripheral
 * before writing it. sendMutex_ covers a whole message, while mutex_ is held only for short state
 * accesses, so close() and the getters do not wait for a write. Closing empties the queue and
 * wakes both waits.
 */
#include "midi/ble/ble_paced_sender.h"

#include <algorithm>

#include "midi/midi_log.h"

namespace hollin {

BlePacedSender::BlePacedSender(CanWrite canWrite, Write write)
    : canWrite_(std::move(canWrite)), write_(std::move(write)) {}

BlePacedSender::~BlePacedSender() { close(); }

bool BlePacedSender::setInterval(std::int64_t milliseconds) {
  if (milliseconds < 0) {
    writeLine((LineBuffer() << "packet interval " << milliseconds << " refused: it must not be negative").view());
    return false;
  }
  std::lock_guard lock(mutex_);
  sendIntervalTime_ = milliseconds;
  return true;
}

std::int64_t BlePacedSender::interval() const {
  std::lock_guard lock(mutex_);
  return sendIntervalTime_;
}

std::size_t BlePacedSender::queued() const {
  std::lock_guard lock(mutex_);
  return outboundMessageQueue_.size();
}

bool BlePacedSender::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void BlePacedSender::peripheralIsReady() { ready_.signal(); }

void BlePacedSender::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    outboundMessageQueue_.clear();
  }
  // closed_ is set before the signals, so a send woken by either one finds it. Both are needed
  // because the send may be in the ready wait or in the slot wait.
  ready_.signal();
  pause_.signal();
}

void BlePacedSender::discardQueue() {
  std::size_t dropped;
  {
    std::lock_guard lock(mutex_);
    dropped = outboundMessageQueue_.size();
    outboundMessageQueue_.clear();
  }
  if (dropped) writeLine((LineBuffer() << "ble send: " << std::int64_t(dropped) << " queued packets dropped").view());
}

BlePacedSender::Wait BlePacedSender::waitUntilWritable() {
  plat::Clock& clock = plat::clock();
  const plat::Clock::time_point giveUp = clock.now() + kReadyTimeout;
  while (!canWrite_()) {
    if (isClosed()) return Wait::Closed;
    const plat::Clock::time_point now = clock.now();
    if (now >= giveUp) return Wait::TimedOut;
    const plat::Clock::duration left = giveUp - now;
    // The last wait is cut to what remains: with 3 ms left it waits 3 ms, not 10. A wake alone
    // proves nothing, so canWrite_ is asked again.
    ready_.waitFor(left < kReadyPoll ? left : kReadyPoll);
  }
  return isClosed() ? Wait::Closed : Wait::Ready;
}

bool BlePacedSender::waitForSlot() {
  plat::Clock& clock = plat::clock();
  plat::Clock::time_point next = clock.now();
  // The slot after the last one, unless that has passed: a write that woke
  // a little late does not delay the ones after it.
  if (wroteBefore_) next = std::max(next, lastSlot_ + std::chrono::milliseconds(interval()));
  // With a 2 ms interval and the last slot at 100, a call at 101 gets slot 102, and one at 105
  // gets 105.
  lastSlot_ = next;
  for (plat::Clock::time_point now = clock.now(); now < next; now = clock.now()) {
    if (isClosed()) return false;
    pause_.waitFor(next - now);
  }
  return !isClosed();
}

bool BlePacedSender::send(std::vector<BlePacket> packets) {
  std::lock_guard serial(sendMutex_);
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    for (BlePacket& packet : packets) outboundMessageQueue_.push_back(std::move(packet));
  }
  for (;;) {
    BlePacket packet;
    {
      std::lock_guard lock(mutex_);
      // close() empties the queue too, so closed_ tells a finished message from an abandoned one.
      if (outboundMessageQueue_.empty()) return !closed_;
      packet = std::move(outboundMessageQueue_.front());
      outboundMessageQueue_.pop_front();
    }
    if (!waitForSlot()) return false;
    switch (waitUntilWritable()) {
      case Wait::Ready:
        break;
      case Wait::Closed:
        return false;
      case Wait::TimedOut:
        writeLine("ble send: the peripheral took no write for 2 s");
        // Without this, the rest of this message would go out ahead of the next one.
        discardQueue();
        return false;
    }
    const bool written = write_(packet);
    wroteBefore_ = true;
    if (!written) {
      writeLine("ble send: the peripheral refused a write");
      discardQueue();
      return false;
    }
    writeLine((LineBuffer() << "send Message with Interval : " << interval()).view());
  }
}

}  // namespace hollin
