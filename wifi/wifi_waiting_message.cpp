/*
 * Keeps one outgoing message in a mutex-guarded slot, where a newer message overwrites the older.
 * Copying it out leaves it waiting. A later sent() empties the slot, provided no placement or
 * clear came in between.
 */
#include "wifi/wifi_link.h"

#include <cstring>
#include <utility>


WiFiWaitingMessage::WiFiWaitingMessage(std::size_t capacity, std::function<void()> wakeLink)
    : wakeLink_(std::move(wakeLink)), buffer_(capacity) {}

WiFiWaitingMessage::Placed WiFiWaitingMessage::place(const unsigned char* data, std::size_t length) {
  if (length > buffer_.size() || (length > 0 && !data)) return Placed::TooLong;
  bool replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = length_ != 0;
    if (length > 0) std::memcpy(buffer_.data(), data, length);
    length_ = length;
    ++serial_;
  }
  // Runs after the lock is released, so a callback that calls back into this object cannot
  // deadlock.
  if (wakeLink_) wakeLink_();
  return replaced ? Placed::Replaced : Placed::Placed;
}

void WiFiWaitingMessage::copyForSending(unsigned char* data, unsigned long* length) {
  if (!data || !length) return;
  std::lock_guard lock(mutex_);
  if (length_ == 0) return;
  // The caller's buffer needs room for length_ bytes, which can reach the full capacity.
  std::memcpy(data, buffer_.data(), length_);
  *length = length_;
  copiedSerial_ = serial_;
}

bool WiFiWaitingMessage::sent() {
  std::lock_guard lock(mutex_);
  // If serial 5 was copied and place() then made it 6, the newer message stays waiting.
  if (length_ == 0 || copiedSerial_ != serial_) return false;
  length_ = 0;
  return true;
}

void WiFiWaitingMessage::clear() {
  std::lock_guard lock(mutex_);
  length_ = 0;
  ++serial_;
}

bool WiFiWaitingMessage::isWaiting() const {
  std::lock_guard lock(mutex_);
  return length_ != 0;
}

std::size_t WiFiWaitingMessage::waitingLength() const {
  std::lock_guard lock(mutex_);
  return length_;
}
