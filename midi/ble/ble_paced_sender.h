// Writes the BLE MIDI packets of outgoing messages to the peripheral one at
// a time, at most one per packet interval, on the sending thread.
//
//  - A message's packets are queued together and written in order before
//    the next message's: sends from several threads are serialised.
//  - Writes are paced on a schedule of the runtime's clock: each one is due
//    the interval after the one before it was due (or at once after a
//    longer pause), so a long SysEx goes out at one packet per interval
//    without drift.
//  - When the peripheral cannot take a write without response, the sender
//    waits for its ready report, and looks again every kReadyPoll even
//    without one, so queued packets drain whether or not the report comes.
//    A peripheral that takes nothing for kReadyTimeout, a refused write, or
//    close() ends the message: its remaining packets are discarded and the
//    send answers false.
//
// Threads: send() on any thread (it blocks for the message's pacing);
// peripheralIsReady() and close() on any thread, never blocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "midi/ble/ble_midi_packetizer.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/semaphore.h"

namespace hollin {

class BlePacedSender {
 public:
  using CanWrite = std::function<bool()>;
  using Write = std::function<bool(std::span<const std::uint8_t> packet)>;

  static constexpr std::int64_t kDefaultIntervalMs = 2;
  static constexpr plat::Clock::duration kReadyPoll = std::chrono::milliseconds(10);
  static constexpr plat::Clock::duration kReadyTimeout = std::chrono::seconds(2);

  BlePacedSender(CanWrite canWrite, Write write);
  ~BlePacedSender();
  BlePacedSender(const BlePacedSender&) = delete;
  BlePacedSender& operator=(const BlePacedSender&) = delete;

  // The pause between writes in milliseconds; a negative one is refused
  // (false, the interval stays).
  bool setInterval(std::int64_t milliseconds);
  std::int64_t interval() const;

  // Queues the packets of one message and writes them all; true when every
  // packet was written.
  bool send(std::vector<BlePacket> packets);

  // The peripheral can take writes without response again.
  void peripheralIsReady();

  // Discards what is queued and refuses later sends; a send that waits
  // returns at once.
  void close();

  // Packets queued and not yet written.
  std::size_t queued() const;

 private:
  enum class Wait { Ready, Closed, TimedOut };
  // Waits until the peripheral can take a write.
  Wait waitUntilWritable();
  // Waits until the next write may go; false when closed meanwhile.
  bool waitForSlot();
  bool isClosed() const;
  void discardQueue();

  const CanWrite canWrite_;
  const Write write_;

  std::mutex sendMutex_;  // one message at a time
  mutable std::mutex mutex_;
  std::deque<BlePacket> outboundMessageQueue_;  // guarded by mutex_
  std::int64_t sendIntervalTime_ = kDefaultIntervalMs;  // guarded by mutex_
  bool closed_ = false;                          // guarded by mutex_
  bool wroteBefore_ = false;                     // sendMutex_
  plat::Clock::time_point lastSlot_{};           // sendMutex_: when the last write was due

  plat::Semaphore ready_;  // ready reports and close
  plat::Semaphore pause_;  // close only
};

}  // namespace hollin
