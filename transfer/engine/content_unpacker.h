// Unpacking of the data messages a receiver gets: the description fields
// and the data of each kind of piece, read back from the layouts that the
// packer writes. Every function checks the message's length before it
// reads a field and answers nothing for a message too short for its
// layout or carrying more single-message data than the format allows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transfer/content/descriptions.h"

namespace carrow {

// Most decoded bytes a sound, element or waveform message may carry.
inline constexpr uint32_t kMaxSingleMessageData = 3000;

// Message lengths and field offsets: transfer/framing/fields.h.

template <typename Description>
struct UnpackedPiece {
  Description description;
  std::vector<uint8_t> data;  // decoded
};

std::optional<UnpackedPiece<SoundDescription>> unpackSound(std::span<const uint8_t> message);
std::optional<UnpackedPiece<ElementDescription>> unpackElement(std::span<const uint8_t> message);
// "ContentNumber" is the number as addressed (bit 13 set below 8192).
std::optional<UnpackedPiece<WaveformDescription>> unpackWaveform(std::span<const uint8_t> message);

// The description of a sample from its packet 0; dataSize comes from the
// dump header.
std::optional<SampleDescription> unpackSampleDescription(std::span<const uint8_t> message, uint32_t dataSize);

// The description of a project from its packet 0. Its UUID field is not
// read: the description carries uuid, the name of the receive.
std::optional<ProjectDescription> unpackProjectDescription(std::span<const uint8_t> message,
                                                           const std::string& uuid);

// The seven-bit data bytes of a packet from dataOffset up to the checksum.
std::optional<std::span<const uint8_t>> packetData(std::span<const uint8_t> message, size_t dataOffset);

// Decodes seven-bit data group by group.
std::vector<uint8_t> decodeSevenBit(std::span<const uint8_t> encoded);

// Decodes seven-bit data that arrives in slices cut anywhere (a piece's
// packets): the whole groups of eight of each slice are decoded at once, a
// group cut by the slice's end when the rest of it comes, the short last
// group by finish. The same bytes as decodeSevenBit of all slices joined.
class SevenBitStreamDecoder {
 public:
  // The decoded bytes of the groups completed by encoded; valid until the
  // next call.
  std::span<const uint8_t> push(std::span<const uint8_t> encoded);
  // The decoded bytes of the group still open (a short last group), then
  // ready for a new stream.
  std::span<const uint8_t> finish();
  void reset();

 private:
  static constexpr size_t kGroup = 8;
  std::array<uint8_t, kGroup> pending_{};
  size_t pendingSize_ = 0;
  std::vector<uint8_t> decoded_;  // reused: one slice's decoded bytes
};

}  // namespace carrow
