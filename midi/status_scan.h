// The scan that both MIDI input parsers (the SysEx reassembler of the MIDI
// system connections and the BLE MIDI packet parser) run over the long
// runs of data bytes in SysEx payloads: find the first byte with bit 7 set,
// and copy the data bytes before it while looking.
//
// Several widths of the same scan live side by side: a byte loop (the plain
// statement of what every other path does, kept for checking them), eight
// bytes per step in a 64-bit word (any machine), and on x86-64 16 bytes
// (SSE2, the baseline), 32 bytes (AVX2) and 64 bytes with masked tails
// (AVX-512BW), the last two chosen at run time when the processor and the
// system support them. Each wide path ends a run with one more step over
// its last bytes (a window overlapping the bytes already looked at, or a
// masked one), not a byte loop; only runs shorter than eight bytes go byte
// by byte outside the AVX-512BW path. A wide copy may write the whole room
// the caller gives it (end - p bytes), past the bytes it answers as copied.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define HOLLIN_SCAN_X86 1
#include <immintrin.h>
#endif

namespace hollin {

namespace status_scan {

enum class Path : std::uint8_t { Bytes, Words, Sse2, Avx2, Avx512 };

struct Functions {
  const std::uint8_t* (*find)(const std::uint8_t* p, const std::uint8_t* end);
  // dst has room for end - p bytes; bytes of it past the copied ones may be
  // overwritten.
  const std::uint8_t* (*copy)(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t* dst);
};

// ---- one byte at a time

inline const std::uint8_t* findBytes(const std::uint8_t* p, const std::uint8_t* end) {
  while (p < end && *p < 0x80) ++p;
  return p;
}

inline const std::uint8_t* copyBytes(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t* dst) {
  while (p < end && *p < 0x80) *dst++ = *p++;
  return p;
}

// ---- eight bytes per step

inline constexpr std::uint64_t kTopBits = 0x8080808080808080ull;

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Index of the first byte with bit 7 set in a word loaded from memory.
inline unsigned firstTopBit(std::uint64_t topBits) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return static_cast<unsigned>(__builtin_ctzll(topBits)) / 8;
#else
  return static_cast<unsigned>(__builtin_clzll(topBits)) / 8;
#endif
}

// Runs of fewer than 16 bytes, for every path: two overlapping words from
// eight bytes on, else a byte loop.
inline const std::uint8_t* findShort(const std::uint8_t* p, const std::uint8_t* end) {
  const auto n = static_cast<std::size_t>(end - p);
  if (n >= 8) {
    if (const std::uint64_t t = load64(p) & kTopBits) return p + firstTopBit(t);
    if (const std::uint64_t t = load64(end - 8) & kTopBits) return end - 8 + firstTopBit(t);
    return end;
  }
  return findBytes(p, end);
}

inline const std::uint8_t* copyShort(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t* dst) {
  const auto n = static_cast<std::size_t>(end - p);
  if (n >= 8) {
    const std::uint64_t a = load64(p);
    const std::uint64_t b = load64(end - 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
    if (const std::uint64_t t = a & kTopBits) return p + firstTopBit(t);
    if (const std::uint64_t t = b & kTopBits) return end - 8 + firstTopBit(t);
    return end;
  }
  return copyBytes(p, end, dst);
}

inline const std::uint8_t* findWords(const std::uint8_t* p, const std::uint8_t* end) {
  while (end - p >= 8) {
    if (const std::uint64_t t = load64(p) & kTopBits) return p + firstTopBit(t);
    p += 8;
  }
  return findBytes(p, end);
}

inline const std::uint8_t* copyWords(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t* dst) {
  while (end - p >= 8) {
    const std::uint64_t w = load64(p);
    std::memcpy(dst, &w, 8);
    if (const std::uint64_t t = w & kTopBits) return p + firstTopBit(t);
    p += 8;
    dst += 8;
  }
  return copyBytes(p, end, dst);
}

#if defined(HOLLIN_SCAN_X86)

// ---- 16 bytes per step (SSE2, every x86-64)

inline unsigned ctz32(unsigned m) { return static_cast<unsigned>(__builtin_ctz(m)); }

inline const std::uint8_t* findSse2(const std::uint8_t* p, const std::uint8_t* end) {
  if (end - p < 16) return findShort(p, end);
  const std::uint8_t* const last = end - 16;
  for (; p < last; p += 16) {
    const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    if (m) return p + ctz32(m);
  }
  // The last 16 bytes, overlapping what was already found to be data bytes.
  const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(last))));
  return m ? last + ctz32(m) : end;
}

