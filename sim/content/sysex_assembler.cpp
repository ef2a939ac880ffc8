#include "sim/content/sysex_assembler.h"

namespace sim::content {

void SysExAssembler::feed(ByteView bytes, const Deliver& deliver) {
  for (std::uint8_t b : bytes) {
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
      current_.clear();
      continue;
    }
    if (b & 0x80 || current_.size() >= kMaxMessage) {
      ++broken_;
      inSysEx_ = false;
      current_.clear();
      continue;
    }
    current_.push_back(b);
  }
}

}  // namespace sim::content
