// Turns BLE MIDI packets (header byte, timestamp bytes, MIDI bytes) into
// complete MIDI messages: channel and system messages with the peripheral's
// 13-bit millisecond timestamp, System Exclusive messages whole, from F0 to
// F7, however many packets they spanned (with timestamp 0).
//
// The packet layout is the published BLE-MIDI one: a header byte (bit 7
// set, bits 5-0 the high six bits of the timestamp), then messages, each
// normally preceded by a timestamp byte (bit 7 set, bits 6-0 the low seven
// bits). Rules beyond the layout:
//  - running status: data bytes after a complete message, without a new
//    status byte, form the next message of the last channel status (80-EF);
//    within a packet, system common and real-time bytes neither set nor
//    cancel it. It carries into the next packet (some senders rely on that,
//    and no packet in the published layout has a data byte right after its
//    first timestamp byte, so a compliant stream cannot be misread), except
//    after a SysEx or a system common message; a data byte that still has
//    no status is dropped with a diagnostic;
//  - a packet whose first byte is not a header byte (bit 7 set, bit 6
//    clear) is dropped whole, with a diagnostic; a SysEx it interrupts is
//    broken off (a corrupted packet must not be joined into a message that
//    is then delivered as whole);
//  - a timestamp whose low part is smaller than the previous one of the
//    same packet has passed a multiple of 128 ms: the high part goes up by
//    one (modulo 8192 ms);
//  - inside an open SysEx, a timestamp byte is stored and the byte after it
//    decides: F7 closes the SysEx, F8-FF are delivered on their own while
//    the SysEx goes on, any other status byte breaks the SysEx (its bytes
//    are discarded with a diagnostic) and starts a new message, and a data
//    byte continues the SysEx; an F7 that is the last byte of a packet ends
//    the SysEx even without its timestamp byte (a timestamp byte is never
//    the last byte of a packet);
//  - a SysEx longer than the cap is discarded, and so is the rest of it;
//  - a data byte that fits no message is dropped (with a diagnostic line
//    when it stands right after the header or after a closing F7).
//
// Pure and single-threaded: one parser per connection, fed from one queue.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace hollin {

// The parser's state within one packet; its printed form is the case name.
enum class BLE_HANDLER_STATE : std::uint8_t {
  HEADER,
  TIMESTAMP,
  STATUS,
  STATUS_RUNNING,
  PARAMS,
  SYSTEM_RT,
  SYSEX,
  SYSEX_END,
  SYSEX_INT,
};

inline constexpr std::array<std::string_view, 9> kBleHandlerStateNames = {
    "HEADER", "TIMESTAMP", "STATUS", "STATUS_RUNNING", "PARAMS", "SYSTEM_RT", "SYSEX", "SYSEX_END", "SYSEX_INT",
};
static_assert(kBleHandlerStateNames.size() == static_cast<std::size_t>(BLE_HANDLER_STATE::SYSEX_INT) + 1,
              "one name per parser state");

constexpr std::string_view stateName(BLE_HANDLER_STATE state) {
  return kBleHandlerStateNames[static_cast<std::size_t>(state)];
}

// The length of the message that a status byte begins, status included; 0
// for data bytes and for F0, F4, F5, F7, F9 and FD.
constexpr std::size_t lengthOfMessageType(std::uint8_t status) {
  if (status >= 0x80 && status <= 0xBF) return 3;
  if (status >= 0xC0 && status <= 0xDF) return 2;
  if (status >= 0xE0 && status <= 0xEF) return 3;
  switch (status) {
    case 0xF1:
    case 0xF3:
      return 2;
    case 0xF2:
      return 3;
    case 0xF6:
    case 0xF8:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFE:
    case 0xFF:
      return 1;
    default:
      return 0;
  }
}

class BleMidiParser {
 public:
  // Longest SysEx delivered, F0 and F7 included: the same cap as the MIDI
  // system connections' reassembler.
  static constexpr std::size_t kDefaultMaxSysExLength = 65536;

  class Sink {
   public:
    // One complete message; the bytes are valid during the call only.
    virtual void message(std::span<std::uint8_t> bytes, std::uint64_t timestamp) = 0;
    // A SysEx was discarded: its bytes so far (with the breaking status
    // byte, when one broke it), and the timestamp stored last.
    virtual void broken(std::span<const std::uint8_t> discarded, std::uint64_t timestamp) = 0;
    // A byte that fits no message was dropped: "(data) " with the state
    // HEADER for a data byte right after the header, "" with SYSEX_END for
    // one right after a closing F7.
    virtual void unhandled(std::string_view prefix, BLE_HANDLER_STATE state) = 0;
    // A packet that does not begin with a header byte was dropped.
    virtual void droppedPacket(std::span<const std::uint8_t> /*packet*/) {}

