#include "midi/ble/ble_midi_parser.h"

#include "midi/midi_bytes.h"
#include "midi/status_scan.h"

namespace hollin {
namespace {

using midi_bytes::kFirstRealTime;
using midi_bytes::kLastChannelStatus;
using midi_bytes::kSysExEnd;
using midi_bytes::kSysExStart;
constexpr std::uint32_t kTimestampModulo = 8192;

bool isStatus(std::uint8_t b) { return (b & 0x80) != 0; }

}  // namespace

BleMidiParser::BleMidiParser(std::size_t maxSysExLength)
    : maxSysEx_(maxSysExLength < 2 ? 2 : maxSysExLength), copyRun_(status_scan::Selected::get().copy) {}

// A run of data bytes inside the open SysEx, copied in while it is
// scanned; answers where the run ended (a status byte, or end).
[[gnu::always_inline]] inline const std::uint8_t* BleMidiParser::appendSysExRun(const std::uint8_t* p, const std::uint8_t* end, Sink& sink) {
  if (discardingSysEx_) [[unlikely]] return findStatusByte(p, end);
  const auto n = static_cast<std::size_t>(end - p);
  // Room is kept for the closing F7.
  if (sysExBuffer_.size() + n + 1 > maxSysEx_) [[unlikely]] return appendSysExRunAtCap(p, end, sink);
  sysExBuffer_.reserve(sysExBuffer_.size() + n);
  const std::uint8_t* stop = copyRun_(p, end, sysExBuffer_.end());
  sysExBuffer_.grow(static_cast<std::size_t>(stop - p));
  return stop;
}

void BleMidiParser::parseBLEPacket(std::span<const std::uint8_t> packet, Sink& sink) {
  if (packet.size() < 2) return;
  using S = BLE_HANDLER_STATE;
  bleHandlerState_ = S::HEADER;
  if ((packet[0] & 0xC0) != 0x80) [[unlikely]] {
    dropPacket(packet, sink);
    return;
  }
  high_ = static_cast<std::uint32_t>(packet[0] & 0x3F) << 7;
  lastLow_ = -1;
  if (!runningStatusCarries_) runningStatus_ = 0;
  bleMidiCount_ = 0;

  const std::uint8_t* p = packet.data() + 1;
  const std::uint8_t* const end = packet.data() + packet.size();
  // A continuation packet of a SysEx: its data bytes go in at once, and
  // the packet is done when they fill it.
  if (sysExOpen_ && *p < 0x80) {
    bleHandlerState_ = S::SYSEX;
    p = appendSysExRun(p, end, sink);
    if (p == end) return;
  }
  parseMessages(p, packet, sink);
}

void BleMidiParser::dropPacket(std::span<const std::uint8_t> packet, Sink& sink) {
  sink.droppedPacket(packet);
  if (sysExOpen_) breakSysEx(sink);
  runningStatus_ = 0;
  bleMidiCount_ = 0;
}

void BleMidiParser::parseMessages(const std::uint8_t* p, std::span<const std::uint8_t> packet, Sink& sink) {
  using S = BLE_HANDLER_STATE;
  const std::uint8_t* const end = packet.data() + packet.size();
  while (p < end) {
    // Inside a SysEx, a run of data bytes goes in at once.
    if (sysExOpen_ && (bleHandlerState_ == S::SYSEX || bleHandlerState_ == S::HEADER ||
                       bleHandlerState_ == S::SYSTEM_RT) && *p < 0x80) {
      bleHandlerState_ = S::SYSEX;
      p = appendSysExRun(p, end, sink);
      continue;
    }
    const std::uint8_t b = *p++;
    // A byte with bit 7 set is a timestamp byte unless a timestamp byte
    // came just before it.
    if (isStatus(b) && bleHandlerState_ != S::TIMESTAMP && bleHandlerState_ != S::SYSEX_INT) {
      bleHandlerState_ = sysExOpen_ ? S::SYSEX_INT : S::TIMESTAMP;
      storeTimestamp(b);
      continue;
    }
    switch (bleHandlerState_) {
      case S::HEADER:
        if (sysExOpen_) {
          bleHandlerState_ = S::SYSEX;  // a continuation packet
          appendSysEx(b, sink);
        } else {
          sink.unhandled("(data) ", S::HEADER);
        }
        break;
      case S::TIMESTAMP:
        if (b == kSysExStart) {
          bleHandlerState_ = S::SYSEX;
          openSysEx();
        } else if (isStatus(b)) {
          bleHandlerState_ = S::STATUS;
          startMessage(b, sink);
        } else {
          bleHandlerState_ = S::STATUS_RUNNING;
          bleMidiCount_ = 0;  // a new message in running status
          dataByte(b, sink);
        }
        break;
      case S::STATUS:
      case S::STATUS_RUNNING:
      case S::PARAMS:
        bleHandlerState_ = S::PARAMS;
        dataByte(b, sink);
        break;
      case S::SYSTEM_RT:
      case S::SYSEX:
        // After a real-time byte inside a SysEx, the SysEx goes on.
        bleHandlerState_ = S::SYSEX;
        appendSysEx(b, sink);
        break;
      case S::SYSEX_END:
        sink.unhandled("", S::SYSEX_END);
        break;
      case S::SYSEX_INT:
        if (b == kSysExEnd) {
          bleHandlerState_ = S::SYSEX_END;
          closeSysEx(sink);
        } else if (b >= kFirstRealTime) {
          bleHandlerState_ = S::SYSTEM_RT;
          std::uint8_t one = b;
          if (lengthOfMessageType(b) == 1) sink.message(std::span(&one, 1), timestamp_);
        } else if (isStatus(b)) {
          // The SysEx is broken off; the status byte begins a new message.
          if (!discardingSysEx_) {
            sysExBuffer_.push_back(b);
            sink.broken(sysExBuffer_.view(), timestamp_);
          }
          sysExBuffer_.clear();
          sysExOpen_ = false;
          discardingSysEx_ = false;
          if (b == kSysExStart) {
            bleHandlerState_ = S::SYSEX;
            openSysEx();
          } else {
            bleHandlerState_ = S::STATUS;
            startMessage(b, sink);
          }
        } else {
          // A timestamp byte before a data byte: the SysEx simply goes on.
          bleHandlerState_ = S::SYSEX;
          appendSysEx(b, sink);
        }
        break;
    }
  }
  // An F7 read as a timestamp byte at the very end of the packet: no
  // timestamp byte ends a packet, so it is the SysEx's end without its own
  // timestamp byte.
  if (bleHandlerState_ == S::SYSEX_INT && sysExOpen_ && packet.back() == kSysExEnd) {
    bleHandlerState_ = S::SYSEX_END;
    closeSysEx(sink);
  }
}

void BleMidiParser::storeTimestamp(std::uint8_t b) {
  const int low = b & 0x7F;
  if (lastLow_ >= 0 && low < lastLow_) high_ = (high_ + 128) % kTimestampModulo;
  lastLow_ = low;
  timestamp_ = high_ | static_cast<std::uint32_t>(low);
}

void BleMidiParser::startMessage(std::uint8_t status, Sink& sink) {
  const std::size_t length = lengthOfMessageType(status);
  if (status >= kFirstRealTime) {
    // Real-time bytes stand alone and leave the message being received as it is.
    std::uint8_t one = status;
    if (length == 1) sink.message(std::span(&one, 1), timestamp_);
    return;
  }
  if (status <= kLastChannelStatus) {
    runningStatus_ = status;
    runningStatusCarries_ = true;
  } else {
    runningStatusCarries_ = false;  // system common (and a lone F7): not carried into the next packet
  }
  bleMidiBuffer_[0] = status;
  bleMidiCount_ = 1;
  bleMidiPacketLength_ = length;
  if (length == 1) deliverMessage(sink);
}

void BleMidiParser::dataByte(std::uint8_t b, Sink& sink) {
  if (bleMidiCount_ == 0) {
    if (runningStatus_ == 0) {  // no message for it to belong to
      sink.unhandled("(data) ", bleHandlerState_);
      return;
    }
    bleMidiBuffer_[0] = runningStatus_;
    bleMidiCount_ = 1;
    bleMidiPacketLength_ = lengthOfMessageType(runningStatus_);
  }
  if (bleMidiCount_ >= bleMidiPacketLength_) return;  // a status that takes no data bytes
  bleMidiBuffer_[bleMidiCount_++] = b;
  if (bleMidiCount_ == bleMidiPacketLength_) deliverMessage(sink);
}

void BleMidiParser::deliverMessage(Sink& sink) {
  const std::size_t count = bleMidiCount_;
  // Further data bytes without a status byte form the next message in
  // running status.
  bleMidiCount_ = 0;
  sink.message(std::span(bleMidiBuffer_.data(), count), timestamp_);
}

void BleMidiParser::openSysEx() {
  sysExBuffer_.clear();
  sysExBuffer_.push_back(kSysExStart);
  sysExOpen_ = true;
  discardingSysEx_ = false;
  bleMidiCount_ = 0;
  runningStatusCarries_ = false;
}

void BleMidiParser::appendSysEx(std::uint8_t b, Sink& sink) {
  if (discardingSysEx_) return;
  // Room is kept for the closing F7.
  if (sysExBuffer_.size() + 2 > maxSysEx_) {
    sysExBuffer_.push_back(b);
    discardSysEx(sink);
    return;
  }
  sysExBuffer_.push_back(b);
}

const std::uint8_t* BleMidiParser::appendSysExRunAtCap(const std::uint8_t* p, const std::uint8_t* end, Sink& sink) {
  // Room is kept for the closing F7.
  const std::size_t room = maxSysEx_ - 1 - sysExBuffer_.size();
  sysExBuffer_.reserve(sysExBuffer_.size() + room);
  const std::uint8_t* stop = copyDataBytes(p, p + room, sysExBuffer_.end());
  sysExBuffer_.grow(static_cast<std::size_t>(stop - p));
  if (stop == end || *stop >= 0x80) return stop;
  // A data byte beyond the cap: the diagnostic shows the message up to it.
  sysExBuffer_.push_back(*stop);
  discardSysEx(sink);
  return findStatusByte(stop + 1, end);
}

void BleMidiParser::discardSysEx(Sink& sink) {
  sink.broken(sysExBuffer_.view(), timestamp_);
  sysExBuffer_.release();
  discardingSysEx_ = true;
}

void BleMidiParser::closeSysEx(Sink& sink) {
  const bool deliver = !discardingSysEx_;
  sysExOpen_ = false;
  discardingSysEx_ = false;
  if (deliver) {
    sysExBuffer_.push_back(kSysExEnd);
    sink.message(sysExBuffer_.view(), 0);
  }
  sysExBuffer_.clear();
}

void BleMidiParser::breakSysEx(Sink& sink) {
  if (!discardingSysEx_) sink.broken(sysExBuffer_.view(), timestamp_);
  sysExBuffer_.clear();
  sysExOpen_ = false;
  discardingSysEx_ = false;
}

}  // namespace hollin
