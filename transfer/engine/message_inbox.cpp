#include "transfer/engine/message_inbox.h"

#include <utility>

namespace carrow {

void MessageInbox::put(uint64_t link, std::span<const uint8_t> message) {
  std::lock_guard lock(mutex_);
  if (count_ == ring_.size()) {
    // Full: grow, keeping the waiting messages in order from index 0.
    std::vector<Entry> larger(ring_.empty() ? 8 : ring_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) larger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(larger);
    head_ = 0;
  }
  Entry& slot = ring_[(head_ + count_) % ring_.size()];
  slot.link = link;
  slot.bytes.assign(message.begin(), message.end());
  ++count_;
}

bool MessageInbox::take(Entry& entry) {
  std::lock_guard lock(mutex_);
  if (count_ == 0) return false;
  Entry& oldest = ring_[head_];
  std::swap(entry, oldest);  // entry's old buffer waits in the slot for a later message
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return true;
}

std::size_t MessageInbox::waiting() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace carrow
