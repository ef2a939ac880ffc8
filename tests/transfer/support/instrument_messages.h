// Messages of the instrument's side of the content protocol, built here
// from the message tables with their own byte layout and checksum, so that
// a fault in the library's framing does not hide behind the same fault in
// the test. Only the seven-bit codec is shared.
#pragma once

#include <carrow.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace transfertest::instrument {

using Bytes = std::vector<uint8_t>;

// Sums from the 0C at index 7 up to the byte before the checksum, so the two trailing bytes must
// already be in place.
inline uint8_t checksumOf(const Bytes& message) {
  unsigned sum = 0;
  for (size_t i = 7; i + 2 < message.size(); ++i) sum += message[i];
  // The outer remainder turns 128 into 0 when the sum is a multiple of 128, which keeps the result
  // in seven bits. Example: 0C 01 22 00 sums to 47, giving 81 (0x51).
  return static_cast<uint8_t>((128 - sum % 128) % 128);
}

// F0 43 00 7F 1C <count> 0C AH AM AL <payload> <checksum> F7.
inline Bytes bulk(uint8_t ah, uint8_t am, uint8_t al, const Bytes& payload) {
  Bytes m;
  m.reserve(payload.size() + 13);
  for (uint8_t b : {uint8_t{0xF0}, uint8_t{0x43}, uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0x1C}, uint8_t{0}, uint8_t{0},
                    uint8_t{0x0C}, ah, am, al}) {
    m.push_back(b);
  }
  for (uint8_t b : payload) m.push_back(b);
  // Placeholder for the checksum; checksumOf finds its range by the message's size, so this byte
  // and F7 go in first.
  m.push_back(0);
  m.push_back(0xF7);
  // Counts from 0C to the end of the payload, that is payload size + 4. A payload of 2177 bytes
  // gives 2181, written as 11 05.
  const size_t count = m.size() - 9;
  m[5] = static_cast<uint8_t>((count >> 7) & 0x7F);
  m[6] = static_cast<uint8_t>(count & 0x7F);
  m[m.size() - 2] = checksumOf(m);
  return m;
}

// High seven bits first: 300 becomes 02 2C. Bits above the fourteenth are dropped, so values must
// stay below 16384.
inline void put14(Bytes& out, unsigned value) {
  out.push_back(static_cast<uint8_t>((value >> 7) & 0x7F));
  out.push_back(static_cast<uint8_t>(value & 0x7F));
}
inline void put28(Bytes& out, uint32_t value) {
  for (int shift = 21; shift >= 0; shift -= 7) out.push_back(static_cast<uint8_t>((value >> shift) & 0x7F));
}

// Encodes in groups of seven bytes, each into at most eight, and packs the groups by the length
// the codec returns.
inline Bytes encode(const Bytes& data) {
  Bytes out(getEncodedByteCount(static_cast<uint32_t>(data.size())));
  for (size_t in = 0, o = 0; in < data.size(); in += 7) {
    const size_t n = std::min<size_t>(7, data.size() - in);
    o += encodeBinaryTo7BitArray(data.data() + in, static_cast<uint32_t>(n), out.data() + o, 8);
  }
  return out;
}

// For fixed-size fields: what the data does not fill stays zero. The capacity must fit in 16 bits.
inline Bytes encodeInto(const Bytes& data, size_t capacity) {
  Bytes out(capacity, 0);
  encodeBinaryTo7BitArray(data.data(), static_cast<uint32_t>(data.size()), out.data(),
                          static_cast<uint16_t>(capacity));
  return out;
}

// Takes groups of eight, the counterpart of encode; the final resize keeps just the bytes the
// codec reported.
inline Bytes decode(const uint8_t* data, size_t size) {
  Bytes out(getDecodedByteCount(static_cast<uint32_t>(size)));
  size_t o = 0;
  for (size_t in = 0; in < size; in += 8) {
    const size_t n = std::min<size_t>(8, size - in);
    o += decode7BitArrayToBinary(data + in, static_cast<uint16_t>(n), out.data() + o);
  }
  out.resize(o);
  return out;
}

