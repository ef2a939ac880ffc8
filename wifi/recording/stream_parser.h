// The instrument's audio stream, cut into its tagged blocks.
//
// The stream is a sequence of blocks, each an 8-byte header (four ASCII
// tag characters and the body length, unsigned 32-bit little-endian) and a
// body. Only "WAVE" blocks have a body that matters: 16-bit stereo PCM.
// "STTW" arms the recording; "ENDW", "WFUL" and "FAIL" end it.
//
// The parser takes the stream in reads of any size: a header split across
// reads is held until it is whole, and a body is collected across as many
// reads as it takes. Where a read begins matters in one case only, the
// cut-short body below (the instrument begins a read with a header when it
// gives up on a block). It never looks outside the read it is given. It
// knows nothing of sockets, files or threads.
//
// Where the stream does not follow the rule of header, body, header:
//   - bytes before the first recognised header are skipped, one byte at a
//     time, until a recognised header is found;
//   - after "STTW", and after a "WAVE" header whose length is 0, the bytes
//     are searched in the same way for the next recognised header (these
//     blocks carry no body the recorder would use);
//   - after a complete "WAVE" body, 8 bytes that are no header begin a new
//     body of the same length (the instrument's blocks keep their length);
//   - a read that begins with a whole recognised header while a body is
//     still incomplete cuts that body short: the bytes held so far are
//     handed on as a short body, then the header is taken. The instrument
//     starts a read with a header when it gave up on a block;
//   - a "WAVE" header whose length is above the cap is a stream error: the
//     parser stops taking the stream. (At the start of a read inside a
//     body such bytes are taken as audio, not as a header.)
// After an end tag or a stream error every later byte is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace recording {

enum class BlockTag : int {
  Wave = 1,   // "WAVE": an audio block
  Start = 2,  // "STTW": the instrument has started
  End = 3,    // "ENDW": the stream has ended
  Fail = 4,   // "FAIL": the instrument reports a failure
  Full = 5,   // "WFUL": the stream has ended
};

struct BlockHeader {
  BlockTag tag;
  std::uint32_t length;  // body length in bytes
};

inline constexpr std::size_t kHeaderSize = 8;

// Longest "WAVE" body taken: about six seconds of audio. The length field
// is outside input; a longer one is a stream error.
inline constexpr std::uint32_t kMaxBodyLength = 1u << 20;

// The header in bytes[0, 8) if its tag is one of the five.
std::optional<BlockHeader> readHeader(const unsigned char* bytes);

class StreamParser {
 public:
  class Listener {
   public:
    // A "WAVE" body, complete or cut short by a header at the start of a
    // read. The bytes are lent for the call.
    virtual void onBody(const unsigned char* data, std::size_t length, bool cutShort) = 0;
    // Every recognised header that is taken, in stream order (after the
    // short body it cut, if any).
    virtual void onHeader(const BlockHeader& header) = 0;
    // A "WAVE" header with a length above the cap; nothing more follows.
    virtual void onStreamError(std::uint32_t length) = 0;

   protected:
    ~Listener() = default;
  };

  explicit StreamParser(Listener& listener, std::uint32_t maxBodyLength = kMaxBodyLength);

  // One read of the stream.
  void feed(const unsigned char* data, std::size_t length);

  // An end tag or a stream error has been taken.
  bool ended() const { return state_ == State::Ended; }
  // A "STTW" or "WAVE" header has been taken.
  bool armed() const { return armed_; }
  // Bytes of the body being collected.
  std::size_t heldBodyLength() const { return body_.size(); }
  // Memory taken by the body buffer; it follows the bytes received, not
  // the length the header announced.
  std::size_t heldBodyCapacity() const { return body_.capacity(); }
  // Forgets the body being collected, without handing it on.
  void dropHeldBody() { body_.clear(); }

 private:
  enum class State {
    Searching,  // looking for a recognised header at every byte
    Header,     // collecting the 8 bytes after a complete body
    Body,       // collecting a "WAVE" body
    Ended,
  };

  void consume(const unsigned char* data, std::size_t length);
  std::size_t consumeBody(const unsigned char* data, std::size_t length);
  std::size_t consumeHeader(const unsigned char* data, std::size_t length);
  std::size_t consumeSearching(const unsigned char* data, std::size_t length);
  void take(const BlockHeader& header);
  void cutBodyShort();

  Listener& listener_;
  std::uint32_t maxBodyLength_;
  State state_ = State::Searching;
  bool armed_ = false;
  std::uint32_t bodyLength_ = 0;      // of the last "WAVE" header
  std::vector<unsigned char> body_;   // grows as the body's bytes arrive
  unsigned char header_[kHeaderSize] = {};
  std::size_t headerHeld_ = 0;        // bytes of header_ filled
};

}  // namespace recording
