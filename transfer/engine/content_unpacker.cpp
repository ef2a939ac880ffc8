/*
 * Reads received data messages back into descriptions and bytes. Sounds, elements and waveforms
 * arrive whole: their length is checked, the data between the fields and the trailer is decoded,
 * and readHead collects the shared fields. Samples and projects come in packets, so their
 * description is taken from packet 0 alone, while packetData exposes each packet's encoded bytes.
 * Those can go through one SevenBitStreamDecoder in packet order, ending with finish, because a
 * group of eight may be cut between packets.
 */
#include "transfer/engine/content_unpacker.h"

#include <carrow.h>

#include <algorithm>
#include <array>

#include "transfer/content/uuid.h"
#include "transfer/framing/fields.h"
#include "transfer/framing/protocol.h"

namespace carrow {
namespace {

using namespace fields;

// A 50-byte tag field decoded into a zeroed buffer longer than the 43
// bytes it can hold, so that the text always ends.
std::string readTag(std::span<const uint8_t> message, size_t offset) {
  std::array<char, kTagFieldSize + 1> text{};
  decode7BitArrayToString(&message[offset], static_cast<uint16_t>(kTagFieldSize), text.data());
  // Building from the pointer stops at the first zero byte, which drops the padding.
  return std::string(text.data());
}

// The description head at offsets 9-137; the caller has checked that the
// message reaches that far.
DescriptionHead readHead(std::span<const uint8_t> message) {
  DescriptionHead head;
  // Two seven-bit halves, high one first: bytes 64 and 5 give 64 * 128 + 5 = 8197.
  head.contentNumber = message[kContentNumber] * 128 + message[kContentNumber + 1];
  UuidBytes uuid{};
  // As long as the encoded field, so the decoded bytes, which are fewer, cannot overrun it; only
  // the first 16 form the UUID.
  std::array<uint8_t, kUuidSize> decoded{};
  decode7BitArrayToBinary(&message[kUuid], static_cast<uint16_t>(kUuidSize), decoded.data());
  std::copy_n(decoded.begin(), uuid.size(), uuid.begin());
  head.uuid = formatUuid(uuid);
  // Orders of 2^31 and above come out negative.
  head.order = static_cast<int32_t>(decode7BitArrayTo32BitInteger(&message[kOrder]));
  head.tag1 = readTag(message, kTag1);
  head.tag2 = readTag(message, kTag2);
  return head;
}

// The single-message data from dataOffset to the checksum, decoded; nothing
// when there is more than the format allows.
std::optional<std::vector<uint8_t>> readSingleData(std::span<const uint8_t> message, size_t dataOffset) {
  // The caller must have checked that the message reaches dataOffset plus the trailer; a shorter
  // one would make this subtraction wrap.
  const size_t encoded = message.size() - dataOffset - kBulkTrailerSize;
  if (getDecodedByteCount(static_cast<uint32_t>(encoded)) > kMaxSingleMessageData) return std::nullopt;
  return decodeSevenBit(message.subspan(dataOffset, encoded));
}

}  // namespace

std::optional<UnpackedPiece<SoundDescription>> unpackSound(std::span<const uint8_t> message) {
  // A sound has a fixed length, so a longer message is refused as well as a shorter one.
  if (message.size() != kSoundMessageSize) return std::nullopt;
  std::optional<std::vector<uint8_t>> data = readSingleData(message, kSoundData);
  if (!data) return std::nullopt;
  UnpackedPiece<SoundDescription> piece;
  piece.description = SoundDescription{readHead(message), message[kFlags] != 0, message[kFlags + 1] != 0};
  piece.data = std::move(*data);
  return piece;
}

std::optional<UnpackedPiece<ElementDescription>> unpackElement(std::span<const uint8_t> message) {
  if (message.size() != kElementMessageSize) return std::nullopt;
  std::optional<std::vector<uint8_t>> data = readSingleData(message, kElementData);
  if (!data) return std::nullopt;
  UnpackedPiece<ElementDescription> piece;
  piece.description =
      ElementDescription{readHead(message), message[kFlags], message[kFlags + 1] != 0, message[kFlags + 2] != 0};
  piece.data = std::move(*data);
  return piece;
}

std::optional<UnpackedPiece<WaveformDescription>> unpackWaveform(std::span<const uint8_t> message) {
  // Only a lower bound, since the data length varies; readSingleData sets the upper one.
  if (message.size() < kMinWaveformMessageSize) return std::nullopt;
  std::optional<std::vector<uint8_t>> data = readSingleData(message, kWaveformData);
  if (!data) return std::nullopt;
  UnpackedPiece<WaveformDescription> piece;
  piece.description =
      WaveformDescription{readHead(message), message[kFlags], message[kFlags + 1], message[kFlags + 2] != 0};
  piece.data = std::move(*data);
  return piece;
}

std::optional<SampleDescription> unpackSampleDescription(std::span<const uint8_t> message, uint32_t dataSize) {
  if (message.size() < kMinFirstSamplePacketSize) return std::nullopt;
  SampleDescription description;
  description.waveformNumber = message[kContentNumber] * 128 + message[kContentNumber + 1];
  description.keybankNumber = decode7BitArrayTo16BitInteger(&message[kSampleKeybank]);
  // Capped because the field is signed: a size of 3000000000 becomes 2147483647 instead of a
  // negative number.
  description.dataSize = static_cast<int32_t>(std::min<uint32_t>(dataSize, INT32_MAX));
  return description;
}

std::optional<ProjectDescription> unpackProjectDescription(std::span<const uint8_t> message,
                                                           const std::string& uuid) {
  if (message.size() < kMinFirstProjectPacketSize) return std::nullopt;
  // The head's content number and UUID are decoded too but not carried over.
  const DescriptionHead head = readHead(message);
  ProjectDescription description;
  description.uuid = uuid;
  description.order = head.order;
  description.tag1 = head.tag1;
  description.tag2 = head.tag2;
  description.commercial = message[kFlags] != 0;
  for (size_t k = 0; k < description.partSoundNumbers.size(); ++k) {
    description.partSoundNumbers[k] = decode7BitArrayTo16BitInteger(&message[kProjectSoundNumbers + 2 * k]);
  }
  for (size_t k = 0; k < description.elementSampleNumbers.size(); ++k) {
    description.elementSampleNumbers[k] =
        decode7BitArrayTo16BitInteger(&message[kProjectSampleNumbers + 2 * k]);
  }
  return description;
}

std::optional<std::span<const uint8_t>> packetData(std::span<const uint8_t> message, size_t dataOffset) {
  // A packet with no data passes and gives an empty span, which differs from nothing. The span is
  // a view into message and lasts no longer than its bytes.
  if (message.size() < dataOffset + kBulkTrailerSize) return std::nullopt;
  return message.subspan(dataOffset, message.size() - dataOffset - kBulkTrailerSize);
}

std::vector<uint8_t> decodeSevenBit(std::span<const uint8_t> encoded) {
  std::vector<uint8_t> decoded(getDecodedByteCount(static_cast<uint32_t>(std::min<size_t>(encoded.size(), UINT32_MAX))));
  // Whole groups of eight at a time, in runs that fit the codec's 16-bit
  // counts.
  constexpr size_t kRun = 8 * 4096;
  size_t in = 0;
  size_t out = 0;
  while (in < encoded.size()) {
    // A run of 32768 is a multiple of eight, so no group is split between calls. For 40000 bytes
    // the runs are 32768 and 7232, giving 28672 + 6328 = 35000 decoded bytes.
    const size_t n = std::min(kRun, encoded.size() - in);
    out += decode7BitArrayToBinary(encoded.data() + in, static_cast<uint16_t>(n), decoded.data() + out);
    in += n;
  }
  // Trims the vector to what the codec reported.
  decoded.resize(out);
  return decoded;
}

// Completes the pending group first, then decodes the whole groups of the slice, then keeps the
// rest. With 3 bytes pending and 10 arriving, 5 complete the group and yield 7 decoded bytes, and
// the other 5 stay pending.
std::span<const uint8_t> SevenBitStreamDecoder::push(std::span<const uint8_t> encoded) {
  // A slice decodes to at most 7 bytes for each of its own bytes and the
  // pending ones' group.
  const size_t most = (pendingSize_ + encoded.size()) / kGroup * 7;
  // The buffer only grows here, so later slices of similar size need no allocation. Growing may
  // move it, which is one reason earlier spans expire.
  if (decoded_.size() < most) decoded_.resize(most);
  size_t out = 0;
  if (pendingSize_ > 0) {
    const size_t taken = std::min(kGroup - pendingSize_, encoded.size());
    std::copy_n(encoded.begin(), taken, pending_.begin() + pendingSize_);
    pendingSize_ += taken;
    encoded = encoded.subspan(taken);
    // The slice was too short to complete the group; its bytes are already stored for the next
    // call.
    if (pendingSize_ < kGroup) return {};
    out += decode7BitArrayToBinary(pending_.data(), static_cast<uint16_t>(kGroup), decoded_.data());
    pendingSize_ = 0;
  }
  // Whole groups, in runs that fit the codec's 16-bit counts.
  constexpr size_t kRun = kGroup * 4096;
  size_t whole = encoded.size() / kGroup * kGroup;
  for (size_t in = 0; in < whole;) {
    const size_t n = std::min(kRun, whole - in);
    out += decode7BitArrayToBinary(encoded.data() + in, static_cast<uint16_t>(n), decoded_.data() + out);
    in += n;
  }
  // Fewer than eight bytes remain, so they fit pending_. The old group has been decoded by now and
  // may be overwritten.
  pendingSize_ = encoded.size() - whole;
  std::copy_n(encoded.begin() + static_cast<std::ptrdiff_t>(whole), pendingSize_, pending_.begin());
  return std::span<const uint8_t>(decoded_).first(out);
}

std::span<const uint8_t> SevenBitStreamDecoder::finish() {
  size_t out = 0;
  if (pendingSize_ > 0) {
    // A short group decodes to fewer than eight bytes, so this room is enough even if push never
    // grew the buffer.
    if (decoded_.size() < kGroup) decoded_.resize(kGroup);
    out = decode7BitArrayToBinary(pending_.data(), static_cast<uint16_t>(pendingSize_), decoded_.data());
  }
  pendingSize_ = 0;
  return std::span<const uint8_t>(decoded_).first(out);
}

// Discards an open group without decoding it and asks for the buffer's memory back, so spans
// returned earlier become invalid. finish, by contrast, keeps the buffer for the next stream.
void SevenBitStreamDecoder::reset() {
  pendingSize_ = 0;
  decoded_.clear();
  decoded_.shrink_to_fit();
}

}  // namespace carrow
