// Reassembles the System Exclusive messages of the content protocol from a
// TCP byte stream.
//
// TCP delivers bytes, not messages: where the stream is cut into reads says
// nothing about where a message begins or ends. An acknowledge may come as
// 10 and 11 bytes, a data message in pieces of any size, two messages in one
// read. This collects F0 … F7 whatever the cuts and hands over each complete
// message once:
//  - bytes outside a message (before an F0) are dropped;
//  - an F0 inside a message breaks the unfinished one off and begins anew;
//  - a complete message shorter than the smallest bulk message (header,
//    checksum and end byte) is dropped, so nothing shorter ever reaches a
//    checksum computation;
//  - a message that grows beyond the longest the protocol's 14-bit byte
//    count can describe is dropped, and the stream is skipped up to the
//    next F0.
// Other bytes are kept as they came; the transfer's own checks judge them.
//
// Knows nothing of sockets or threads: one owner feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "transfer/framing/protocol.h"

namespace carrow {

class SysExStreamReassembler {
 public:
  using Deliver = std::function<void(std::span<const uint8_t> message)>;

  // Shorter complete messages are dropped.
  static constexpr size_t kMinMessageSize = kMinBulkMessageSize;
  // Total length of a bulk message whose byte count is the largest 14-bit
  // value; longer runs are dropped.
  static constexpr size_t kMaxMessageSize = ((size_t{1} << 14) - 1) + kByteCountExcluded;

  SysExStreamReassembler();

  // Feeds the bytes of one read; deliver gets every message it completes,
  // in order, valid only during the call.
  void feed(std::span<const uint8_t> bytes, const Deliver& deliver);

  // Forgets an unfinished message (a new connection begins).
  void reset();

  // Bytes of the unfinished message held now.
  size_t pendingBytes() const { return collecting_ ? message_.size() : 0; }

  struct Counts {
    uint64_t messages = 0;       // delivered
    uint64_t strayBytes = 0;     // dropped outside a message (and the rest of an overlong one)
    uint64_t droppedShort = 0;   // complete but shorter than kMinMessageSize
    uint64_t brokenOff = 0;      // an F0 came before the end
    uint64_t overlong = 0;       // grew beyond kMaxMessageSize
  };
  const Counts& counts() const { return counts_; }

 private:
  void finish(const Deliver& deliver);

  std::vector<uint8_t> message_;
  bool collecting_ = false;
  Counts counts_;
};

// True for a message that begins like an acknowledge from the instrument
// (F0 43 0d 7F 1C 00 0C 0C 01 21 00, d = 0 or 1) and is exactly as long as
// one. The WiFi sender listens for nothing else.
bool isAcknowledgeFromStream(std::span<const uint8_t> message);

}  // namespace carrow
