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

}  // namespace

BleMidiParser::BleMidiParser(std::size_t maxSysExLength)
    : maxSysEx_(maxSysExLength < 2 ? 2 : maxSysExLength), copyRun_(status_scan::Selected::get().copy) {}

void BleMidiParser::parsePacket(std::span<const std::uint8_t> packet, Sink& sink) {
  if (packet.size() < 2) return;
  const std::uint8_t header = packet[0];
  if ((header & 0xC0) != 0x80) [[unlikely]] {
    dropPacket(packet, sink);
    return;
  }
  parseMessages(packet.data() + 1, packet.data() + packet.size(), S::HEADER, header, sink);
}

void BleMidiParser::dropPacket(std::span<const std::uint8_t> packet, Sink& sink) {
  bleHandlerState_ = S::HEADER;
  sink.droppedPacket(packet);
  if (sysExOpen_) dropSysEx(sink);
  runningStatus_ = 0;
}

// The state of the packet lives in locals while it is read (the sink sees
// nothing of the parser); where it ended is stored at the end. Each turn of
// the loop starts at a byte that is a timestamp byte when it has bit 7 set:
// the byte after a timestamp byte is read with it.
void BleMidiParser::parseMessages(const std::uint8_t* p, const std::uint8_t* const end, S st, std::uint8_t header,
                                  Sink& sink) {
  std::uint32_t high = static_cast<std::uint32_t>(header & 0x3F) << 7;
  int lastLow = -1;  // low part of the packet's previous timestamp byte, -1 before the first
  std::uint64_t ts = timestamp_;
  std::uint8_t running = runningStatusCarries_ ? runningStatus_ : 0;
  // The non-SysEx message being received.
  std::array<std::uint8_t, 3> msg;
  std::size_t count = 0;   // bytes in msg
  std::size_t length = 0;  // expected length; data bytes are dropped once count reaches it

  auto deliver = [&] {
    const std::size_t n = count;
    // Further data bytes without a status byte form the next message in
    // running status.
    count = 0;
    sink.message(std::span(msg.data(), n), ts);
  };
  // A data byte of a non-SysEx message, in state st.
  auto dataByte = [&](std::uint8_t b) {
    if (count == 0) {
      if (running == 0) [[unlikely]] {  // no message for it to belong to
        sink.unhandled("(data) ", st);
        return;
      }
      msg[0] = running;
      count = 1;
      length = lengthOfMessageType(running);
    }
    if (count >= length) return;  // a status that takes no data bytes
    msg[count++] = b;
    if (count == length) deliver();
  };
  // A status byte after a timestamp byte, no SysEx open or the open one
  // broken off by it; not F0.
  auto startMessage = [&](std::uint8_t status) {
    const std::size_t len = lengthOfMessageType(status);
    if (status >= kFirstRealTime) {
      // Real-time bytes stand alone and leave the message being received as it is.
      std::uint8_t one = status;
      if (len == 1) sink.message(std::span(&one, 1), ts);
      return;
    }
    if (status <= kLastChannelStatus) {
      running = status;
      runningStatusCarries_ = true;
    } else {
      runningStatusCarries_ = false;  // system common (and a lone F7): not carried into the next packet
    }
    msg[0] = status;
    count = 1;
    length = len;
    if (len == 1) deliver();
  };

  while (p != end) {
    if (*p < 0x80) {
      // Inside a SysEx, a run of data bytes goes in at once.
      if (sysExOpen_ && (st == S::SYSEX || st == S::HEADER || st == S::SYSTEM_RT)) {
        st = S::SYSEX;
        p = appendSysExRun(p, end, sink);
        continue;
      }
      if (st == S::HEADER || st == S::SYSEX_END) [[unlikely]] {
        // Right after the header with no SysEx open, or after a closing F7.
        sink.unhandled(st == S::HEADER ? "(data) " : "", st);
        ++p;
        continue;
      }
      // The data bytes of messages (STATUS, STATUS_RUNNING, PARAMS).
      st = S::PARAMS;
      do {
        dataByte(*p++);
      } while (p != end && *p < 0x80);
      continue;
    }
    // A timestamp byte.
    const int low = *p++ & 0x7F;
    if (low < lastLow) high = (high + 128) % kTimestampModulo;
    lastLow = low;
    ts = high | static_cast<std::uint32_t>(low);
    timestamp_ = ts;
    if (p == end) {
      st = sysExOpen_ ? S::SYSEX_INT : S::TIMESTAMP;
      // An F7 read as a timestamp byte at the very end of the packet: no
      // timestamp byte ends a packet, so it is the SysEx's end without its
      // own timestamp byte.
      if (sysExOpen_ && end[-1] == kSysExEnd) {
        st = S::SYSEX_END;
        closeSysEx(sink);
      }
      break;
    }
    const std::uint8_t b = *p++;
    if (!sysExOpen_) {
      if (b == kSysExStart) {
        st = S::SYSEX;
        openSysEx();
        count = 0;
      } else if (b >= 0x80) {
        st = S::STATUS;
        startMessage(b);
      } else {
        st = S::STATUS_RUNNING;
        count = 0;  // a new message in running status
        dataByte(b);
      }
    } else if (b == kSysExEnd) {
      st = S::SYSEX_END;
      closeSysEx(sink);
    } else if (b >= kFirstRealTime) {
      // Delivered alone while the SysEx goes on.
      st = S::SYSTEM_RT;
      std::uint8_t one = b;
      if (lengthOfMessageType(b) == 1) sink.message(std::span(&one, 1), ts);
    } else if (b >= 0x80) {
      // The SysEx is broken off; the status byte begins a new message.
      breakSysEx(b, sink);
      if (b == kSysExStart) {
        st = S::SYSEX;
        openSysEx();
        count = 0;
      } else {
        st = S::STATUS;
        startMessage(b);
      }
    } else {
      // A timestamp byte before a data byte: the SysEx simply goes on,
      // with the run from that byte on.
      st = S::SYSEX;
      --p;
    }
  }
  bleHandlerState_ = st;
  runningStatus_ = running;
}

