// Received messages on their way from the link's thread to a transfer's
// queue. The waiting messages sit in a ring that only grows; each slot
// keeps its buffer, and take swaps the taker's buffer (the message it
// handled before) into the slot, so that once a few messages have passed a
// received message costs no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace carrow {

class MessageInbox {
 public:
  struct Entry {
    uint64_t link = 0;
    std::vector<uint8_t> bytes;
  };

  // Copies message in behind the others (any thread).
  void put(uint64_t link, std::span<const uint8_t> message);

  // Moves the oldest message into entry, giving entry's old buffer back
  // for reuse. False when none waits.
  bool take(Entry& entry);

  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> ring_;  // waiting messages from head_, count_ of them
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace carrow
