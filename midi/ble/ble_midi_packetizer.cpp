#include "midi/ble/ble_midi_packetizer.h"

#include "midi/ble/ble_midi_parser.h"
#include "midi/midi_bytes.h"

namespace hollin {
namespace {

constexpr std::uint8_t kHeader = 0x80;     // timestamp 0, high part
constexpr std::uint8_t kTimestamp = 0x80;  // timestamp 0, low part
using midi_bytes::kFirstRealTime;
using midi_bytes::kLastChannelStatus;
using midi_bytes::kSysExEnd;
using midi_bytes::kSysExStart;

class Builder {
 public:
  Builder(std::size_t writeLength, std::vector<BlePacket>& out) : w_(writeLength), out_(out) {}

  std::size_t room() const { return current_.empty() ? w_ - 1 : w_ - current_.size(); }

  // Ends the current packet, if any.
  void flush() {
    if (!current_.empty()) out_.push_back(std::move(current_));
    current_.clear();
  }
  // Makes sure n more bytes fit, beginning a new packet when they do not.
  void reserve(std::size_t n) {
    if (room() < n) flush();
    if (current_.empty()) current_.push_back(kHeader);
  }
  void put(std::uint8_t b) { current_.push_back(b); }

 private:
  const std::size_t w_;
  std::vector<BlePacket>& out_;
  BlePacket current_;
};

}  // namespace

BlePackResult packBleMidiMessage(std::span<const std::uint8_t> message, std::size_t writeLength,
                                 std::vector<BlePacket>& packets) {
  if (writeLength < kMinimumBleWriteLength) return BlePackResult::WriteLengthTooSmall;
  std::vector<BlePacket> made;
  Builder builder(writeLength, made);

  bool inSysEx = false;
  std::uint8_t runningStatus = 0;  // last channel status of the message
  bool packetRunning = false;      // the current packet's messages run in runningStatus
  std::size_t dataLeft = 0;        // data bytes still missing from the message being built
  std::vector<std::uint8_t> deferred;  // real-time bytes that came inside a channel or system message

  // A status byte in a packet of its own.
  auto beginStatus = [&](std::uint8_t status) {
    builder.flush();
    builder.reserve(2);
    builder.put(kTimestamp);
    builder.put(status);
  };
  auto emitDeferred = [&] {
    for (std::uint8_t rt : deferred) beginStatus(rt);
    if (!deferred.empty()) packetRunning = false;
    deferred.clear();
  };

  for (const std::uint8_t b : message) {
    if (inSysEx) {
      if (b < 0x80) {
        builder.reserve(1);
        builder.put(b);
        continue;
      }
      if (b == kSysExEnd || b >= kFirstRealTime) {
        builder.reserve(2);
        builder.put(kTimestamp);
        builder.put(b);
        if (b == kSysExEnd) inSysEx = false;
        continue;
      }
      inSysEx = false;  // a status byte ends the unterminated SysEx; it goes on as a message
    }
    if (b >= kFirstRealTime) {
      if (dataLeft > 0) {
        deferred.push_back(b);  // after the message it interrupts
      } else {
        beginStatus(b);
        packetRunning = false;
      }
      continue;
    }
    if (b >= 0x80) {
      emitDeferred();
      beginStatus(b);
      if (b == kSysExStart) {
        inSysEx = true;
        packetRunning = false;
        dataLeft = 0;
        continue;
      }
      if (b <= kLastChannelStatus) runningStatus = b;
      packetRunning = b <= kLastChannelStatus;
      const std::size_t length = lengthOfMessageType(b);
      dataLeft = length > 1 ? length - 1 : 0;
      continue;
    }
    // A data byte outside a SysEx.
    if (dataLeft == 0) {
      // The next message in running status, whole in one packet: after the
      // messages of its status in this packet, or in a new packet that
      // repeats the status byte.
      if (runningStatus == 0) return BlePackResult::DataWithoutStatus;
      dataLeft = lengthOfMessageType(runningStatus) - 1;
      if (!packetRunning || builder.room() < dataLeft) {
        beginStatus(runningStatus);
        packetRunning = true;
      }
    }
    builder.put(b);
    if (--dataLeft == 0) emitDeferred();
  }
  emitDeferred();
  builder.flush();
  for (BlePacket& packet : made) packets.push_back(std::move(packet));
  return BlePackResult::Packed;
}

}  // namespace hollin