void BleMidiParser::openSysEx() {
  sysExBuffer_.clear();
  sysExBuffer_.push_back(kSysExStart);
  sysExBuffer_.giveRoom(maxSysEx_ - 1);
  sysExOpen_ = true;
  discardingSysEx_ = false;
  runningStatusCarries_ = false;
}

// A run of data bytes inside the open SysEx, copied in while it is
// scanned; answers where the run ended (a status byte, or end).
inline const std::uint8_t* BleMidiParser::appendSysExRun(const std::uint8_t* p, const std::uint8_t* end, Sink& sink) {
  if (static_cast<std::size_t>(end - p) > sysExBuffer_.room()) [[unlikely]] return appendSysExRunSlow(p, end, sink);
  const std::uint8_t* const stop = copyRun_(p, end, sysExBuffer_.write());
  sysExBuffer_.advance(static_cast<std::size_t>(stop - p));
  return stop;
}

// The run does not fit the room: the SysEx is discarded, or the run passes
// the cap, or the storage grows.
const std::uint8_t* BleMidiParser::appendSysExRunSlow(const std::uint8_t* p, const std::uint8_t* end, Sink& sink) {
  if (discardingSysEx_) return findStatusByte(p, end);
  const auto n = static_cast<std::size_t>(end - p);
  // Room is kept for the closing F7.
  if (sysExBuffer_.size() + n + 1 > maxSysEx_) return appendSysExRunAtCap(p, end, sink);
  sysExBuffer_.reserve(n);
  sysExBuffer_.giveRoom(maxSysEx_ - 1);
  const std::uint8_t* const stop = copyRun_(p, end, sysExBuffer_.write());
  sysExBuffer_.advance(static_cast<std::size_t>(stop - p));
  return stop;
}

const std::uint8_t* BleMidiParser::appendSysExRunAtCap(const std::uint8_t* p, const std::uint8_t* end, Sink& sink) {
  // Room is kept for the closing F7.
  const std::size_t room = maxSysEx_ - 1 - sysExBuffer_.size();
  sysExBuffer_.reserve(room);
  sysExBuffer_.giveRoom(maxSysEx_ - 1);
  const std::uint8_t* const stop = copyRun_(p, p + room, sysExBuffer_.write());
  sysExBuffer_.advance(static_cast<std::size_t>(stop - p));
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

void BleMidiParser::breakSysEx(std::uint8_t status, Sink& sink) {
  if (!discardingSysEx_) {
    sysExBuffer_.push_back(status);
    sink.broken(sysExBuffer_.view(), timestamp_);
  }
  endSysEx();
}

void BleMidiParser::dropSysEx(Sink& sink) {
  if (!discardingSysEx_) sink.broken(sysExBuffer_.view(), timestamp_);
  endSysEx();
}

void BleMidiParser::endSysEx() {
  sysExBuffer_.clear();
  sysExOpen_ = false;
  discardingSysEx_ = false;
}

}  // namespace hollin
