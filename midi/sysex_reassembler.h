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

#include <algorithm>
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
    size_ = 0;
    state_ = State::Idle;
  }

  bool receivingSysEx() const { return state_ == State::SysEx; }
  std::size_t buffered() const { return size_; }
  std::size_t maxSysExLength() const { return max_; }

 private:
  enum class State { Idle, SysEx, DiscardingSysEx };

  // Copies the run of data bytes from p on into the SysEx being received
  // and answers where the run ended (at a status byte or end). When the run
  // would pass the cap the SysEx is discarded (its bytes up to the cap go
  // to sink.broken) and the answer is where the rest of the run ends.
  const std::uint8_t* appendRunToSysEx(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t timestamp,
                                       Sink& sink);
  static void deliverAlone(std::uint8_t byte, Sink& sink);

  // The bytes so far: the first size_ of buffer_, which is grown ahead of
  // what is copied in (and never shrinks), so that a run is scanned and
  // copied in one pass.
  std::uint8_t* room(std::size_t n) {
    if (size_ + n > buffer_.size()) buffer_.resize(std::max(size_ + n, 2 * buffer_.size()));
    return buffer_.data() + size_;
  }
  void append(const std::uint8_t* from, const std::uint8_t* to);
  void push(std::uint8_t b) { *room(1) = b, ++size_; }
  std::span<std::uint8_t> bytes() { return {buffer_.data(), size_}; }
  // Hands the bytes so far to sink.message and starts afresh.
  void deliver(Sink& sink);

  std::vector<std::uint8_t> buffer_;
  std::size_t size_ = 0;
  State state_ = State::Idle;
  std::size_t max_;
};

}  // namespace hollin
