// Messages built by hand for the simulator's tests, with their own small
// framing code, so that the simulator's reading is checked against bytes
// that did not come from its own writer.
#pragma once

#include "sevenbit/sevenbit.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

inline std::uint8_t checksum(const Bytes& m) {
  unsigned sum = 0;
  for (std::size_t i = 7; i + 2 < m.size(); ++i) sum += m[i];
  return static_cast<std::uint8_t>((128 - sum % 128) % 128);
}

// F0 43 00 7F 1C <count> 0C AH AM AL <payload> <checksum> F7
inline Bytes bulk(std::uint8_t ah, std::uint8_t am, std::uint8_t al, const Bytes& payload) {
  Bytes m{0xF0, 0x43, 0x00, 0x7F, 0x1C};
  std::size_t count = payload.size() + 4;
  m.push_back(static_cast<std::uint8_t>(count >> 7));
  m.push_back(static_cast<std::uint8_t>(count & 0x7F));
  m.insert(m.end(), {0x0C, ah, am, al});
  m.insert(m.end(), payload.begin(), payload.end());
  m.push_back(0);
  m.push_back(0xF7);
  m[m.size() - 2] = checksum(m);
  return m;
}

inline void two(Bytes& p, unsigned v) {
  p.push_back(static_cast<std::uint8_t>((v >> 7) & 0x7F));
  p.push_back(static_cast<std::uint8_t>(v & 0x7F));
}

inline void four(Bytes& p, unsigned v) {
  for (int shift : {21, 14, 7, 0}) p.push_back(static_cast<std::uint8_t>((v >> shift) & 0x7F));
}

inline Bytes encode(const Bytes& data, std::size_t field) {
  Bytes out(field, 0);
  std::size_t at = 0;
  // The codec's capacities are 16 bits: encode in whole groups.
  for (std::size_t src = 0; src < data.size() && at < field; src += 7 * 1000) {
    std::size_t n = std::min<std::size_t>(7 * 1000, data.size() - src);
    at += encodeBinaryTo7BitArray(data.data() + src, static_cast<std::uint32_t>(n), out.data() + at,
                                  static_cast<std::uint16_t>(std::min<std::size_t>(field - at, 8 * 1000)));
  }
  return out;
}

inline Bytes header(std::uint8_t ah, std::uint8_t am, std::uint8_t al, unsigned sounds, unsigned elements,
                    unsigned waveforms, const std::vector<unsigned>& sampleSizes) {
  Bytes p;
  two(p, 1);
  two(p, 0);
  two(p, sounds);
  two(p, elements);
  two(p, waveforms);
  four(p, static_cast<unsigned>(sampleSizes.size()));
  for (unsigned s : sampleSizes) four(p, s);
  return bulk(ah, am, al, p);
}

// Offsets 15-137 of a sound, element or waveform message: UUID, Order, two
// tags ("abc" and empty).
inline void itemFields(Bytes& p, std::uint8_t uuidByte, unsigned order) {
  Bytes uuid(16, uuidByte);
  Bytes e = encode(uuid, 19);
  p.insert(p.end(), e.begin(), e.end());
  four(p, order);
  Bytes tag1 = encode(Bytes{'a', 'b', 'c'}, 50);
  p.insert(p.end(), tag1.begin(), tag1.end());
  p.insert(p.end(), 50, 0);
}

inline Bytes soundMessage(unsigned number, const Bytes& data) {
  Bytes p;
  two(p, 1);
  two(p, 0);
  itemFields(p, 0xA5, 7);
  p.push_back(1);  // commercial
  p.push_back(0);  // favorite
  Bytes d = encode(data, 2048);
  p.insert(p.end(), d.begin(), d.end());
  return bulk(7, static_cast<std::uint8_t>(number >> 7), static_cast<std::uint8_t>(number & 0x7F), p);
}

inline Bytes waveformMessage(unsigned number, const Bytes& data) {
  unsigned n = number < 8192 ? number + 8192 : number;
  Bytes p;
  two(p, 1);
  two(p, 0);
  itemFields(p, 0x11, 3);
  p.insert(p.end(), {2, 5, 0});  // main category, sub category, commercial
  Bytes d = encode(data, getEncodedByteCount(static_cast<std::uint32_t>(data.size())));
  p.insert(p.end(), d.begin(), d.end());
  return bulk(9, static_cast<std::uint8_t>((n >> 7) & 0x7F), static_cast<std::uint8_t>(number & 0x7F), p);
}

// The packets of one sample, packed by the rule: at most 3000 bytes after
// offset 15, the keybank number first in packet 0.
inline std::vector<Bytes> samplePackets(unsigned waveformNumber, unsigned keybank, const Bytes& data) {
  Bytes enc = encode(data, getEncodedByteCount(static_cast<std::uint32_t>(data.size())));
  std::size_t count = (enc.size() + 2 + 2999) / 3000;
  unsigned n = waveformNumber < 8192 ? waveformNumber + 8192 : waveformNumber;
  std::vector<Bytes> out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes p;
    two(p, static_cast<unsigned>(count));
    two(p, static_cast<unsigned>(i));
    std::size_t room = 3000;
    if (i == 0) {
      two(p, keybank);
      room -= 2;
    }
    std::size_t chunk = std::min(room, enc.size() - at);
    p.insert(p.end(), enc.begin() + static_cast<long>(at), enc.begin() + static_cast<long>(at + chunk));
    at += chunk;
    out.push_back(bulk(10, static_cast<std::uint8_t>((n >> 7) & 0x7F), static_cast<std::uint8_t>(waveformNumber & 0x7F), p));
  }
  return out;
}

inline Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  unsigned x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

}  // namespace simtest
