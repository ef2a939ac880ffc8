// The content protocol's System Exclusive messages from the TCP byte
// stream: the link's shared reassembler (WiFiSysExReassembler) with the
// content protocol's limits:
//  - a complete message shorter than the smallest bulk message (header,
//    checksum and end byte) is dropped, so nothing shorter ever reaches a
//    checksum computation;
//  - a message that grows beyond the longest the protocol's 14-bit byte
//    count can describe is dropped, and the stream is skipped up to the
//    next F0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "transfer/framing/protocol.h"
#include "wifi/wifi_sysex_reassembler.h"

namespace carrow {

class SysExStreamReassembler : public WiFiSysExReassembler {
 public:
  // Shorter complete messages are dropped.
  static constexpr size_t kMinMessageSize = kMinBulkMessageSize;
  // Total length of a bulk message whose byte count is the largest 14-bit
  // value; longer runs are dropped.
  static constexpr size_t kMaxMessageSize = ((size_t{1} << 14) - 1) + kByteCountExcluded;

  SysExStreamReassembler() : WiFiSysExReassembler(kMinMessageSize, kMaxMessageSize) {}
};

// True for a message that begins like an acknowledge from the instrument
// (F0 43 0d 7F 1C 00 0C 0C 01 21 00, d = 0 or 1) and is exactly as long as
// one. The WiFi sender listens for nothing else.
bool isAcknowledgeFromStream(std::span<const uint8_t> message);

}  // namespace carrow
