// Data messages of each kind of piece: building them from a piece and
// reading a piece back, with every length and field checked against the
// kind's layout.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "sim/content/content.h"
#include "sim/content/wire.h"

namespace sim::content {

// A message that does not match its layout: what is wrong, in words.
struct Malformed {
  std::string why;
};

// Sound (AH 7), element (AH 8) and waveform (AH 9) messages: one each.
// The address number is the piece's contentNumber (waveforms with bit 13).
Bytes soundMessage(const ItemPiece& sound);
Bytes elementMessage(const ItemPiece& element);
Bytes waveformMessage(const ItemPiece& waveform);
std::variant<ItemPiece, Malformed> readSoundMessage(ByteView message);
std::variant<ItemPiece, Malformed> readElementMessage(ByteView message);
std::variant<ItemPiece, Malformed> readWaveformMessage(ByteView message);

// Packets of a sample (AH 10) or of the project (AH 6). Packet 0 carries
// the keybank number (2 bytes) or the project description (162 bytes)
// before its share of the encoded data; no packet carries more than 3000
// bytes after offset 15.
std::uint16_t samplePacketCount(std::size_t decodedSize);
std::uint16_t projectPacketCount(std::size_t decodedSize);
Bytes samplePacket(const SamplePiece& sample, const Bytes& encoded, std::uint16_t index);
Bytes projectPacket(const ProjectPiece& project, std::uint16_t projectNumber, const Bytes& encoded,
                    std::uint16_t index);

// One received packet: its position and the encoded data it carries.
struct Packet {
  Address address;
  std::uint16_t count = 0;
  std::uint16_t index = 0;
  ByteView data;  // points into the message
};
std::variant<Packet, Malformed> readPacket(ByteView message, std::size_t firstExtra);
// Fields that only packet 0 carries.
std::uint16_t readKeybank(ByteView packet0);
ProjectPiece readProjectDescription(ByteView packet0);

}  // namespace sim::content
