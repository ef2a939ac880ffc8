// The block codec's AVX2 path: four groups (28 source bytes, 32 encoded
// bytes) per step, two groups in each 128-bit lane.
//
// Encode: one shuffle spreads each group's seven bytes to bytes 1-7 of its
// eight (byte 0 zero) and a mask keeps their low seven bits. A second
// shuffle lays the same bytes out in reverse order inside each group, so
// that the byte mask of their bits 7, shifted down by one, holds each
// group's high-bit byte (bit 6 - k for byte k) in its own byte; a third
// shuffle places those four bytes at the groups' first bytes.
//
// Decode: each group's high-bit byte is copied to all eight of its bytes;
// a byte whose bit (7 - k) is set gets bit 7 flipped (the carried bit adds
// 128 modulo 256, as the word path does); a shuffle drops the high-bit
// bytes, leaving 14 bytes per lane.
//
// Steps run only while their loads and stores stay inside the input and
// the output; the word path does the rest.

#include "sevenbit/block_paths.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SEVENBIT_HAVE_AVX2_PATH 1
#endif

namespace sevenbit_paths {

#ifdef SEVENBIT_HAVE_AVX2_PATH

namespace {

constexpr std::size_t kStepSource = 28;
constexpr std::size_t kStepEncoded = 32;
constexpr std::size_t kStepDecoded = 28;

__attribute__((target("avx2"))) std::size_t encodeSteps(const uint8_t* source, std::size_t steps, uint8_t* out) {
    const __m256i spread = _mm256_setr_epi8(-1, 0, 1, 2, 3, 4, 5, 6, -1, 7, 8, 9, 10, 11, 12, 13,  //
                                            -1, 0, 1, 2, 3, 4, 5, 6, -1, 7, 8, 9, 10, 11, 12, 13);
    const __m256i reversed = _mm256_setr_epi8(-1, 6, 5, 4, 3, 2, 1, 0, -1, 13, 12, 11, 10, 9, 8, 7,  //
                                              -1, 6, 5, 4, 3, 2, 1, 0, -1, 13, 12, 11, 10, 9, 8, 7);
    const __m256i place = _mm256_setr_epi8(0, -1, -1, -1, -1, -1, -1, -1, 1, -1, -1, -1, -1, -1, -1, -1,  //
                                           2, -1, -1, -1, -1, -1, -1, -1, 3, -1, -1, -1, -1, -1, -1, -1);
    const __m256i lowBits = _mm256_set1_epi8(0x7F);
    for (std::size_t i = 0; i < steps; ++i) {
        const uint8_t* in = source + i * kStepSource;
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 14));
        const __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
        const __m256i low = _mm256_and_si256(_mm256_shuffle_epi8(bytes, spread), lowBits);
        const uint32_t highBitBytes =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_shuffle_epi8(bytes, reversed))) >> 1;
        const __m256i high = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(highBitBytes)), place);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * kStepEncoded), _mm256_or_si256(low, high));
    }
    return steps;
}

__attribute__((target("avx2"))) std::size_t decodeSteps(const uint8_t* encoded, std::size_t steps, uint8_t* out) {
    const __m256i broadcastHigh = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8,  //
                                                   0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8);
    const __m256i carryBit = _mm256_setr_epi8(0, 64, 32, 16, 8, 4, 2, 1, 0, 64, 32, 16, 8, 4, 2, 1,  //
                                              0, 64, 32, 16, 8, 4, 2, 1, 0, 64, 32, 16, 8, 4, 2, 1);
    const __m256i compact = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, -1, -1,  //
                                             1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, -1, -1);
    const __m256i bit7 = _mm256_set1_epi8(static_cast<char>(0x80));
    for (std::size_t i = 0; i < steps; ++i) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(encoded + i * kStepEncoded));
        const __m256i high = _mm256_shuffle_epi8(bytes, broadcastHigh);
        const __m256i carried =
            _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(high, carryBit), carryBit), bit7);
        const __m256i data = _mm256_shuffle_epi8(_mm256_xor_si256(bytes, carried), compact);
        uint8_t* to = out + i * kStepDecoded;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(data));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 14), _mm256_extracti128_si256(data, 1));
    }
    return steps;
}

}  // namespace

bool hasVectorPath() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

uint16_t encodeVector(const uint8_t* source, std::size_t length, uint8_t* out, std::size_t capacity) {
    // A step loads source[28i, 28i + 30) and stores out[32i, 32i + 32).
    std::size_t steps = 0;
    if (length >= kStepSource + 2 && capacity >= kStepEncoded) {
        steps = std::min((length - 2) / kStepSource, capacity / kStepEncoded);
    }
    encodeSteps(source, steps, out);
    const std::size_t consumed = steps * kStepSource;
    const std::size_t written = steps * kStepEncoded;
    if (consumed == length) return static_cast<uint16_t>(written);
    return static_cast<uint16_t>(written + encodeWords(source + consumed, length - consumed, out + written,
                                                       capacity - written));
}

uint16_t decodeVector(const uint8_t* encoded, std::size_t length, uint8_t* out) {
    // A step reads encoded[32i, 32i + 32) and stores out[28i, 28i + 30):
    // the two bytes past its 28 belong to the next group, which exists
    // while at least three encoded bytes follow the step.
    const std::size_t steps = length >= kStepEncoded + 3 ? (length - 3) / kStepEncoded : 0;
    decodeSteps(encoded, steps, out);
    const std::size_t position = steps * kStepEncoded;
    const std::size_t produced = steps * kStepDecoded;
    return static_cast<uint16_t>(produced + decodeWords(encoded + position, length - position, out + produced));
}

#else

bool hasVectorPath() { return false; }

uint16_t encodeVector(const uint8_t* source, std::size_t length, uint8_t* out, std::size_t capacity) {
    return encodeWords(source, length, out, capacity);
}

uint16_t decodeVector(const uint8_t* encoded, std::size_t length, uint8_t* out) {
    return decodeWords(encoded, length, out);
}

#endif

}  // namespace sevenbit_paths
