// Reassembles System Exclusive messages from the byte stream of the WiFi
// link.
//
// TCP delivers bytes, not messages: where the stream is cut into reads says
// nothing about where a message begins or ends. A reply may come in pieces,
// two messages in one read. This collects F0 … F7 whatever the cuts and
// hands over each complete message once:
//  - bytes outside a message (before an F0) are dropped;
//  - an F0 inside a message breaks the unfinished one off and begins anew;
//  - a complete message shorter than the user's smallest is dropped;
//  - a message that grows beyond the user's longest is dropped, and the
//    stream is skipped up to the next F0.
// Other bytes are kept as they came; the user's own checks judge them.
// The work is linear in the bytes fed, whatever their values (an endless
// run of F0 costs no more than noise).
//
// Shared by the link's users (content transfer, firmware update), each
// with the limits of its protocol. Knows nothing of sockets or threads: one
// owner feeds it.
#pragma once

#include <tolvane.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

class TOLVANE_API WiFiSysExReassembler {
 public:
  using Deliver = std::function<void(std::span<const std::uint8_t> message)>;

  WiFiSysExReassembler(std::size_t minMessageSize, std::size_t maxMessageSize);

  // Feeds the bytes of one read; deliver gets every message it completes,
  // in order, valid only during the call.
  void feed(std::span<const std::uint8_t> bytes, const Deliver& deliver);

  // Forgets an unfinished message (a new connection begins).
  void reset();

  // Bytes of the unfinished message held now.
  std::size_t pendingBytes() const { return collecting_ ? message_.size() : 0; }

  struct Counts {
    std::uint64_t messages = 0;       // delivered
    std::uint64_t strayBytes = 0;     // dropped outside a message (and the rest of an overlong one)
    std::uint64_t droppedShort = 0;   // complete but shorter than the smallest
    std::uint64_t brokenOff = 0;      // an F0 came before the end
    std::uint64_t overlong = 0;       // grew beyond the longest
    // The work done, for the tests that hold it linear in the bytes fed:
    std::uint64_t scans = 0;          // scans begun (a message, a run of F0 bytes, a held message going on)
    std::uint64_t copiedBytes = 0;    // bytes copied to hold a message that continues into a later read
  };
  const Counts& counts() const { return counts_; }

 private:
  void finish(std::span<const std::uint8_t> message, const Deliver& deliver);

  std::size_t minMessageSize_;
  std::size_t maxMessageSize_;
  std::vector<std::uint8_t> message_;
  bool collecting_ = false;
  Counts counts_;
};
