/*
 * Builds and recognises the transfer messages byte by byte. Writers fill a payload with put14,
 * put28 or putText and pass it to bulkMessage, which adds the frame, byte count and checksum.
 * Readers check the frame and length before they take fields at fixed offsets, because get14,
 * get28 and addressOf do no bounds checks. Checksums are compared separately through
 * checksumMatches. Block and text data go through the seven-bit codec, so that no data byte looks
 * like a status byte.
 */
#include "sim/content/wire.h"

#include "sevenbit/sevenbit.h"

#include <algorithm>

namespace sim::content {

// SlotStore builds and matches directory names with these words, so changing one would orphan the
// slots stored under it.
const char* fileTypeName(FileType type) {
  switch (type) {
    case FileType::Project: return "project";
    case FileType::Sound: return "sound";
    case FileType::Element: return "element";
    case FileType::Waveform: return "waveform";
  }
  return "?";
}

// Relies on the enum values running from 0 to 3 in the order of the header codes: Project 0 gives
// 2, Waveform 3 gives 5.
std::uint8_t headerAh(FileType type) { return static_cast<std::uint8_t>(type) + 2; }

std::optional<FileType> fileTypeOfHeaderAh(std::uint8_t ah) {
  if (ah < 2 || ah > 5) return std::nullopt;
  return static_cast<FileType>(ah - 2);
}

// The inverse of numberedAddress for 14-bit numbers: AM 2 and AL 44 give 2 * 128 + 44 = 300.
std::uint16_t numberOf(Address a) { return static_cast<std::uint16_t>((a.am << 7) | a.al); }

Address numberedAddress(std::uint8_t ah, std::uint16_t number) {
  return {ah, static_cast<std::uint8_t>((number >> 7) & 0x7F), static_cast<std::uint8_t>(number & 0x7F)};
}

// Waveform 300 becomes 8492, so AM is 66 and AL 44. Adding 8192 leaves the low seven bits alone,
// and numberOf reads the address back as 8492, not 300.
Address waveformAddress(std::uint8_t ah, std::uint16_t waveformNumber) {
  std::uint16_t n = waveformNumber < 8192 ? waveformNumber + 8192 : waveformNumber;
  return {ah, static_cast<std::uint8_t>((n >> 7) & 0x7F), static_cast<std::uint8_t>(waveformNumber & 0x7F)};
}

Address transferAddress(FileType type, std::uint16_t number) {
  // Masks as SlotStore::keyOf does, so project 130 is addressed as 2 and stored as 2.
  if (type == FileType::Project) return {headerAh(type), 0, static_cast<std::uint8_t>(number & 0x7F)};
  return numberedAddress(headerAh(type), number);
}

std::uint8_t checksumOf(ByteView message) {
  unsigned sum = 0;
  for (std::size_t i = 7; i + 2 < message.size(); ++i) sum += message[i];
  // Brings the sum up to a multiple of 128: a sum of 300 leaves 44 and gives 84. The outer modulo
  // turns 128 into 0 when nothing is left over, keeping the result in seven bits.
  return static_cast<std::uint8_t>((128 - sum % 128) % 128);
}

bool checksumMatches(ByteView message) {
  // Ten bytes is the shortest message with a byte to sum: offset 7, then the checksum and F7.
  return message.size() >= 10 && message[message.size() - 2] == checksumOf(message);
}

// Higher bits are lost without notice: 300 is written as 02 2C, but 16384 as 00 00.
void put14(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>((value >> 7) & 0x7F));
  out.push_back(static_cast<std::uint8_t>(value & 0x7F));
}

// Most significant group first: 20000 is written as 00 01 1C 20.
void put28(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>((value >> 21) & 0x7F));
  out.push_back(static_cast<std::uint8_t>((value >> 14) & 0x7F));
  out.push_back(static_cast<std::uint8_t>((value >> 7) & 0x7F));
  out.push_back(static_cast<std::uint8_t>(value & 0x7F));
}

// The caller must have checked that offset + 1 lies inside the message.
std::uint16_t get14(ByteView m, std::size_t offset) {
  return static_cast<std::uint16_t>(((m[offset] & 0x7F) << 7) | (m[offset + 1] & 0x7F));
}

std::uint32_t get28(ByteView m, std::size_t offset) {
  return (std::uint32_t{m[offset] & 0x7Fu} << 21) | (std::uint32_t{m[offset + 1] & 0x7Fu} << 14) |
         (std::uint32_t{m[offset + 2] & 0x7Fu} << 7) | (m[offset + 3] & 0x7Fu);
}

