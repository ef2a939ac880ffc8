#include "transfer/wifi/sysex_stream.h"

#include <algorithm>

#include "transfer/framing/messages.h"

namespace carrow {

SysExStreamReassembler::SysExStreamReassembler() { message_.reserve(kMaxMessageSize); }

void SysExStreamReassembler::reset() {
  message_.clear();
  collecting_ = false;
}

void SysExStreamReassembler::finish(const Deliver& deliver) {
  collecting_ = false;
  if (message_.size() < kMinMessageSize) {
    ++counts_.droppedShort;
  } else {
    ++counts_.messages;
    deliver(std::span<const uint8_t>(message_));
  }
  message_.clear();
}

void SysExStreamReassembler::feed(std::span<const uint8_t> bytes, const Deliver& deliver) {
  const uint8_t* at = bytes.data();
  const uint8_t* const end = at + bytes.size();
  while (at != end) {
    if (!collecting_) {
      const uint8_t* start = std::find(at, end, kSysExStart);
      counts_.strayBytes += static_cast<uint64_t>(start - at);
      if (start == end) return;
      message_.assign(1, kSysExStart);
      collecting_ = true;
      at = start + 1;
      continue;
    }
    const uint8_t* stop = std::find_if(at, end, [](uint8_t b) { return b == kSysExStart || b == kSysExEnd; });
    const size_t run = static_cast<size_t>(stop - at);
    const size_t endByte = stop != end && *stop == kSysExEnd ? 1 : 0;
    if (message_.size() + run + endByte > kMaxMessageSize) {
      // Too long to be a message of the protocol: everything up to the next
      // F0 goes.
      ++counts_.overlong;
      counts_.strayBytes += message_.size() + run + endByte;
      message_.clear();
      collecting_ = false;
      at = stop + endByte;
      continue;
    }
    message_.insert(message_.end(), at, stop);
    if (stop == end) return;
    if (*stop == kSysExEnd) {
      message_.push_back(kSysExEnd);
      finish(deliver);
    } else {
      ++counts_.brokenOff;
      message_.assign(1, kSysExStart);
    }
    at = stop + 1;
  }
}

bool isAcknowledgeFromStream(std::span<const uint8_t> message) { return isAcknowledge(message); }

}  // namespace carrow
