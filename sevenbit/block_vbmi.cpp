// The block codec's AVX-512 VBMI path: eight groups (56 source bytes, 64
// encoded bytes) per step, in one 512-bit register. This file alone is
// compiled for AVX-512 (F, BW, VBMI) and GFNI; the codec calls it only
// where the processor has them all.
//
// Encode: a masked load takes the 56 source bytes (nothing past them is
// read); one byte permutation spreads each group's seven bytes to bytes 1-7
// of its eight, zeroing byte 0, and a mask keeps their low seven bits. One
// affine transformation over GF(2) (GFNI) gathers each group's bits 7 into
// its high-bit byte (bit 6 - k for byte k), which goes to the group's first
// byte.
//
// Decode: a multishift gives each data byte k of a group (1-7) the group's
// bits from 64 - k, round the group's end, whose bit 7 is bit 7 - k of the
// high-bit byte; a data byte gets bit 7 flipped where it is set (the carried
// bit adds 128 modulo 256, as the word path does); a permutation drops the
// high-bit bytes and a masked store writes the 56 data bytes (nothing past
// them).

#include "sevenbit/block_paths.h"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VBMI__) && defined(__GFNI__)
#include <immintrin.h>

#include <algorithm>
#include <array>

namespace sevenbit_paths {
namespace {

constexpr std::size_t kStepSource = 56;
constexpr std::size_t kStepEncoded = 64;
constexpr __mmask64 kSourceBytes = (__mmask64{1} << kStepSource) - 1;
constexpr __mmask64 kGroupFirstBytes = 0x0101010101010101ULL;
// Every byte (the zero-masking forms of the permutations: the plain ones
// start from an undefined register, which GCC 12 warns of).
constexpr __mmask64 kAll = ~__mmask64{0};

// Permutation indexes, built once at compile time.
constexpr std::array<char, 64> indexes(int (*of)(int group, int byte)) {
    std::array<char, 64> a{};
    for (int i = 0; i < 64; ++i) a[static_cast<std::size_t>(i)] = static_cast<char>(of(i / 8, i % 8));
    return a;
}
// Encoded byte b (1-7) of group g holds source byte 7g + b - 1.
constexpr auto kSpread = indexes([](int g, int b) { return b == 0 ? 0 : 7 * g + b - 1; });
// Data byte b (1-7) is carried in bit 7 - b of the high-bit byte (the
// group's bits 0-7): the eight bits from bit 64 - b of the group, round its
// end, have it as their bit 7.
constexpr auto kCarryShift = indexes([](int, int b) { return b == 0 ? 0 : 64 - b; });
// Decoded byte 7g + k is encoded byte 8g + k + 1.
constexpr auto kCompact = [] {
    std::array<char, 64> a{};
    for (int i = 0; i < 56; ++i) a[static_cast<std::size_t>(i)] = static_cast<char>(8 * (i / 7) + i % 7 + 1);
    return a;
}();

__m512i load(const std::array<char, 64>& a) { return _mm512_loadu_si512(a.data()); }

void encodeSteps(const uint8_t* source, std::size_t steps, uint8_t* out) {
    const __m512i spread = load(kSpread);
    const __m512i lowBits = _mm512_set1_epi8(0x7F);
    const __m512i bit7 = _mm512_set1_epi8(static_cast<char>(0x80));
    for (std::size_t i = 0; i < steps; ++i) {
        const __m512i bytes = _mm512_maskz_loadu_epi8(kSourceBytes, source + i * kStepSource);
        const __m512i spreadBytes = _mm512_maskz_permutexvar_epi8(~kGroupFirstBytes, spread, bytes);
        // Taking each group's eight bytes as a bit matrix, bit i of every
        // byte becomes bit 7 of the group's byte 7 - i: source byte 6 - i.
        const __m512i high = _mm512_gf2p8affine_epi64_epi8(bit7, spreadBytes, 0);
        const __m512i low = _mm512_and_si512(spreadBytes, lowBits);
        _mm512_storeu_si512(out + i * kStepEncoded, _mm512_mask_mov_epi8(low, kGroupFirstBytes, high));
    }
}

void decodeSteps(const uint8_t* encoded, std::size_t steps, uint8_t* out) {
    const __m512i carryShift = load(kCarryShift);
    const __m512i compact = load(kCompact);
    const __m512i bit7 = _mm512_set1_epi8(static_cast<char>(0x80));
    for (std::size_t i = 0; i < steps; ++i) {
        const __m512i bytes = _mm512_loadu_si512(encoded + i * kStepEncoded);
        // Bit 7 of byte b: bit 7 - b of the group's high-bit byte.
        const __m512i carried = _mm512_maskz_multishift_epi64_epi8(kAll, carryShift, bytes);
        // bytes ^ (carried & bit7)
        const __m512i data = _mm512_ternarylogic_epi32(bytes, carried, bit7, 0x78);
        _mm512_mask_storeu_epi8(out + i * kStepSource, kSourceBytes, _mm512_maskz_permutexvar_epi8(kAll, compact, data));
    }
}

}  // namespace

uint16_t encodeVbmi(const uint8_t* source, std::size_t length, uint8_t* out, std::size_t capacity) {
    const std::size_t steps = std::min(length / kStepSource, capacity / kStepEncoded);
    encodeSteps(source, steps, out);
    const std::size_t consumed = steps * kStepSource;
    const std::size_t written = steps * kStepEncoded;
    if (consumed == length) return static_cast<uint16_t>(written);
    return static_cast<uint16_t>(written + encodeVector(source + consumed, length - consumed, out + written,
                                                        capacity - written));
}

uint16_t decodeVbmi(const uint8_t* encoded, std::size_t length, uint8_t* out) {
    const std::size_t steps = length / kStepEncoded;
    decodeSteps(encoded, steps, out);
    const std::size_t position = steps * kStepEncoded;
    const std::size_t produced = steps * kStepSource;
    if (position == length) return static_cast<uint16_t>(produced);
    return static_cast<uint16_t>(produced + decodeVector(encoded + position, length - position, out + produced));
}

bool hasVbmiPath() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni") && hasVectorPath();
}

}  // namespace sevenbit_paths

#else

namespace sevenbit_paths {

bool hasVbmiPath() { return false; }

uint16_t encodeVbmi(const uint8_t* source, std::size_t length, uint8_t* out, std::size_t capacity) {
    return encodeVector(source, length, out, capacity);
}

uint16_t decodeVbmi(const uint8_t* encoded, std::size_t length, uint8_t* out) {
    return decodeVector(encoded, length, out);
}

}  // namespace sevenbit_paths

#endif
