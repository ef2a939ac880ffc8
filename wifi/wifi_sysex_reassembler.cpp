#include "wifi/wifi_sysex_reassembler.h"

#include <algorithm>

namespace {

constexpr std::uint8_t kSysExStart = 0xF0;
constexpr std::uint8_t kSysExEnd = 0xF7;

}  // namespace

WiFiSysExReassembler::WiFiSysExReassembler(std::size_t minMessageSize, std::size_t maxMessageSize)
    : minMessageSize_(minMessageSize), maxMessageSize_(maxMessageSize) {
  message_.reserve(maxMessageSize_);
}

void WiFiSysExReassembler::reset() {
  message_.clear();
  collecting_ = false;
}

void WiFiSysExReassembler::finish(const Deliver& deliver) {
  collecting_ = false;
  if (message_.size() < minMessageSize_) {
    ++counts_.droppedShort;
  } else {
    ++counts_.messages;
    deliver(std::span<const std::uint8_t>(message_));
  }
  message_.clear();
}

void WiFiSysExReassembler::feed(std::span<const std::uint8_t> bytes, const Deliver& deliver) {
  const std::uint8_t* at = bytes.data();
  const std::uint8_t* const end = at + bytes.size();
  while (at != end) {
    if (!collecting_) {
      const std::uint8_t* start = std::find(at, end, kSysExStart);
      counts_.strayBytes += static_cast<std::uint64_t>(start - at);
      if (start == end) return;
      message_.assign(1, kSysExStart);
      collecting_ = true;
      at = start + 1;
      continue;
    }
    const std::uint8_t* stop =
        std::find_if(at, end, [](std::uint8_t b) { return b == kSysExStart || b == kSysExEnd; });
    const std::size_t run = static_cast<std::size_t>(stop - at);
    const std::size_t endByte = stop != end && *stop == kSysExEnd ? 1 : 0;
    if (message_.size() + run + endByte > maxMessageSize_) {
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
