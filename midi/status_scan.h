// The scan that both MIDI input parsers (the SysEx reassembler of the MIDI
// system connections and the BLE MIDI packet parser) run over the long
// runs of data bytes in SysEx payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hollin {

// The first byte at or after p with bit 7 set, or end: sixteen bytes at a
// time where the machine tests their top bits at once, else eight.
inline const std::uint8_t* findStatusByte(const std::uint8_t* p, const std::uint8_t* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (word & 0x8080808080808080ull) break;
    p += 8;
  }
  while (p < end && *p < 0x80) ++p;
  return p;
}

// Copies the data bytes from p on to dst, up to the first byte with bit 7
// set or end; answers where the copy stopped in the source. dst has room
// for end - p bytes. One pass, sixteen bytes at a time where it can.
inline const std::uint8_t* copyDataBytes(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t* dst) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask = _mm_movemask_epi8(v);
    if (mask) {
      const int k = __builtin_ctz(static_cast<unsigned>(mask));
      std::memcpy(dst, p, static_cast<std::size_t>(k));
      return p + k;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    p += 16;
    dst += 16;
  }
#endif
  while (p < end && *p < 0x80) *dst++ = *p++;
  return p;
}

}  // namespace hollin
