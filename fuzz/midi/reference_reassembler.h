// A byte-at-a-time statement of the reassembly rules, for checking the
// run-at-a-time SysExReassembler against (fuzz target and unit tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hollin::reference {

struct Event {
  bool broken = false;  // a discarded SysEx rather than a delivery
  std::vector<std::uint8_t> bytes;
  bool operator==(const Event&) const = default;
};

class Reassembler {
 public:
  explicit Reassembler(std::size_t max) : max_(max) {}

  // Events are appended, never cleared here. An unfinished SysEx carries over to the next call.
  void feed(std::span<const std::uint8_t> packet, std::vector<Event>& events) {
    for (std::size_t i = 0; i < packet.size(); ++i) {
      const std::uint8_t b = packet[i];
      switch (state_) {
        case State::Idle:
          idle(b, events);
          break;
        case State::SysEx:
          if (b < 0x80) {
            if (buffer_.size() + 1 > max_) {
              // The data byte that would pass the cap appears in no event.
              breakOff(events);
              state_ = State::Discarding;
            } else {
              buffer_.push_back(b);
            }
          } else if (b == 0xF7) {
            // The cap counts F0 and F7: with a cap of 3, F0 01 02 fits, but the F7 after it breaks
            // the message off.
            if (buffer_.size() + 1 > max_) {
              breakOff(events);
            } else {
              buffer_.push_back(b);
              deliver(events);
            }
            state_ = State::Idle;
          } else if (b >= 0xF8) {
            // Goes out ahead of the unfinished SysEx, whose buffer stays untouched.
            events.push_back({false, {b}});
          } else {
            // The interrupting byte ends the broken event and is not read again: F0 01 F0 02 F7 in
            // one packet gives broken F0 01 F0, then 02 F7 as a plain delivery.
            buffer_.push_back(b);
            breakOff(events);
            state_ = State::Idle;
          }
          break;
        case State::Discarding:
          if (b < 0x80) break;
          if (b >= 0xF8) {
            events.push_back({false, {b}});
            break;
          }
          // Must precede idle(), which moves to SysEx on an F0.
          state_ = State::Idle;
          if (b != 0xF7) idle(b, events);
          break;
      }
    }
    if (state_ == State::Idle && !buffer_.empty()) deliver(events);
  }

 private:
  enum class State { Idle, SysEx, Discarding };

  void idle(std::uint8_t b, std::vector<Event>& events) {
    if (b == 0xF0) {
      // Flushes the plain bytes gathered so far, so that F0 opens its own event.
      if (!buffer_.empty()) deliver(events);
      buffer_.push_back(b);
      state_ = State::SysEx;
    } else {
      buffer_.push_back(b);
    }
  }
  void deliver(std::vector<Event>& events) {
    events.push_back({false, buffer_});
    buffer_.clear();
  }
  void breakOff(std::vector<Event>& events) {
    events.push_back({true, buffer_});
    buffer_.clear();
  }

  std::size_t max_;
  State state_ = State::Idle;
  // Between feeds this holds at most an unfinished SysEx.
  std::vector<std::uint8_t> buffer_;
};

}  // namespace hollin::reference