inline const std::uint8_t* copySse2(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t* dst) {
  if (end - p < 16) return copyShort(p, end, dst);
  const std::uint8_t* const last = end - 16;
  std::uint8_t* const dstLast = dst + (last - p);
  for (; p < last; p += 16, dst += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    if (const auto m = static_cast<unsigned>(_mm_movemask_epi8(v))) return p + ctz32(m);
  }
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dstLast), v);
  const auto m = static_cast<unsigned>(_mm_movemask_epi8(v));
  return m ? last + ctz32(m) : end;
}

// ---- 32 bytes per step (AVX2)

__attribute__((target("avx2"))) inline const std::uint8_t* findAvx2(const std::uint8_t* p, const std::uint8_t* end) {
  if (end - p < 32) return findSse2(p, end);
  const std::uint8_t* const last = end - 32;
  for (; p < last; p += 32) {
    const auto m =
        static_cast<unsigned>(_mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))));
    if (m) return p + ctz32(m);
  }
  const auto m =
      static_cast<unsigned>(_mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(last))));
  return m ? last + ctz32(m) : end;
}

__attribute__((target("avx2"))) inline const std::uint8_t* copyAvx2(const std::uint8_t* p, const std::uint8_t* end,
                                                                     std::uint8_t* dst) {
  if (end - p < 32) return copySse2(p, end, dst);
  const std::uint8_t* const last = end - 32;
  std::uint8_t* const dstLast = dst + (last - p);
  for (; p < last; p += 32, dst += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
    if (const auto m = static_cast<unsigned>(_mm256_movemask_epi8(v))) return p + ctz32(m);
  }
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(last));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dstLast), v);
  const auto m = static_cast<unsigned>(_mm256_movemask_epi8(v));
  return m ? last + ctz32(m) : end;
}

// ---- 64 bytes per step, the tail in one masked step (AVX-512BW)

#define HOLLIN_SCAN_AVX512 __attribute__((target("avx512f,avx512bw,bmi2")))

HOLLIN_SCAN_AVX512 inline std::uint64_t firstBytesMask(std::size_t n) {
  return _bzhi_u64(~0ull, static_cast<unsigned>(n));  // the first n bits, n < 64
}

HOLLIN_SCAN_AVX512 inline const std::uint8_t* findAvx512(const std::uint8_t* p, const std::uint8_t* end) {
  for (; end - p >= 64; p += 64) {
    const std::uint64_t m = _mm512_movepi8_mask(_mm512_loadu_si512(p));
    if (m) return p + __builtin_ctzll(m);
  }
  if (p == end) return end;
  // Masked lanes are not read: the load never touches memory past end.
  const std::uint64_t k = firstBytesMask(static_cast<std::size_t>(end - p));
  const std::uint64_t m = _mm512_movepi8_mask(_mm512_maskz_loadu_epi8(k, p));
  return m ? p + __builtin_ctzll(m) : end;
}