Bytes bulkMessage(Address address, ByteView payload) {
  Bytes m;
  m.reserve(payload.size() + kBulkOverhead);
  m.insert(m.end(), {kSysExStart, kManufacturer, kKindBulk, kModelHigh, kModelLow});
  // The count covers the format byte, the three address bytes and the payload, which is the total
  // length minus 9. It has 14 bits, so a payload may have at most 16379 bytes.
  put14(m, static_cast<std::uint32_t>(payload.size() + 4));
  m.insert(m.end(), {kFormat, address.ah, address.am, address.al});
  m.insert(m.end(), payload.begin(), payload.end());
  // The checksum's place and F7 must be there before checksumOf runs, since it finds the end of
  // its range from the message size.
  m.push_back(0);
  m.push_back(kSysExEnd);
  m[m.size() - 2] = checksumOf(m);
  return m;
}

// Accepts an empty payload, 13 bytes in all. It looks at the frame only, not at the byte count or
// checksum.
bool isBulk(ByteView m) {
  return m.size() >= kPayloadOffset + 2 && m[0] == kSysExStart && m[1] == kManufacturer &&
         m[2] == kKindBulk && m[3] == kModelHigh && m[4] == kModelLow && m[7] == kFormat &&
         m.back() == kSysExEnd;
}

Address addressOf(ByteView m) { return {m[8], m[9], m[10]}; }

// isBulk comes first, so the address is read only from a message long enough to have one.
bool isAcknowledge(ByteView m) { return isBulk(m) && addressOf(m) == kAcknowledgeAddress; }

// A request has no byte count, so the format byte stands at offset 5, not 7, and the address at 6
// to 8.
bool isRequest(ByteView m) {
  return m.size() == kRequestLength && m[0] == kSysExStart && m[1] == kManufacturer &&
         m[2] == kKindRequest && m[3] == kModelHigh && m[4] == kModelLow && m[5] == kFormat &&
         m[9] == kSysExEnd;
}

bool isCancelRequest(ByteView m) {
  static constexpr std::uint8_t kCancel[kCancelRequestLength] = {
      0xF0, 0x43, 0x10, 0x7F, 0x1C, 0x0C, 0x01, 0x10, 0x01, 0x01, 0xF7};
  return m.size() == kCancelRequestLength && std::equal(m.begin(), m.end(), kCancel);
}

Bytes acknowledge(std::uint8_t result, Address acknowledged, std::uint16_t packetIndex,
                  std::uint16_t contentNumber) {
  Bytes payload{result, acknowledged.ah, acknowledged.am, acknowledged.al};
  put14(payload, packetIndex);
  put14(payload, contentNumber);
  return bulkMessage(kAcknowledgeAddress, payload);
}

std::optional<AcknowledgeFields> readAcknowledge(ByteView m) {
  // Eight payload bytes make the count 8 + 4 = 12 and the length 8 + 13 = 21. The checksum is left
  // to checksumMatches.
  if (m.size() != kAcknowledgeLength || !isAcknowledge(m) || get14(m, 5) != 12) return std::nullopt;
  AcknowledgeFields a;
  a.result = m[11];
  a.acknowledged = {m[12], m[13], m[14]};
  a.packetIndex = get14(m, 15);
  a.contentNumber = get14(m, 17);
  return a;
}

Bytes request(Address a) {
  return {kSysExStart, kManufacturer, kKindRequest, kModelHigh, kModelLow, kFormat, a.ah, a.am, a.al, kSysExEnd};
}

std::optional<Address> readRequest(ByteView m) {
  if (!isRequest(m)) return std::nullopt;
  return Address{m[6], m[7], m[8]};
}

Bytes cancelNotice(std::uint8_t reason) {
  Bytes payload{reason, 0, 0};
  return bulkMessage(kCancelNoticeAddress, payload);
}

Bytes dumpHeader(const HeaderFields& h) {
  Bytes payload;
  put14(payload, h.packetCount);
  put14(payload, h.packetIndex);
  put14(payload, h.sounds);
  put14(payload, h.elements);
  put14(payload, h.waveforms);
  // The sample count takes 28 bits and each size four bytes more, so a header with two samples is
  // 27 + 8 = 35 bytes long.
  put28(payload, static_cast<std::uint32_t>(h.sampleSizes.size()));
  for (std::uint32_t size : h.sampleSizes) put28(payload, size);
  return bulkMessage(h.address, payload);
}

