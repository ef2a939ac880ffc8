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
  void parseBLEPacket(std::span<const std::uint8_t> packet, Sink& sink) {
    // A continuation packet of a SysEx whose data bytes fit the room the
    // buffer gives (only while a SysEx is open and kept) goes in at once,
    // and is done when they fill it; the size test also leaves out packets
    // shorter than two bytes.
    if (packet.size() - 2 < sysExBuffer_.room() && (packet[0] & 0xC0) == 0x80 && packet[1] < 0x80) {
      const std::uint8_t* const p = packet.data() + 1;
      const std::uint8_t* const end = packet.data() + packet.size();
      const std::uint8_t* const stop = copyRun_(p, end, sysExBuffer_.write());
      sysExBuffer_.advance(static_cast<std::size_t>(stop - p));
      bleHandlerState_ = BLE_HANDLER_STATE::SYSEX;
      if (stop != end) parseMessages(stop, end, BLE_HANDLER_STATE::SYSEX, packet[0], sink);
      return;
    }
    parsePacket(packet, sink);
  }

  bool sysExOpen() const { return sysExOpen_; }
  std::size_t sysExBuffered() const { return sysExBuffer_.size(); }
  std::uint64_t timestamp() const { return timestamp_; }
  BLE_HANDLER_STATE state() const { return bleHandlerState_; }

 private:
  using S = BLE_HANDLER_STATE;
  [[gnu::noinline]] void parsePacket(std::span<const std::uint8_t> packet, Sink& sink);  // the rest
  // The packet from p on (p past its header byte, st HEADER, or at the
  // status byte that ended a continuation packet's run, st SYSEX).
  [[gnu::noinline]] void parseMessages(const std::uint8_t* p, const std::uint8_t* end, S st, std::uint8_t header,
                                       Sink& sink);
  void dropPacket(std::span<const std::uint8_t> packet, Sink& sink);  // not begun by a header byte
  void openSysEx();
  // Appends the run of data bytes from p on to the open SysEx; answers
  // where the run ended (a status byte, or end).
  const std::uint8_t* appendSysExRun(const std::uint8_t* p, const std::uint8_t* end, Sink& sink);
  [[gnu::noinline]] const std::uint8_t* appendSysExRunSlow(const std::uint8_t* p, const std::uint8_t* end, Sink& sink);
  const std::uint8_t* appendSysExRunAtCap(const std::uint8_t* p, const std::uint8_t* end, Sink& sink);  // the run passes the cap
  void discardSysEx(Sink& sink);  // the SysEx passed the cap
  void closeSysEx(Sink& sink);
  void breakSysEx(std::uint8_t status, Sink& sink);  // a status byte broke the open SysEx
  void dropSysEx(Sink& sink);                        // a dropped packet interrupted the open SysEx
  void endSysEx();

  // Persistent across packets.
  // The SysEx being received, store_[0, size()); a run of up to room()
  // bytes may be copied in at write() at once. The room is given while a
  // SysEx is open and kept (giveRoom), and reaches no further than the
  // storage's end and one byte below the cap (room for the closing F7);
  // a byte pushed takes it away until it is given again.
  class SysExBuffer {
   public:
    SysExBuffer() = default;
    SysExBuffer(const SysExBuffer&) = delete;  // write_ points into store_
    SysExBuffer& operator=(const SysExBuffer&) = delete;
    std::size_t size() const { return static_cast<std::size_t>(write_ - store_.data()); }
    std::span<std::uint8_t> view() { return {store_.data(), size()}; }
    std::size_t room() const { return room_; }
    std::uint8_t* write() { return write_; }
    void advance(std::size_t k) {  // k bytes copied in at write(), k <= room()
      write_ += k;
      room_ -= k;
    }
    // Storage for n more bytes at write(); the room is to be given again.
    void reserve(std::size_t n) {
      const std::size_t size = this->size();
      if (size + n > store_.size()) {
        store_.resize(std::max(size + n, store_.size() * 2));
        write_ = store_.data() + size;
      }
      room_ = 0;
    }
    void push_back(std::uint8_t b) {
      reserve(1);
      *write_++ = b;
    }
    void giveRoom(std::size_t keep) {  // keep: the most bytes kept, the F7 left out
      const std::size_t top = std::min(store_.size(), keep);
      const std::size_t size = this->size();
      room_ = top > size ? top - size : 0;
    }
    void clear() {
      write_ = store_.data();
      room_ = 0;
    }
    void release() {
      store_ = {};
      clear();
    }

   private:
    std::vector<std::uint8_t> store_;
    std::uint8_t* write_ = nullptr;
    std::size_t room_ = 0;
  };
  SysExBuffer sysExBuffer_;
  bool sysExOpen_ = false;        // a SysEx has begun and not ended
  bool discardingSysEx_ = false;  // the open SysEx passed the cap: its bytes are dropped
  std::uint64_t timestamp_ = 0;
  const std::size_t maxSysEx_;
  // copyDataBytes of the scan path chosen when the parser was made.
  const std::uint8_t* (*const copyRun_)(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t* dst);
  std::uint8_t runningStatus_ = 0;
  bool runningStatusCarries_ = false;  // no SysEx or system common message since it was set
  BLE_HANDLER_STATE bleHandlerState_ = BLE_HANDLER_STATE::HEADER;  // where the last packet ended
};

}  // namespace hollin
