// Reassembles System Exclusive messages from the bytes of MIDI packets, the
// way a MIDI input does: F0 begins a message, F7 ends it, real-time bytes
// (F8-FF) may stand anywhere and are skipped, and any other status byte
// breaks the message off. Bytes outside a message are not ours and are
// dropped.
#pragma once

#include <cstddef>
#include <functional>

#include "sim/content/wire.h"

namespace sim::content {

class SysExAssembler {
 public:
  using Deliver = std::function<void(Bytes message)>;

  // A message longer than this is broken off (nothing in the protocol comes
  // near it).
  static constexpr std::size_t kMaxMessage = 1 << 20;

  // Feeds the bytes of one packet; deliver gets every message completed.
  void feed(ByteView bytes, const Deliver& deliver);

  // Messages broken off so far.
  std::size_t broken() const { return broken_; }

 private:
  Bytes current_;
  bool inSysEx_ = false;
  std::size_t broken_ = 0;
};

}  // namespace sim::content
