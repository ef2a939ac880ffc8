#include "midi/sysex_reassembler.h"

#include <cstring>

#include "midi/midi_bytes.h"
#include "midi/status_scan.h"

namespace hollin {
namespace {

using midi_bytes::kFirstRealTime;
using midi_bytes::kSysExEnd;
using midi_bytes::kSysExStart;

}  // namespace

SysExReassembler::SysExReassembler(std::size_t maxSysExLength) : max_(maxSysExLength < 2 ? 2 : maxSysExLength) {
  buffer_.resize(max_ < 4096 ? max_ : 4096);
}

void SysExReassembler::deliverAlone(std::uint8_t byte, Sink& sink) {
  std::uint8_t one = byte;
  sink.message(std::span(&one, 1));
}

void SysExReassembler::append(const std::uint8_t* from, const std::uint8_t* to) {
  const auto n = static_cast<std::size_t>(to - from);
  if (n == 0) return;
  std::memcpy(room(n), from, n);
  size_ += n;
}

void SysExReassembler::deliver(Sink& sink) {
  sink.message(bytes());
  size_ = 0;
}

const std::uint8_t* SysExReassembler::appendRunToSysEx(const std::uint8_t* p, const std::uint8_t* end,
                                                       std::uint64_t timestamp, Sink& sink) {
  // The cap leaves room for take bytes of the run.
  const std::size_t take = std::min(max_ - size_, static_cast<std::size_t>(end - p));
  const std::uint8_t* const stop = copyDataBytes(p, p + take, room(take));
  size_ += static_cast<std::size_t>(stop - p);
  if (stop == end || *stop >= 0x80) return stop;
  // A data byte beyond the cap: the diagnostic shows the message up to it.
  sink.broken(bytes(), timestamp);
  size_ = 0;
  state_ = State::DiscardingSysEx;
  return findStatusByte(stop, end);  // the rest of the run goes with the discarded SysEx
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
        append(p, stop);
        p = stop;
        if (p == end) break;
        if (size_ != 0) deliver(sink);
        push(kSysExStart);
        state_ = State::SysEx;
        ++p;
        break;
      }
      case State::SysEx: {
        p = appendRunToSysEx(p, end, timestamp, sink);
        if (state_ != State::SysEx || p == end) break;
        const std::uint8_t b = *p++;
        if (b == kSysExEnd) {
          if (size_ + 1 > max_) {
            // Its end has come, one byte past the cap; nothing left to discard.
            sink.broken(bytes(), timestamp);
            size_ = 0;
          } else {
            push(b);
            deliver(sink);
          }
          state_ = State::Idle;
        } else if (b >= kFirstRealTime) {
          deliverAlone(b, sink);
        } else {
          push(b);
          sink.broken(bytes(), timestamp);
          size_ = 0;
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
  if (state_ == State::Idle && size_ != 0) deliver(sink);
}

}  // namespace hollin