// The acknowledge of message (its address and packet index).
inline Bytes ack(uint8_t result, const Bytes& message, unsigned contentNumber = 0) {
  // The address sits at 8 to 10 in a bulk message only. A ten-byte request makes at() throw; use
  // ackFor for those.
  Bytes p = {result, message.at(8), message.at(9), message.at(10)};
  // 17 bytes is the 13 of framing plus a packet count and index; the index is at 13 and 14.
  // Anything else is acknowledged with index 0.
  if (message.size() >= 17 && message[2] == 0x00) {
    p.push_back(message[13]);
    p.push_back(message[14]);
  } else {
    p.push_back(0);
    p.push_back(0);
  }
  put14(p, contentNumber);
  return bulk(0x01, 0x21, 0x00, p);
}

// Same layout as ack, but with address and packet index chosen freely, so no received message is
// needed.
inline Bytes ackFor(uint8_t result, uint8_t ah, uint8_t am, uint8_t al, unsigned packetIndex, unsigned number = 0) {
  Bytes p = {result, ah, am, al};
  put14(p, packetIndex);
  put14(p, number);
  return bulk(0x01, 0x21, 0x00, p);
}

// The short form has neither count nor checksum, so its address starts at index 6 instead of 8.
inline Bytes request(uint8_t ah, uint8_t am, uint8_t al) { return {0xF0, 0x43, 0x20, 0x7F, 0x1C, 0x0C, ah, am, al, 0xF7}; }

// The payload is 14 bytes plus 4 for each sample size; it opens with packet count 1 and index 0.
inline Bytes dumpHeader(uint8_t ah, uint8_t am, uint8_t al, unsigned sounds, unsigned elements, unsigned waveforms,
                        const std::vector<uint32_t>& sampleSizes) {
  Bytes p;
  put14(p, 1);
  put14(p, 0);
  put14(p, sounds);
  put14(p, elements);
  put14(p, waveforms);
  put28(p, static_cast<uint32_t>(sampleSizes.size()));
  for (uint32_t s : sampleSizes) put28(p, s);
  return bulk(ah, am, al, p);
}

// As long as a dump header without samples, but with every field zero, the packet count included.
inline Bytes nothingToSend(uint8_t ah, uint8_t am, uint8_t al) {
  return bulk(ah, am, al, Bytes(14, 0));
}

inline Bytes cancelNotice(uint8_t reason) { return bulk(0x01, 0x22, 0x00, {reason, 0, 0}); }

struct Item {
  uint8_t am = 0, al = 0;  // address (waveforms: with bit 13)
  std::array<uint8_t, 16> uuid{};
  uint32_t order = 0;
  std::string tag1, tag2;
  // Named by their offset in the whole message: 11 header bytes plus the 127 of itemPayload put
  // the first at 138.
  uint8_t b138 = 0, b139 = 0, b140 = 0;  // flags / categories in layout order
  Bytes data;
  unsigned packetCount = 1;
};

// The common start of item messages, 127 bytes: 4 for packet count and index, 19 uuid, 4 order, 50
// for each tag.
inline Bytes itemPayload(const Item& item) {
  Bytes p;
  put14(p, item.packetCount);
  put14(p, 0);
  Bytes uuid = encodeInto(Bytes(item.uuid.begin(), item.uuid.end()), 19);
  p.insert(p.end(), uuid.begin(), uuid.end());
  put28(p, item.order);
  Bytes tag(50, 0);
  encodeStringTo7BitArray(item.tag1.c_str(), tag.data(), 50);
  p.insert(p.end(), tag.begin(), tag.end());
  encodeStringTo7BitArray(item.tag2.c_str(), tag.data(), 50);
  p.insert(p.end(), tag.begin(), tag.end());
  return p;
}

// The data field has a fixed size, so the payload is 127 + 2 + 2048 = 2177 bytes and the message
// 2190.
inline Bytes sound(const Item& item) {
  Bytes p = itemPayload(item);
  p.push_back(item.b138);
  p.push_back(item.b139);
  Bytes d = encodeInto(item.data, 2048);
  p.insert(p.end(), d.begin(), d.end());
  return bulk(0x07, item.am, item.al, p);
}

