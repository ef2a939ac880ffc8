// A byte-at-a-time statement of the BLE MIDI packet rules (ble_midi_parser.h
// describes them), for checking the parser, which takes messages and runs
// of SysEx data bytes whole, against (fuzz target and unit tests). Every
// byte after the header moves one state machine by one step; nothing is
// scanned or copied in runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "midi/ble/ble_midi_parser.h"

namespace hollin::reference {

// parseBLEPacket checks the header and gives the other bytes one by one to step, which picks out
// timestamp bytes and sends the rest to the SysEx buffer or to the short message being assembled.
// An open SysEx and a channel running status can last into the next packet; an unfinished short
// message cannot. The sink gets views that hold only during the call, so it must copy what it
// keeps.
class BleParser {
 public:
  using S = BLE_HANDLER_STATE;
  using Sink = BleMidiParser::Sink;

  // The floor of 2 is the shortest SysEx, F0 F7.
  explicit BleParser(std::size_t maxSysExLength = BleMidiParser::kDefaultMaxSysExLength)
      : maxSysEx_(maxSysExLength < 2 ? 2 : maxSysExLength) {}

  void parseBLEPacket(std::span<const std::uint8_t> packet, Sink& sink) {
    if (packet.size() < 2) return;
    state_ = S::HEADER;
    if ((packet[0] & 0xC0) != 0x80) {
      // The sink hears of the packet before the SysEx it cuts off; the fuzz target compares events
      // in order, so the order matters.
      sink.droppedPacket(packet);
      if (sysExOpen_) {
        if (!discarding_) sink.broken(sysEx_, timestamp_);
        endSysEx();
      }
      runningStatus_ = 0;
      count_ = 0;
      return;
    }
    high_ = static_cast<std::uint32_t>(packet[0] & 0x3F) << 7;
    lastLow_ = -1;
    // A system common message or a SysEx stops running status from carrying over, but only from
    // the next packet on: within the same packet the old status still serves.
    if (!runningStatusCarries_) runningStatus_ = 0;
    count_ = 0;
    for (std::size_t i = 1; i < packet.size(); ++i) step(packet[i], sink);
    // An F7 read as a timestamp byte at the very end of the packet ends the
    // SysEx: no timestamp byte ends a packet.
    if (state_ == S::SYSEX_INT && sysExOpen_ && packet.back() == 0xF7) {
      // step has already taken this F7 as a timestamp, so timestamp_ now ends in 0x77.
      state_ = S::SYSEX_END;
      closeSysEx(sink);
    }
  }

  bool sysExOpen() const { return sysExOpen_; }
  std::size_t sysExBuffered() const { return sysEx_.size(); }
  std::uint64_t timestamp() const { return timestamp_; }
  BLE_HANDLER_STATE state() const { return state_; }

 private:
  void step(std::uint8_t b, Sink& sink) {
    const bool status = (b & 0x80) != 0;
    // A byte with bit 7 set is a timestamp byte unless a timestamp byte
    // came just before it.
    if (status && state_ != S::TIMESTAMP && state_ != S::SYSEX_INT) {
      state_ = sysExOpen_ ? S::SYSEX_INT : S::TIMESTAMP;
      const int low = b & 0x7F;
      // A falling low part means the 7 bits wrapped: with header 0x81, timestamps 0xFE then 0x82
      // give 254, then 256 + 2 = 258. An equal low part does not advance.
      if (lastLow_ >= 0 && low < lastLow_) high_ = (high_ + 128) % 8192;
      lastLow_ = low;
      timestamp_ = high_ | static_cast<std::uint32_t>(low);
      return;
    }
    switch (state_) {
      case S::HEADER:
        if (sysExOpen_) {
          state_ = S::SYSEX;
          append(b, sink);
        } else {
          sink.unhandled("(data) ", S::HEADER);
        }
        break;
      case S::TIMESTAMP:
        if (b == 0xF0) {
          state_ = S::SYSEX;
          openSysEx();
        } else if (status) {
          state_ = S::STATUS;
          startMessage(b, sink);
        } else {
          state_ = S::STATUS_RUNNING;
          // A timestamp followed by data drops a half-filled message: 90 3C, timestamp, 3E 40
          // delivers 90 3E 40.
          count_ = 0;
          dataByte(b, sink);
        }
        break;
      case S::STATUS:
      case S::STATUS_RUNNING:
      case S::PARAMS:
        state_ = S::PARAMS;
        dataByte(b, sink);
        break;
      case S::SYSTEM_RT:
      case S::SYSEX:
        state_ = S::SYSEX;
        append(b, sink);
        break;
      case S::SYSEX_END:
        sink.unhandled("", S::SYSEX_END);
        break;
      case S::SYSEX_INT:
        if (b == 0xF7) {
          state_ = S::SYSEX_END;
          closeSysEx(sink);
        } else if (b >= 0xF8) {
          state_ = S::SYSTEM_RT;
          std::uint8_t one = b;
          if (lengthOfMessageType(b) == 1) sink.message(std::span(&one, 1), timestamp_);
        } else if (status) {
          // The interrupting status is shown as the last byte of the broken SysEx, then handled
          // afresh below as a message of its own.
          if (!discarding_) {
            sysEx_.push_back(b);
            sink.broken(sysEx_, timestamp_);
          }
          endSysEx();
          if (b == 0xF0) {
            state_ = S::SYSEX;
            openSysEx();
          } else {
            state_ = S::STATUS;
            startMessage(b, sink);
          }
        } else {
          state_ = S::SYSEX;
          append(b, sink);
        }
        break;
    }
  }