HOLLIN_SCAN_AVX512 inline const std::uint8_t* copyAvx512(const std::uint8_t* p, const std::uint8_t* end,
                                                         std::uint8_t* dst) {
  if (end - p >= 64) {
    // Two steps tested at once while more than two lie before the last
    // window; then up to two steps and the last window (overlapping what
    // came before it) tested at once: a packet-sized run takes one branch.
    const std::uint8_t* const last = end - 64;
    std::uint8_t* const dstLast = dst + (last - p);
    for (; last - p > 128; p += 128, dst += 128) {
      const __m512i a = _mm512_loadu_si512(p);
      const __m512i b = _mm512_loadu_si512(p + 64);
      _mm512_storeu_si512(dst, a);
      _mm512_storeu_si512(dst + 64, b);
      if (_mm512_movepi8_mask(_mm512_or_si512(a, b))) {
        if (const std::uint64_t m = _mm512_movepi8_mask(a)) return p + __builtin_ctzll(m);
        return p + 64 + __builtin_ctzll(_mm512_movepi8_mask(b));
      }
    }
    const std::uint8_t* const second = last - p > 64 ? p + 64 : last;
    const __m512i a = _mm512_loadu_si512(p);
    const __m512i b = _mm512_loadu_si512(second);
    const __m512i c = _mm512_loadu_si512(last);
    _mm512_storeu_si512(dst, a);
    _mm512_storeu_si512(dst + (second - p), b);
    _mm512_storeu_si512(dstLast, c);
    if (!_mm512_movepi8_mask(_mm512_ternarylogic_epi64(a, b, c, 0xFE))) return end;  // a | b | c
    if (const std::uint64_t m = _mm512_movepi8_mask(a)) return p + __builtin_ctzll(m);
    if (const std::uint64_t m = _mm512_movepi8_mask(b)) return second + __builtin_ctzll(m);
    return last + __builtin_ctzll(_mm512_movepi8_mask(c));
  }
  if (p == end) return end;
  // Masked lanes are neither read nor written: nothing past end is touched.
  const std::uint64_t k = firstBytesMask(static_cast<std::size_t>(end - p));
  const __m512i v = _mm512_maskz_loadu_epi8(k, p);
  _mm512_mask_storeu_epi8(dst, k, v);
  const std::uint64_t m = _mm512_movepi8_mask(v);
  return m ? p + __builtin_ctzll(m) : end;
}

#undef HOLLIN_SCAN_AVX512

#endif  // HOLLIN_SCAN_X86

inline bool supported(Path path) {
#if defined(HOLLIN_SCAN_X86)
  __builtin_cpu_init();  // may run before the runtime's own initialisation
#endif
  switch (path) {
    case Path::Bytes:
    case Path::Words:
      return true;
#if defined(HOLLIN_SCAN_X86)
    case Path::Sse2:
      return true;
    case Path::Avx2:
      return __builtin_cpu_supports("avx2");
    case Path::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi2");
#endif
    default:
      return false;
  }
}

// The functions of a path (of Words when it is not supported here).
inline Functions functions(Path path) {
  if (!supported(path)) path = Path::Words;
  switch (path) {
    case Path::Bytes:
      return {findBytes, copyBytes};
#if defined(HOLLIN_SCAN_X86)
    case Path::Sse2:
      return {findSse2, copySse2};
    case Path::Avx2:
      return {findAvx2, copyAvx2};
    case Path::Avx512:
      return {findAvx512, copyAvx512};
#endif
    default:
      return {findWords, copyWords};
  }
}

// The widest path this machine supports.
inline Path widest() {
  for (Path p : {Path::Avx512, Path::Avx2, Path::Sse2}) {
    if (supported(p)) return p;
  }
  return Path::Words;
}

inline const char* name(Path path) {
  static const char* const kNames[] = {"bytes", "words", "sse2", "avx2", "avx512bw"};
  return kNames[static_cast<std::size_t>(path)];
}

// The path the parsers use: the widest, unless a test or a benchmark chose
// another (select).
class Selected {
 public:
  static Path path() {
    Selected& s = instance();
    return static_cast<Path>(s.current_.load(std::memory_order_acquire) - s.table_);
  }
  static const Functions& get() { return *instance().current_.load(std::memory_order_acquire); }
  static void select(Path path) {
    Selected& s = instance();
    if (!supported(path)) path = Path::Words;
    s.current_.store(&s.table_[static_cast<std::size_t>(path)], std::memory_order_release);
  }

 private:
  Selected() {
    for (std::size_t i = 0; i < 5; ++i) table_[i] = functions(static_cast<Path>(i));
    current_.store(&table_[static_cast<std::size_t>(widest())], std::memory_order_release);
  }
  static Selected& instance() {
    static Selected s;
    return s;
  }
  Functions table_[5]{};
  std::atomic<const Functions*> current_{nullptr};
};

}  // namespace status_scan

// The first byte at or after p with bit 7 set, or end.
inline const std::uint8_t* findStatusByte(const std::uint8_t* p, const std::uint8_t* end) {
  return status_scan::Selected::get().find(p, end);
}

// Copies the data bytes from p on to dst, up to the first byte with bit 7
// set or end; answers where the copy stopped in the source. dst has room
// for end - p bytes, and its bytes past the copied ones may be overwritten.
// One pass over the source.
inline const std::uint8_t* copyDataBytes(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t* dst) {
  return status_scan::Selected::get().copy(p, end, dst);
}

}  // namespace hollin
