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

// The first F0 or F7 in [at, end), or end.
static const std::uint8_t* nextStartOrEnd(const std::uint8_t* at, const std::uint8_t* end) {
  while (at != end && *at != kSysExStart && *at != kSysExEnd) ++at;
  return at;
}

void WiFiSysExReassembler::finish(std::span<const std::uint8_t> message, const Deliver& deliver) {
  if (message.size() < minMessageSize_) {
    ++counts_.droppedShort;
  } else {
    ++counts_.messages;
    deliver(message);
  }
}

// Each byte is looked at a bounded number of times whatever its value: a
// message that lies within one read is handed over from the read itself,
// only one that continues into the next read is copied, and a run of F0
// bytes (each breaking off an empty message) is stepped over in one scan.
void WiFiSysExReassembler::feed(std::span<const std::uint8_t> bytes, const Deliver& deliver) {
  const std::uint8_t* at = bytes.data();
  const std::uint8_t* const end = at + bytes.size();
  if (collecting_) {
    // The message held from earlier reads goes on.
    ++counts_.scans;
    const std::uint8_t* stop = nextStartOrEnd(at, end);
    const std::size_t run = static_cast<std::size_t>(stop - at);
    const std::size_t endByte = stop != end && *stop == kSysExEnd ? 1 : 0;
    if (message_.size() + run + endByte > maxMessageSize_) {
      // Too long to be a message of the protocol: everything up to the next
      // F0 goes.
      ++counts_.overlong;
      counts_.strayBytes += message_.size() + run + endByte;
      reset();
      at = stop + endByte;
    } else {
      message_.insert(message_.end(), at, stop);
      counts_.copiedBytes += run;
      if (stop == end) return;
      if (endByte) {
        message_.push_back(kSysExEnd);
        ++counts_.copiedBytes;
        finish(message_, deliver);
        at = stop + 1;
      } else {
        ++counts_.brokenOff;
        at = stop;  // a new message begins here
      }
      reset();
    }
  }
  while (at != end) {
    ++counts_.scans;
    const std::uint8_t* start = std::find(at, end, kSysExStart);
    counts_.strayBytes += static_cast<std::uint64_t>(start - at);
    if (start == end) return;
    // Of a run of F0 bytes only the last begins a message.
    const std::uint8_t* afterStarts = start + 1;
    while (afterStarts != end && *afterStarts == kSysExStart) ++afterStarts;
    counts_.brokenOff += static_cast<std::uint64_t>(afterStarts - start - 1);
    start = afterStarts - 1;

    const std::uint8_t* stop = nextStartOrEnd(afterStarts, end);
    const std::size_t endByte = stop != end && *stop == kSysExEnd ? 1 : 0;
    const std::size_t length = static_cast<std::size_t>(stop - start) + endByte;
    if (length > maxMessageSize_) {
      ++counts_.overlong;
      counts_.strayBytes += length;
      at = stop + endByte;
      continue;
    }
    if (stop == end) {
      // Continues in the next read.
      message_.assign(start, end);
      counts_.copiedBytes += static_cast<std::uint64_t>(end - start);
      collecting_ = true;
      return;
    }
    if (endByte) {
      finish(std::span<const std::uint8_t>(start, length), deliver);
      at = stop + 1;
    } else {
      ++counts_.brokenOff;
      at = stop;
    }
  }
}