  void startMessage(std::uint8_t status, Sink& sink) {
    const std::size_t length = lengthOfMessageType(status);
    // Real-time bytes leave count_ and the running status alone, so 90 3C, timestamp, F8 40
    // delivers F8 and then 90 3C 40.
    if (status >= 0xF8) {
      std::uint8_t one = status;
      if (length == 1) sink.message(std::span(&one, 1), timestamp_);
      return;
    }
    if (status <= 0xEF) {
      runningStatus_ = status;
      runningStatusCarries_ = true;
    } else {
      runningStatusCarries_ = false;
    }
    message_[0] = status;
    count_ = 1;
    length_ = length;
    if (length == 1) deliver(sink);
  }

  void dataByte(std::uint8_t b, Sink& sink) {
    if (count_ == 0) {
      if (runningStatus_ == 0) {
        sink.unhandled("(data) ", state_);
        return;
      }
      message_[0] = runningStatus_;
      count_ = 1;
      length_ = lengthOfMessageType(runningStatus_);
    }
    // With a length of 0, count_ is already past it and the data bytes are swallowed.
    if (count_ >= length_) return;
    message_[count_++] = b;
    if (count_ == length_) deliver(sink);
  }

  void deliver(Sink& sink) {
    const std::size_t count = count_;
    count_ = 0;
    sink.message(std::span(message_.data(), count), timestamp_);
  }

  void openSysEx() {
    sysEx_.assign(1, 0xF0);
    sysExOpen_ = true;
    discarding_ = false;
    count_ = 0;
    runningStatusCarries_ = false;
  }

  void append(std::uint8_t b, Sink& sink) {
    if (discarding_) return;
    // With a cap of 4, F0 and two data bytes still fit; a third makes 4 + 1 > 4 and the SysEx is
    // reported broken.
    sysEx_.push_back(b);
    // Room is kept for the closing F7.
    if (sysEx_.size() + 1 > maxSysEx_) {
      sink.broken(sysEx_, timestamp_);
      sysEx_.clear();
      // sysExOpen_ stays true, so the remaining data is swallowed up to the F7 and the break is
      // reported once.
      discarding_ = true;
    }
  }

  void closeSysEx(Sink& sink) {
    if (!discarding_) {
      sysEx_.push_back(0xF7);
      // A whole SysEx is delivered with time 0, not timestamp_.
      sink.message(sysEx_, 0);
    }
    endSysEx();
  }

  void endSysEx() {
    sysEx_.clear();
    sysExOpen_ = false;
    discarding_ = false;
  }

  const std::size_t maxSysEx_;
  std::vector<std::uint8_t> sysEx_;
  bool sysExOpen_ = false;
  bool discarding_ = false;
  std::uint64_t timestamp_ = 0;
  std::uint8_t runningStatus_ = 0;
  bool runningStatusCarries_ = false;
  S state_ = S::HEADER;
  std::uint32_t high_ = 0;
  int lastLow_ = -1;
  std::array<std::uint8_t, 3> message_{};
  std::size_t count_ = 0;
  std::size_t length_ = 0;
};

}  // namespace hollin::reference
