#include "midi/sysex_reassembler.h"

#include "midi/status_scan.h"

#include <cstring>

namespace hollin {
namespace {

constexpr std::uint8_t kSysExStart = 0xF0;
constexpr std::uint8_t kSysExEnd = 0xF7;
constexpr std::uint8_t kFirstRealTime = 0xF8;

}  // namespace

SysExReassembler::SysExReassembler(std::size_t maxSysExLength) : max_(maxSysExLength < 2 ? 2 : maxSysExLength) {
  buffer_.reserve(max_ < 4096 ? max_ : 4096);
}

void SysExReassembler::deliverAlone(std::uint8_t byte, Sink& sink) {
  std::uint8_t one = byte;
  sink.message(std::span(&one, 1));
}

bool SysExReassembler::appendToSysEx(const std::uint8_t* from, const std::uint8_t* to, std::uint64_t timestamp,
                                     Sink& sink) {
  const auto n = static_cast<std::size_t>(to - from);
  if (buffer_.size() + n > max_) {
    // The diagnostic shows the message up to the cap.
    buffer_.insert(buffer_.end(), from, from + (max_ - buffer_.size()));
    sink.broken(buffer_, timestamp);
    buffer_.clear();
    state_ = State::DiscardingSysEx;
    return false;
  }
  buffer_.insert(buffer_.end(), from, to);
  return true;
}

void SysExReassembler::feed(std::span<const std::uint8_t> packet, std::uint64_t timestamp, Sink& sink) {
  const std::uint8_t* p = packet.data();
  const std::uint8_t* const end = p + packet.size();
  while (p < end) {
    switch (state_) {
      case State::Idle: {
        // Everything up to an F0 is one plain chunk of this packet.
        const auto* f0 = static_cast<const std::uint8_t*>(std::memchr(p, kSysExStart, static_cast<std::size_t>(end - p)));
        const std::uint8_t* stop = f0 ? f0 : end;
        buffer_.insert(buffer_.end(), p, stop);
        p = stop;
        if (p == end) break;
        if (!buffer_.empty()) {
          sink.message(buffer_);
          buffer_.clear();
        }
        buffer_.push_back(kSysExStart);
        state_ = State::SysEx;
        ++p;
        break;
      }
      case State::SysEx: {
        const std::uint8_t* status = findStatusByte(p, end);
        if (!appendToSysEx(p, status, timestamp, sink)) {
          p = status;  // the rest of the run goes with the discarded SysEx
          break;
        }
        p = status;
        if (p == end) break;
        const std::uint8_t b = *p++;
        if (b == kSysExEnd) {
          if (!appendToSysEx(&b, &b + 1, timestamp, sink)) {
            state_ = State::Idle;  // its end has come; nothing left to discard
            break;
          }
          sink.message(buffer_);
          buffer_.clear();
          state_ = State::Idle;
        } else if (b >= kFirstRealTime) {
          deliverAlone(b, sink);
        } else {
          buffer_.push_back(b);
          sink.broken(buffer_, timestamp);
          buffer_.clear();
          state_ = State::Idle;
        }
        break;
      }
      case State::DiscardingSysEx: {
        p = findStatusByte(p, end);
        if (p == end) break;
        const std::uint8_t b = *p;
        if (b >= kFirstRealTime) {
          deliverAlone(b, sink);
          ++p;
          break;
        }
        state_ = State::Idle;
        if (b == kSysExEnd) ++p;  // the end of the discarded SysEx
        break;                    // any other status byte starts afresh
      }
    }
  }
  if (state_ == State::Idle && !buffer_.empty()) {
    sink.message(buffer_);
    buffer_.clear();
  }
}

}  // namespace hollin
