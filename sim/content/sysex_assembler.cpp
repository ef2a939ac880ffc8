/*
 * Joins message bytes across packets: current_ and inSysEx_ live on between calls of feed, so a
 * message may begin in one packet and end in another, and deliver runs inside the feed that
 * completes it.
 */
#include "sim/content/sysex_assembler.h"

namespace sim::content {

void SysExAssembler::feed(ByteView bytes, const Deliver& deliver) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    if (inSysEx_ && *p < 0x80) {
      // A run of data bytes goes in at once.
      const std::uint8_t* run = p;
      while (run < end && *run < 0x80) ++run;
      const std::size_t length = static_cast<std::size_t>(run - p);
      // An oversized message counts as broken once; its remaining bytes, F7 included, are then
      // dropped as bytes outside a message.
      if (current_.size() + length > kMaxMessage) {
        ++broken_;
        inSysEx_ = false;
        current_.clear();
      } else {
        current_.insert(current_.end(), p, run);
      }
      p = run;
      continue;
    }
    const std::uint8_t b = *p++;
    if (b >= 0xF8) continue;  // real-time bytes may interleave
    if (b == kSysExStart) {
      if (inSysEx_) ++broken_;
      current_.assign(1, b);
      inSysEx_ = true;
      continue;
    }
    if (!inSysEx_) continue;
    if (b == kSysExEnd) {
      current_.push_back(b);
      inSysEx_ = false;
      deliver(std::move(current_));
      // A moved-from vector has no certain contents, so it is emptied for the next message.
      current_.clear();
      continue;
    }
    // Any other status byte breaks the message.
    ++broken_;
    inSysEx_ = false;
    current_.clear();
  }
}

}  // namespace sim::content