   protected:
    ~Sink() = default;
  };

  explicit BleMidiParser(std::size_t maxSysExLength = kDefaultMaxSysExLength);

  // Parses the bytes of one notification. Packets shorter than two bytes are
  // ignored and change nothing.
  void parseBLEPacket(std::span<const std::uint8_t> packet, Sink& sink);

  bool sysExOpen() const { return sysExOpen_; }
  std::size_t sysExBuffered() const { return sysExBuffer_.size(); }
  std::uint64_t timestamp() const { return timestamp_; }
  BLE_HANDLER_STATE state() const { return bleHandlerState_; }

 private:
  // The packet from p on (p past its header byte), byte by byte but for
  // the runs of SysEx data bytes.
  [[gnu::noinline]] void parseMessages(const std::uint8_t* p, std::span<const std::uint8_t> packet, Sink& sink);
  void dropPacket(std::span<const std::uint8_t> packet, Sink& sink);  // not begun by a header byte
  void storeTimestamp(std::uint8_t b);
  void startMessage(std::uint8_t status, Sink& sink);  // a status byte after a timestamp byte
  void dataByte(std::uint8_t b, Sink& sink);           // a data byte of a non-SysEx message
  void deliverMessage(Sink& sink);
  void openSysEx();
  void appendSysEx(std::uint8_t b, Sink& sink);
  // Appends the run of data bytes from p on; answers where the run ended.
  const std::uint8_t* appendSysExRun(const std::uint8_t* p, const std::uint8_t* end, Sink& sink);
  const std::uint8_t* appendSysExRunAtCap(const std::uint8_t* p, const std::uint8_t* end, Sink& sink);  // the run passes the cap
  void discardSysEx(Sink& sink);  // the SysEx passed the cap
  void closeSysEx(Sink& sink);
  void breakSysEx(Sink& sink);  // a dropped packet interrupted the open SysEx

  // Persistent across packets.
  // The SysEx being received; grown ahead of the bytes a run copies in.
  class Buffer {
   public:
    std::size_t size() const { return size_; }
    std::uint8_t* data() { return data_.data(); }
    std::span<std::uint8_t> view() { return {data_.data(), size_}; }
    void clear() { size_ = 0; }
    void release() {
      size_ = 0;
      data_ = {};
    }
    void push_back(std::uint8_t b) {
      reserve(size_ + 1);
      data_[size_++] = b;
    }
    // Room for n more bytes at end(); grow(k) then counts k of them in.
    void reserve(std::size_t n) {
      if (n > data_.size()) data_.resize(std::max(n, data_.size() * 2));
    }
    std::uint8_t* end() { return data_.data() + size_; }
    void grow(std::size_t k) { size_ += k; }

   private:
    std::vector<std::uint8_t> data_;
    std::size_t size_ = 0;
  };
  Buffer sysExBuffer_;
  bool sysExOpen_ = false;      // a SysEx has begun and not ended
  bool discardingSysEx_ = false;  // the open SysEx passed the cap: its bytes are dropped
  std::uint64_t timestamp_ = 0;
  const std::size_t maxSysEx_;
  // copyDataBytes of the scan path chosen when the parser was made.
  const std::uint8_t* (*const copyRun_)(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t* dst);
  std::uint8_t runningStatus_ = 0;
  bool runningStatusCarries_ = false;  // no SysEx or system common message since it was set

  // Per packet.
  BLE_HANDLER_STATE bleHandlerState_ = BLE_HANDLER_STATE::HEADER;
  std::uint32_t high_ = 0;  // timestamp bits 12-7, as the header and any wrap give them
  int lastLow_ = -1;        // low part of the packet's previous timestamp byte, -1 before the first

  // The non-SysEx message being received.
  std::array<std::uint8_t, 3> bleMidiBuffer_{};
  std::size_t bleMidiCount_ = 0;         // bytes in bleMidiBuffer_
  std::size_t bleMidiPacketLength_ = 0;  // expected length; 0: data bytes are dropped
};

}  // namespace hollin