Bytes nothingToSendHeader(Address address) {
  // Fourteen zero bytes set packet count and index to 0, which readHeader returns as a header
  // whose nothingToSend() is true.
  Bytes payload(kHeaderBaseLength - kBulkOverhead, 0);
  return bulkMessage(address, payload);
}

std::optional<HeaderFields> readHeader(ByteView m) {
  if (!isBulk(m) || m.size() < kHeaderBaseLength || !fileTypeOfHeaderAh(m[8])) return std::nullopt;
  if (get14(m, 5) != m.size() - 9) return std::nullopt;
  HeaderFields h;
  h.address = addressOf(m);
  h.packetCount = get14(m, 11);
  h.packetIndex = get14(m, 13);
  h.sounds = get14(m, 15);
  h.elements = get14(m, 17);
  h.waveforms = get14(m, 19);
  std::uint32_t samples = get28(m, 21);
  // The announced number must match the length exactly before the loop trusts it; otherwise get28
  // could read past the end.
  if (m.size() != kHeaderBaseLength + 4ull * samples) return std::nullopt;
  for (std::uint32_t i = 0; i < samples; ++i) h.sampleSizes.push_back(get28(m, 25 + 4 * i));
  return h;
}

// A started group costs one extra byte: 512 bytes are 73 groups of seven and one byte over, so 584
// + 2 = 586, the size of kElementDataField.
std::uint32_t encodedSize(std::uint32_t decoded) { return getEncodedByteCount(decoded); }

Bytes encodeBlock(ByteView data) {
  Bytes out;
  out.reserve(encodedSize(static_cast<std::uint32_t>(data.size())));
  // The codec's capacities are 16 bits wide: encode in slices of whole
  // groups so that data of any size (a project is over a megabyte) fits.
  constexpr std::size_t kSlice = 7 * 8000;
  // A full slice of 56000 bytes encodes to 64000, which still fits in 16 bits. Only the last slice
  // may end in a partial group, so the joined output is one unbroken encoding.
  std::uint8_t scratch[8 * 8000];
  for (std::size_t at = 0; at < data.size(); at += kSlice) {
    std::size_t n = std::min(kSlice, data.size() - at);
    std::uint16_t written = encodeBinaryTo7BitArray(data.data() + at, static_cast<std::uint32_t>(n), scratch,
                                                    static_cast<std::uint16_t>(sizeof scratch));
    out.insert(out.end(), scratch, scratch + written);
  }
  return out;
}

Bytes decodeBlock(ByteView encoded) {
  Bytes out;
  // Must be a multiple of eight so that each slice starts on a group boundary; scratch holds the
  // 56000 bytes a full slice decodes to.
  constexpr std::size_t kSlice = 8 * 8000;
  std::uint8_t scratch[7 * 8000];
  for (std::size_t at = 0; at < encoded.size(); at += kSlice) {
    std::size_t n = std::min(kSlice, encoded.size() - at);
    std::uint16_t written = decode7BitArrayToBinary(encoded.data() + at, static_cast<std::uint16_t>(n), scratch);
    out.insert(out.end(), scratch, scratch + written);
  }
  return out;
}

namespace {
// Longest prefix of text of at most limit bytes that does not end inside a
// UTF-8 sequence.
std::size_t utf8Prefix(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // text[n] is the first byte cut off. While it is a continuation byte the cut moves back: "aé" is
  // 61 C3 A9, so a limit of 2 ends at 1 and keeps only "a".
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}
}  // namespace

void putText(Bytes& out, const std::string& text, std::size_t fieldSize) {
  // Room is counted in decoded bytes: a field of 50 has six groups of eight for 42 bytes and two
  // bytes over for one more, so 43.
  std::size_t room = getDecodedByteCount(static_cast<std::uint32_t>(fieldSize));
  std::size_t n = utf8Prefix(text, room);
  std::size_t at = out.size();
  // The zero fill pads a short text, and getText stops at the first zero. Resizing may move the
  // buffer, so out.data() is taken afterwards.
  out.resize(at + fieldSize, 0);
  encodeBinaryTo7BitArray(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::uint32_t>(n),
                          out.data() + at, static_cast<std::uint16_t>(fieldSize));
}

std::string getText(ByteView m, std::size_t offset, std::size_t fieldSize) {
  // The field must lie inside the message, since subspan does not check. A text that fills its
  // field has no zero and is returned whole.
  Bytes decoded = decodeBlock(m.subspan(offset, fieldSize));
  auto end = std::find(decoded.begin(), decoded.end(), 0);
  return std::string(decoded.begin(), end);
}

}  // namespace sim::content
