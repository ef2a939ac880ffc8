#include "transfer/framing/checksum.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "transfer/framing/protocol.h"

namespace carrow {

namespace {

#if defined(__SSE2__)

// Sum of the bytes, sixteen at a time: each PSADBW adds a 16-byte block's
// bytes into two 64-bit lanes, which cannot overflow for any message.
// Two accumulators, so that consecutive blocks do not wait for each other.
unsigned sumOfBytes(const uint8_t* bytes, size_t count) {
  const __m128i zero = _mm_setzero_si128();
  __m128i even = zero;
  __m128i odd = zero;
  auto block = [&](size_t at) {
    return _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at)), zero);
  };
  for (; count >= 32; bytes += 32, count -= 32) {
    even = _mm_add_epi64(even, block(0));
    odd = _mm_add_epi64(odd, block(16));
  }
  if (count >= 16) {
    even = _mm_add_epi64(even, block(0));
    bytes += 16;
    count -= 16;
  }
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(even, odd));
  uint64_t sum = lanes[0] + lanes[1];
  for (size_t i = 0; i < count; ++i) sum += bytes[i];
  // Only the sum modulo 128 matters, which the cut to 32 bits keeps.
  return static_cast<unsigned>(sum);
}

#else

// Sum of the bytes, eight at a time: each word's bytes are added into four
// 16-bit lanes (even and odd bytes), 128 words per round so that no lane
// passes 128 * 510 < 65536, then the lanes are added up.
unsigned sumOfBytes(const uint8_t* bytes, size_t count) {
  constexpr uint64_t kEvenBytes = 0x00FF00FF00FF00FFULL;
  constexpr size_t kWordsPerRound = 128;
  unsigned sum = 0;
  while (count >= sizeof(uint64_t)) {
    const size_t words = std::min(count / sizeof(uint64_t), kWordsPerRound);
    uint64_t lanes = 0;
    for (size_t i = 0; i < words; ++i) {
      uint64_t word;
      std::memcpy(&word, bytes + i * sizeof word, sizeof word);
      lanes += (word & kEvenBytes) + ((word >> 8) & kEvenBytes);
    }
    sum += static_cast<unsigned>((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48));
    bytes += words * sizeof(uint64_t);
    count -= words * sizeof(uint64_t);
  }
  for (size_t i = 0; i < count; ++i) sum += bytes[i];
  return sum;
}

#endif

}  // namespace

std::optional<uint8_t> bulkChecksum(std::span<const uint8_t> message) {
  if (message.size() < kMinChecksumMessageSize) return std::nullopt;
  const unsigned sum = sumOfBytes(message.data() + kChecksumStartOffset,
                                  message.size() - kBulkTrailerSize - kChecksumStartOffset);
  const unsigned remainder = sum % 128;
  return static_cast<uint8_t>(remainder == 0 ? 0 : 128 - remainder);
}

bool hasValidChecksum(std::span<const uint8_t> message) {
  const std::optional<uint8_t> expected = bulkChecksum(message);
  return expected && message[message.size() - 2] == *expected;
}

}  // namespace carrow
