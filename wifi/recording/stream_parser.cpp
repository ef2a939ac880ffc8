/*
 * Cuts a byte stream into headers and bodies with a state machine that keeps its place between
 * reads. feed() first checks whether the read interrupts a body, then consume() hands the bytes to
 * the handler of the current state until they are used up or the stream ends. Recognised headers
 * meet in take(), which picks the next state and tells the listener. The listener is called
 * synchronously, on the thread that feeds.
 */
#include "wifi/recording/stream_parser.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace recording {
namespace {

struct TagName {
  char text[4];
  BlockTag tag;
};

constexpr TagName kTags[] = {
    {{'W', 'A', 'V', 'E'}, BlockTag::Wave}, {{'S', 'T', 'T', 'W'}, BlockTag::Start},
    {{'E', 'N', 'D', 'W'}, BlockTag::End},  {{'F', 'A', 'I', 'L'}, BlockTag::Fail},
    {{'W', 'F', 'U', 'L'}, BlockTag::Full},
};

// The table names every tag once, in the order of the enum (1, 2, ...).
constexpr bool namesEveryTagInOrder() {
  for (std::size_t i = 0; i < std::size(kTags); ++i) {
    if (static_cast<int>(kTags[i].tag) != static_cast<int>(i) + 1) return false;
  }
  return true;
}
// The size check relies on Full being the last enumerator: five names against the value 5.
static_assert(std::size(kTags) == static_cast<std::size_t>(BlockTag::Full) && namesEveryTagInOrder(),
              "kTags and BlockTag disagree");

}  // namespace

// The caller must supply 8 readable bytes. Length bytes 00 10 00 00 give 4096.
std::optional<BlockHeader> readHeader(const unsigned char* bytes) {
  for (const TagName& name : kTags) {
    if (std::memcmp(bytes, name.text, 4) != 0) continue;
    const std::uint32_t length = std::uint32_t(bytes[4]) | std::uint32_t(bytes[5]) << 8 |
                                 std::uint32_t(bytes[6]) << 16 | std::uint32_t(bytes[7]) << 24;
    return BlockHeader{name.tag, length};
  }
  return std::nullopt;
}

StreamParser::StreamParser(Listener& listener, std::uint32_t maxBodyLength)
    : listener_(listener), maxBodyLength_(maxBodyLength) {}

void StreamParser::feed(const unsigned char* data, std::size_t length) {
  if (state_ == State::Ended || length == 0) return;
  // A read shorter than 8 bytes cannot show a whole header, so inside a body it is taken as audio.
  if (state_ == State::Body && length >= kHeaderSize) {
    const std::optional<BlockHeader> header = readHeader(data);
    if (header && (header->tag != BlockTag::Wave || header->length <= maxBodyLength_)) {
      cutBodyShort();
      take(*header);
      data += kHeaderSize;
      length -= kHeaderSize;
    }
  }
  consume(data, length);
}

// Each handler reports how many bytes it used and may change the state, so one read can finish a
// body, pass a header and begin the next body.
void StreamParser::consume(const unsigned char* data, std::size_t length) {
  std::size_t position = 0;
  while (position < length) {
    switch (state_) {
      case State::Body:
        position += consumeBody(data + position, length - position);
        break;
      case State::Header:
        position += consumeHeader(data + position, length - position);
        break;
      case State::Searching:
        position += consumeSearching(data + position, length - position);
        break;
      case State::Ended:
        return;
    }
  }
}

// Takes no more than the body still lacks: with 4000 of 4096 bytes held, a read of 200 gives 96
// here and leaves 104 for the next header.
std::size_t StreamParser::consumeBody(const unsigned char* data, std::size_t length) {
  const std::size_t count = std::min<std::size_t>(length, bodyLength_ - body_.size());
  body_.insert(body_.end(), data, data + count);
  if (body_.size() == bodyLength_) {
    listener_.onBody(body_.data(), body_.size(), false);
    body_.clear();
    state_ = State::Header;
    headerHeld_ = 0;
  }
  return count;
}

std::size_t StreamParser::consumeHeader(const unsigned char* data, std::size_t length) {
  const std::size_t count = std::min(length, kHeaderSize - headerHeld_);
  std::memcpy(header_ + headerHeld_, data, count);
  headerHeld_ += count;
  if (headerHeld_ < kHeaderSize) return count;
  headerHeld_ = 0;
  if (const std::optional<BlockHeader> header = readHeader(header_)) {
    take(*header);
    return count;
  }
  // No header: these bytes begin the next body of the same length. They go
  // through the body again, so a body shorter than 8 bytes ends inside them
  // and the rest is read as the next header. This nests at most once: the
  // 8 bytes cannot complete another header after completing a body.
  unsigned char bytes[kHeaderSize];
  // The copy is needed because the nested consume() can write to header_ while it reads these
  // bytes. With a body length of 4, the first 4 bytes complete a body and the last 4 are stored at
  // the start of header_.
  std::memcpy(bytes, header_, kHeaderSize);
  state_ = State::Body;
  consume(bytes, kHeaderSize);
  return count;
}

std::size_t StreamParser::consumeSearching(const unsigned char* data, std::size_t length) {
  std::size_t position = 0;
  while (position < length && state_ == State::Searching) {
    header_[headerHeld_++] = data[position++];
    if (headerHeld_ < kHeaderSize) continue;
    if (const std::optional<BlockHeader> header = readHeader(header_)) {
      headerHeld_ = 0;
      take(*header);
    } else {
      // Slides the 8-byte window on by one and keeps the other 7 bytes, so a header is found at
      // any offset, also across reads.
      std::memmove(header_, header_ + 1, kHeaderSize - 1);
      headerHeld_ = kHeaderSize - 1;
    }
  }
  return position;
}

// The state is set before the listener is called, so ended() and armed() already answer for this
// header during the call.
void StreamParser::take(const BlockHeader& header) {
  headerHeld_ = 0;
  switch (header.tag) {
    case BlockTag::Wave:
      if (header.length > maxBodyLength_) {
        state_ = State::Ended;
        listener_.onStreamError(header.length);
        return;
      }
      armed_ = true;
      bodyLength_ = header.length;
      body_.clear();
      // A zero length must not enter Body: an empty body completes without using a byte, and 8
      // unrecognised bytes would then make consumeHeader() and consume() call each other without
      // end.
      state_ = header.length > 0 ? State::Body : State::Searching;
      listener_.onHeader(header);
      return;
    case BlockTag::Start:
      armed_ = true;
      state_ = State::Searching;
      listener_.onHeader(header);
      return;
    case BlockTag::End:
    case BlockTag::Fail:
    case BlockTag::Full:
      state_ = State::Ended;
      listener_.onHeader(header);
      return;
  }
}

void StreamParser::cutBodyShort() {
  // Nothing is handed on when the header arrives before the first byte of the body.
  if (!body_.empty()) listener_.onBody(body_.data(), body_.size(), true);
  body_.clear();
}

}  // namespace recording
