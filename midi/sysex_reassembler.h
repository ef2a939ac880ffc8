// Turns the bytes of a MIDI input, packet by packet, into the chunks that
// the receive callbacks get:
//  - a System Exclusive message, F0 to F7, whole, however it was split over
//    packets and packet lists;
//  - a real-time byte (F8 to FF) that stands inside a SysEx, on its own,
//    while the SysEx goes on;
//  - every other byte as it came, as one chunk per packet: the bytes before
//    an F0 (delivered before the SysEx begins) and those after an F7.
// A status byte inside a SysEx breaks it: the bytes so far are discarded
// with that byte. A SysEx longer than the cap is discarded, and so are its
// data bytes up to the next status byte.
//
// Pure and single-threaded: one reassembler per input, fed from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hollin {

class SysExReassembler {
 public:
  // Longest SysEx delivered, F0 and F7 included: the length of the longest
  // packet, well above the 4017-byte messages of the instrument's protocols.
  static constexpr std::size_t kDefaultMaxSysExLength = 65536;

  class Sink {
   public:
    // One chunk; the bytes are valid during the call only.
    virtual void message(std::span<std::uint8_t> bytes) = 0;
    // A SysEx was discarded: its bytes (with the breaking status byte, when
    // one broke it) and the timestamp of the packet where it broke.
    virtual void broken(std::span<const std::uint8_t> discarded, std::uint64_t timestamp) = 0;

   protected:
    ~Sink() = default;
  };

  explicit SysExReassembler(std::size_t maxSysExLength = kDefaultMaxSysExLength);

  // Feeds the bytes of one packet.
  void feed(std::span<const std::uint8_t> packet, std::uint64_t timestamp, Sink& sink);

  // Forgets a SysEx in progress (its bytes are not delivered), as when the
  // bytes' source starts afresh.
  void reset() {
    buffer_.clear();
    state_ = State::Idle;
  }

  bool receivingSysEx() const { return state_ == State::SysEx; }
  std::size_t buffered() const { return buffer_.size(); }
  std::size_t maxSysExLength() const { return max_; }

 private:
  enum class State { Idle, SysEx, DiscardingSysEx };

  // Appends [from, to) to the SysEx being received; false (and the SysEx
  // discarded) when that would pass the cap.
  bool appendToSysEx(const std::uint8_t* from, const std::uint8_t* to, std::uint64_t timestamp, Sink& sink);
  static void deliverAlone(std::uint8_t byte, Sink& sink);

  std::vector<std::uint8_t> buffer_;
  State state_ = State::Idle;
  std::size_t max_;
};

}  // namespace hollin
