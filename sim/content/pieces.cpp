/*
 * Converts pieces of content to bulk messages and back. Builders append fields to a payload in
 * wire order and pass it to bulkMessage with the address; readers check the frame first and then
 * pick the same fields at fixed offsets, so a change of order or width on one side needs the same
 * change on the other. Sounds, elements and waveforms fill one message each, while samples and
 * projects are cut into packets whose count and offsets come from shared arithmetic. Nothing here
 * keeps state between calls; failed checks come back as Malformed values.
 */
#include "sim/content/pieces.h"

#include <algorithm>

namespace sim::content {

namespace {

// Offsets count from the start of the whole message: the packet count sits at 11 and the index at
// 13, two bytes each, so the fields begin at 11 + 4 = 15.
constexpr std::size_t kFieldsOffset = 15;  // first byte after packet count and index

void putSinglePacket(Bytes& p) {
  put14(p, 1);
  put14(p, 0);
}

void putData(Bytes& p, const Bytes& data, std::size_t fieldSize) {
  Bytes encoded = encodeBlock(data);
  encoded.resize(fieldSize, 0);  // shorter data leaves zeros, longer is cut
  p.insert(p.end(), encoded.begin(), encoded.end());
}

// Fills bytes 15 to 137 of the finished message: UUID from 15, order from 34, tags from 38 and 88.
// readCommonFields depends on these positions, and the fields particular to a kind start at 138.
void putCommonFields(Bytes& p, const ItemPiece& item) {
  Bytes uuid = encodeBlock(item.uuid);
  p.insert(p.end(), uuid.begin(), uuid.end());
  put28(p, item.order);
  putText(p, item.tag1, kTagField);
  putText(p, item.tag2, kTagField);
}

// Checks shared by every data message: framing, byte count, the single
// packet of one-message kinds and a byte count that matches the length.
std::optional<Malformed> checkFrame(ByteView m, std::size_t minimum) {
  if (!isBulk(m)) return Malformed{"not a bulk message"};
  if (m.size() < minimum) return Malformed{"shorter than its layout (" + std::to_string(m.size()) + " bytes)"};
  // The stated count leaves out 9 bytes, so a 729-byte message must state 720. The minimum is
  // checked first, which also keeps this subtraction from wrapping below zero.
  if (get14(m, 5) != m.size() - 9) return Malformed{"byte count does not match the length"};
  return std::nullopt;
}

std::optional<Malformed> checkSingle(ByteView m) {
  if (get14(m, 11) != 1 || get14(m, 13) != 0) return Malformed{"packet count and index are not 1 and 0"};
  return std::nullopt;
}

void readCommonFields(ByteView m, ItemPiece& item) {
  item.contentNumber = numberOf(addressOf(m));
  Bytes uuid = decodeBlock(m.subspan(kFieldsOffset, kUuidField));
  // The copy is capped at 16 bytes so that a longer decoded block cannot run past item.uuid.
  std::copy_n(uuid.begin(), std::min<std::size_t>(uuid.size(), 16), item.uuid.begin());
  item.order = get28(m, 34);
  item.tag1 = getText(m, 38, kTagField);
  item.tag2 = getText(m, 88, kTagField);
}

// Where a packet's share starts within the encoded data. Packet 0 gives up firstExtra bytes to its
// own fields: with 2 of them, packet 1 starts at 2998 and packet 2 at 5998. Index 0 returns early
// because index - 1u would wrap.
std::size_t packetOffset(std::uint16_t index, std::size_t firstExtra) {
  if (index == 0) return 0;
  return (kPacketPayload - firstExtra) + std::size_t{index - 1u} * kPacketPayload;
}

// Rounds up, counting packet 0's extra fields as if they were data. With firstExtra 2, 2998
// encoded bytes fit one packet and 2999 need two. Empty data still gives one packet, which carries
// the fields.
std::uint16_t packetCount(std::size_t encoded, std::size_t firstExtra) {
  return static_cast<std::uint16_t>((encoded + firstExtra + kPacketPayload - 1) / kPacketPayload);
}

void putChunk(Bytes& p, const Bytes& encoded, std::uint16_t index, std::size_t firstExtra) {
  // Clamping to the end makes an index past the last packet yield an empty chunk instead of
  // iterators beyond the data.
  std::size_t at = std::min(packetOffset(index, firstExtra), encoded.size());
  std::size_t room = kPacketPayload - (index == 0 ? firstExtra : 0);
  std::size_t n = std::min(room, encoded.size() - at);
  p.insert(p.end(), encoded.begin() + static_cast<std::ptrdiff_t>(at),
           encoded.begin() + static_cast<std::ptrdiff_t>(at + n));
}

}  // namespace

Bytes soundMessage(const ItemPiece& sound) {
  Bytes p;
  putSinglePacket(p);
  putCommonFields(p, sound);
  p.push_back(sound.commercial ? 1 : 0);
  p.push_back(sound.favorite ? 1 : 0);
  putData(p, sound.data, kSoundDataField);
  return bulkMessage(numberedAddress(static_cast<std::uint8_t>(Ah::SoundData), sound.contentNumber), p);
}

Bytes elementMessage(const ItemPiece& element) {
  Bytes p;
  putSinglePacket(p);
  putCommonFields(p, element);
  // Data bytes inside a System Exclusive message must stay below 0x80, so the top bit is dropped:
  // 0x85 would go out as 0x05.
  p.push_back(element.subCategory & 0x7F);
  p.push_back(element.commercial ? 1 : 0);
  p.push_back(element.favorite ? 1 : 0);
  putData(p, element.data, kElementDataField);
  return bulkMessage(numberedAddress(static_cast<std::uint8_t>(Ah::ElementData), element.contentNumber), p);
}

Bytes waveformMessage(const ItemPiece& waveform) {
  Bytes p;
  putSinglePacket(p);
  putCommonFields(p, waveform);
  p.push_back(waveform.mainCategory & 0x7F);
  p.push_back(waveform.subCategory & 0x7F);
  p.push_back(waveform.commercial ? 1 : 0);
  // Sized to the data itself, so nothing is padded or cut and the message length varies with the
  // waveform.
  putData(p, waveform.data, encodedSize(static_cast<std::uint32_t>(waveform.data.size())));
  return bulkMessage(waveformAddress(static_cast<std::uint8_t>(Ah::WaveformData), waveform.contentNumber), p);
}

std::variant<ItemPiece, Malformed> readSoundMessage(ByteView m) {
  if (m.size() != kSoundMessageLength)
    return Malformed{"sound message of " + std::to_string(m.size()) + " bytes, not 2190"};
  if (auto bad = checkFrame(m, kSoundMessageLength)) return *bad;
  if (auto bad = checkSingle(m)) return *bad;
  ItemPiece s;
  readCommonFields(m, s);
  s.commercial = m[138] != 0;
  s.favorite = m[139] != 0;
  // The whole fixed field is decoded, including zeros that putData added after shorter data.
  s.data = decodeBlock(m.subspan(140, kSoundDataField));
  return s;
}

std::variant<ItemPiece, Malformed> readElementMessage(ByteView m) {
  if (m.size() != kElementMessageLength)
    return Malformed{"element message of " + std::to_string(m.size()) + " bytes, not 729"};
  if (auto bad = checkFrame(m, kElementMessageLength)) return *bad;
  if (auto bad = checkSingle(m)) return *bad;
  ItemPiece e;
  readCommonFields(m, e);
  e.subCategory = m[138];
  e.commercial = m[139] != 0;
  e.favorite = m[140] != 0;
  e.data = decodeBlock(m.subspan(141, kElementDataField));
  return e;
}

std::variant<ItemPiece, Malformed> readWaveformMessage(ByteView m) {
  if (auto bad = checkFrame(m, 143)) return *bad;
  if (auto bad = checkSingle(m)) return *bad;
  ItemPiece w;
  readCommonFields(m, w);
  w.mainCategory = m[138];
  w.subCategory = m[139];
  w.commercial = m[140] != 0;
  // The data length is not stored: it is what remains after the 141 bytes before it and the 2 that
  // close the message. The minimum of 143 above therefore stands for empty data.
  w.data = decodeBlock(m.subspan(141, m.size() - 143));
  return w;
}

std::uint16_t samplePacketCount(std::size_t decodedSize) {
  return packetCount(encodedSize(static_cast<std::uint32_t>(decodedSize)), kSampleFirstExtra);
}

std::uint16_t projectPacketCount(std::size_t decodedSize) {
  return packetCount(encodedSize(static_cast<std::uint32_t>(decodedSize)), kProjectFirstExtra);
}

// The caller passes the complete encoded sample for every index; the count and this packet's slice
// are both worked out from its size, so it must be the same for all packets of one transfer.
Bytes samplePacket(const SamplePiece& sample, const Bytes& encoded, std::uint16_t index) {
  Bytes p;
  put14(p, packetCount(encoded.size(), kSampleFirstExtra));
  put14(p, index);
  if (index == 0) put14(p, sample.keybankNumber);
  putChunk(p, encoded, index, kSampleFirstExtra);
  return bulkMessage(waveformAddress(static_cast<std::uint8_t>(Ah::SampleData), sample.waveformNumber), p);
}

Bytes projectPacket(const ProjectPiece& project, std::uint16_t projectNumber, const Bytes& encoded,
                    std::uint16_t index) {
  Bytes p;
  put14(p, packetCount(encoded.size(), kProjectFirstExtra));
  put14(p, index);
  // The description adds up to 162 bytes: UUID 19, order 4, tags 50 each, one flag, 11 sound
  // numbers (22) and 8 sample numbers (16). The zeroed UUID keeps the later fields at the offsets
  // readProjectDescription uses.
  if (index == 0) {
    p.insert(p.end(), kUuidField, 0);  // the project's UUID never travels
    put28(p, project.order);
    putText(p, project.tag1, kTagField);
    putText(p, project.tag2, kTagField);
    p.push_back(project.commercial ? 1 : 0);
    for (std::uint16_t n : project.soundNumbers) put14(p, n);
    for (std::uint16_t n : project.sampleNumbers) put14(p, n);
  }
  putChunk(p, encoded, index, kProjectFirstExtra);
  // Only the low 7 bits of the project number fit the address byte, so 130 would be sent as 2.
  Address a{static_cast<std::uint8_t>(Ah::ProjectData), 0, static_cast<std::uint8_t>(projectNumber & 0x7F)};
  return bulkMessage(a, p);
}

std::variant<Packet, Malformed> readPacket(ByteView m, std::size_t firstExtra) {
  // The minimum of 17 covers the count and index read below plus the two closing bytes.
  if (auto bad = checkFrame(m, kFieldsOffset + 2)) return *bad;
  Packet p;
  p.address = addressOf(m);
  p.count = get14(m, 11);
  p.index = get14(m, 13);
  if (p.count == 0) return Malformed{"packet count 0"};
  if (p.index >= p.count) return Malformed{"packet index beyond the packet count"};
  std::size_t start = kFieldsOffset + (p.index == 0 ? firstExtra : 0);
  // Has to come before the subspan below, whose length would otherwise wrap when packet 0 ends
  // inside its fields.
  if (m.size() < start + 2) return Malformed{"packet 0 shorter than its description fields"};
  // Measured from offset 15, so packet 0's own fields use up part of the 3000. The longest message
  // accepted is 15 + 3000 + 2 = 3017 bytes.
  if (m.size() - 2 - kFieldsOffset > kPacketPayload) return Malformed{"packet carries more than 3000 bytes"};
  p.data = m.subspan(start, m.size() - 2 - start);
  return p;
}

std::uint16_t readKeybank(ByteView packet0) { return get14(packet0, 15); }

// Checks no lengths itself and reads up to byte 176, so pass only a packet 0 that readPacket
// accepted with kProjectFirstExtra.
ProjectPiece readProjectDescription(ByteView m) {
  ProjectPiece p;
  p.order = get28(m, 34);
  p.tag1 = getText(m, 38, kTagField);
  p.tag2 = getText(m, 88, kTagField);
  p.commercial = m[138] != 0;
  for (std::size_t k = 0; k < 11; ++k) p.soundNumbers[k] = get14(m, 139 + 2 * k);
  for (std::size_t k = 0; k < 8; ++k) p.sampleNumbers[k] = get14(m, 161 + 2 * k);
  return p;
}

}  // namespace sim::content