// One byte more than a sound before the data; the message is 729 bytes whatever the data's length.
inline Bytes element(const Item& item) {
  Bytes p = itemPayload(item);
  p.push_back(item.b138);
  p.push_back(item.b139);
  p.push_back(item.b140);
  Bytes d = encodeInto(item.data, 586);
  p.insert(p.end(), d.begin(), d.end());
  return bulk(0x08, item.am, item.al, p);
}

// Unlike sound and element, the data is not padded, so the message's length follows it.
inline Bytes waveform(const Item& item) {
  Bytes p = itemPayload(item);
  p.push_back(item.b138);
  p.push_back(item.b139);
  p.push_back(item.b140);
  Bytes d = encode(item.data);
  p.insert(p.end(), d.begin(), d.end());
  return bulk(0x09, item.am, item.al, p);
}

// The packets of a sample (addressed with its waveform number as sent).
inline std::vector<Bytes> samplePackets(uint8_t am, uint8_t al, unsigned keybank, const Bytes& data) {
  const Bytes encoded = encode(data);
  // Rounds up, with the 2 keybank bytes counted in: 2998 encoded bytes fit one packet, 2999 need
  // two.
  const size_t count = (encoded.size() + 2 + 2999) / 3000;
  std::vector<Bytes> packets;
  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    Bytes p;
    put14(p, static_cast<unsigned>(count));
    put14(p, static_cast<unsigned>(i));
    // The 3000 bytes exclude the packet count and index, which each packet carries.
    size_t room = 3000;
    if (i == 0) {
      put14(p, keybank);
      room -= 2;
    }
    const size_t n = std::min(room, encoded.size() - offset);
    p.insert(p.end(), encoded.begin() + static_cast<long>(offset), encoded.begin() + static_cast<long>(offset + n));
    offset += n;
    packets.push_back(bulk(0x0A, am, al, p));
  }
  return packets;
}

struct Project {
  uint8_t al = 0;
  uint32_t order = 0;
  std::string tag1, tag2;
  bool commercial = false;
  std::array<uint16_t, 11> soundNumbers{};
  std::array<uint16_t, 8> sampleNumbers{};
  Bytes data;  // 1101825 bytes in the format
};

inline std::vector<Bytes> projectPackets(const Project& project) {
  const Bytes encoded = encode(project.data);
  // The 162 bytes are the extra fields of the first packet: 123 common, 1 flag, 22 sound numbers
  // and 16 sample numbers. So 2838 encoded bytes fit one packet and 2839 need two.
  const size_t count = (encoded.size() + 162 + 2999) / 3000;
  std::vector<Bytes> packets;
  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    Bytes p;
    put14(p, static_cast<unsigned>(count));
    put14(p, static_cast<unsigned>(i));
    size_t room = 3000;
    if (i == 0) {
      // The uuid stays at its zero default, as Project has none, yet its 19 bytes are still sent.
      Item fields;
      fields.order = project.order;
      fields.tag1 = project.tag1;
      fields.tag2 = project.tag2;
      Bytes common = itemPayload(fields);
      // Skips itemPayload's own packet count and index, already written above with this packet's
      // values.
      p.insert(p.end(), common.begin() + 4, common.end());  // from offset 15
      p.push_back(project.commercial ? 1 : 0);
      for (uint16_t n : project.soundNumbers) put14(p, n);
      for (uint16_t n : project.sampleNumbers) put14(p, n);
      // Must equal the bytes just added and the 162 in count; otherwise the loop could end with
      // data unsent.
      room -= 162;
    }
    const size_t n = std::min(room, encoded.size() - offset);
    p.insert(p.end(), encoded.begin() + static_cast<long>(offset), encoded.begin() + static_cast<long>(offset + n));
    offset += n;
    packets.push_back(bulk(0x06, 0x00, project.al, p));
  }
  return packets;
}

}  // namespace transfertest::instrument
