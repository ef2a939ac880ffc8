// Seven-bit codec: fixed-width integers as 7-bit digits, and the block
// codec that carries the eighth bits of up to seven bytes in a leading
// high-bit byte.
//
// The block functions work on 64-bit words: one group of seven source bytes
// is one load, a few shifts and masks and one 8-byte store. Words are
// assembled little-endian (byte k of a group lives at bits 8k..8k+7), so the
// bit tricks below read the same on every host. Loads and stores never reach
// past the end of the source or past the room the caller gave for output.
// This word path is the portable one; on hosts with AVX2 the bulk of a
// block goes through the vector path (block_vector.cpp), which hands its
// tail back to these functions.

#include "sevenbit/block_paths.h"
#include "sevenbit/sevenbit.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr std::size_t kGroupData = 7;   // source bytes per full group
constexpr std::size_t kGroupBytes = 8;  // encoded bytes per full group

// Bytes 0-6 of a word: their low seven bits / their bit 7.
constexpr uint64_t kLowBits = 0x007F7F7F7F7F7F7FULL;
constexpr uint64_t kHighBits = 0x0080808080808080ULL;

// Multiplying the bits 7 of bytes 0-6 (a word masked with kHighBits) by
// this moves the bit of byte k to bit (62 - k), i.e. bit (6 - k) of the top
// byte: shifts of 55 - 9k. The partial products land on distinct bit
// positions (8k + 62 - 9j differs for every pair k, j in 0..6), so nothing
// carries, and none of them reaches bit 63.
constexpr uint64_t kGatherHighBits = (1ULL << 55) | (1ULL << 46) | (1ULL << 37) | (1ULL << 28) |
                                     (1ULL << 19) | (1ULL << 10) | (1ULL << 1);

// The reverse: multiplying a high-bit byte by this moves its bit (6 - i) to
// bit 7 of byte i (shifts of 9i + 1); again every partial product has its
// own bit position, and bit 7 of the high-bit byte lands on none of the
// positions kHighBits keeps.
constexpr uint64_t kSpreadHighBits = (1ULL << 1) | (1ULL << 10) | (1ULL << 19) | (1ULL << 28) |
                                     (1ULL << 37) | (1ULL << 46) | (1ULL << 55);

inline uint64_t fromLittleEndian(uint64_t word) {
    if constexpr (std::endian::native == std::endian::big) {
        return __builtin_bswap64(word);
    } else {
        return word;
    }
}

// First `count` (<= 8) bytes of p as a little-endian word; the rest is 0.
inline uint64_t loadBytes(const uint8_t* p, std::size_t count) {
    uint64_t word = 0;
    if constexpr (std::endian::native == std::endian::little) {
        if (count != 0) {
            std::memcpy(&word, p, count);
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            word |= uint64_t{p[i]} << (8 * i);
        }
    }
    return word;
}

inline uint64_t loadWord(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return fromLittleEndian(word);
}

// Writes the low `count` (<= 8) bytes of a little-endian word.
inline void storeBytes(uint8_t* p, uint64_t word, std::size_t count) {
    if constexpr (std::endian::native == std::endian::little) {
        if (count != 0) {  // p may be one past the end, or null for an empty output
            std::memcpy(p, &word, count);
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            p[i] = static_cast<uint8_t>(word >> (8 * i));
        }
    }
}

inline void storeWord(uint8_t* p, uint64_t word) {
    word = fromLittleEndian(word);
    std::memcpy(p, &word, sizeof word);
}

// Source bytes 0-6 of `data` (byte 7 is ignored) to one encoded group: the
// high-bit byte first, then the seven low-bit bytes.
inline uint64_t encodeGroup(uint64_t data) {
    const uint64_t highBitByte = ((data & kHighBits) * kGatherHighBits) >> 56;
    return ((data & kLowBits) << 8) | highBitByte;
}

// One encoded group (high-bit byte in byte 0) to its seven data bytes.
// Data bytes are not masked: a carried bit is added to the data byte modulo
// 256, which is an exclusive or on its bit 7.
inline uint64_t decodeGroup(uint64_t group) {
    const uint64_t carried = ((group & 0xFF) * kSpreadHighBits) & kHighBits;
    return (group >> 8) ^ carried;
}

}  // namespace

namespace sevenbit_paths {

uint16_t encodeWords(const uint8_t* source, std::size_t length, uint8_t* out, std::size_t capacity) {
    if (length == 0 || capacity == 0) {
        return 0;
    }
    // Full groups while a whole 8-byte load (7 bytes used) and an 8-byte
    // store both fit: group i reads source[7i, 7i + 8) and writes
    // out[8i, 8i + 8).
    const std::size_t wordGroups = std::min((length - 1) / kGroupData, capacity / kGroupBytes);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < wordGroups; ++i) {
        storeWord(out + i * kGroupBytes, encodeGroup(loadWord(source + i * kGroupData)));
    }
    std::size_t consumed = wordGroups * kGroupData;
    std::size_t written = wordGroups * kGroupBytes;
    // At most one more group: the last source bytes, or the group the
    // capacity cuts short (down to a lone high-bit byte of 0).
    while (consumed < length && written < capacity) {
        std::size_t n = std::min(length - consumed, kGroupData);
        n = std::min(n, capacity - written - 1);
        storeBytes(out + written, encodeGroup(loadBytes(source + consumed, n)), n + 1);
        consumed += n;
        written += n + 1;
    }
    return static_cast<uint16_t>(written);
}

uint16_t decodeWords(const uint8_t* encoded, std::size_t length, uint8_t* out) {
    // The output holds exactly what the input decodes to, so an 8-byte store
    // for a group of seven is only safe while a later group still yields at
    // least one byte, i.e. at least two encoded bytes follow this group:
    // group i reads encoded[8i, 8i + 8) and writes out[7i, 7i + 8), for
    // 8i + 10 <= length.
    const std::size_t wordGroups = length >= kGroupBytes + 2 ? (length - 2) / kGroupBytes : 0;
#pragma GCC unroll 8
    for (std::size_t i = 0; i < wordGroups; ++i) {
        storeWord(out + i * kGroupData, decodeGroup(loadWord(encoded + i * kGroupBytes)));
    }
    std::size_t position = wordGroups * kGroupBytes;
    std::size_t produced = wordGroups * kGroupData;
    while (position < length) {
        const std::size_t g = std::min(length - position, kGroupBytes);
        storeBytes(out + produced, decodeGroup(loadBytes(encoded + position, g)), g - 1);
        position += g;
        produced += g - 1;
    }
    return static_cast<uint16_t>(produced);
}

uint16_t encodeBlock(BlockPath path, const uint8_t* source, std::size_t length, uint8_t* out,
                     std::size_t capacity) {
    switch (path) {
        case BlockPath::Vbmi:
            return encodeVbmi(source, length, out, capacity);
        case BlockPath::Vector:
            return encodeVector(source, length, out, capacity);
        case BlockPath::Scalar:
            break;
    }
    return encodeWords(source, length, out, capacity);
}

uint16_t decodeBlock(BlockPath path, const uint8_t* encoded, std::size_t length, uint8_t* out) {
    switch (path) {
        case BlockPath::Vbmi:
            return decodeVbmi(encoded, length, out);
        case BlockPath::Vector:
            return decodeVector(encoded, length, out);
        case BlockPath::Scalar:
            break;
    }
    return decodeWords(encoded, length, out);
}

BlockPath widestPath() {
    if (hasVbmiPath()) return BlockPath::Vbmi;
    return hasVectorPath() ? BlockPath::Vector : BlockPath::Scalar;
}

}  // namespace sevenbit_paths

namespace {

using sevenbit_paths::BlockPath;

// Chosen once: the widest path the processor has.
BlockPath hostPath() {
    static const BlockPath path = sevenbit_paths::widestPath();
    return path;
}

uint16_t encodeBlock(const uint8_t* source, std::size_t length, uint8_t* out, std::size_t capacity) {
    return sevenbit_paths::encodeBlock(hostPath(), source, length, out, capacity);
}

uint16_t decodeBlock(const uint8_t* encoded, std::size_t length, uint8_t* out) {
    return sevenbit_paths::decodeBlock(hostPath(), encoded, length, out);
}

}  // namespace

extern "C" {

void encode16BitIntegerTo7BitArray(uint16_t value, uint8_t* out) {
    if (out == nullptr) {
        return;
    }
    out[0] = static_cast<uint8_t>((value >> 7) & 0x7F);
    out[1] = static_cast<uint8_t>(value & 0x7F);
}

void encode32BitIntegerTo7BitArray(uint32_t value, uint8_t* out) {
    if (out == nullptr) {
        return;
    }
    out[0] = static_cast<uint8_t>((value >> 21) & 0x7F);
    out[1] = static_cast<uint8_t>((value >> 14) & 0x7F);
    out[2] = static_cast<uint8_t>((value >> 7) & 0x7F);
    out[3] = static_cast<uint8_t>(value & 0x7F);
}

uint16_t decode7BitArrayTo16BitInteger(const uint8_t* in) {
    if (in == nullptr) {
        return 0;
    }
    return static_cast<uint16_t>((uint32_t{in[0]} << 7) + in[1]);
}

uint32_t decode7BitArrayTo32BitInteger(const uint8_t* in) {
    if (in == nullptr) {
        return 0;
    }
    return (uint32_t{in[0]} << 21) + (uint32_t{in[1]} << 14) + (uint32_t{in[2]} << 7) + in[3];
}

uint16_t encodeBinaryTo7BitArray(const uint8_t* source, uint32_t sourceLength, uint8_t* out,
                                 uint16_t outCapacity) {
    if ((source == nullptr && sourceLength != 0) || (out == nullptr && outCapacity != 0)) {
        return 0;
    }
    return encodeBlock(source, sourceLength, out, outCapacity);
}

uint16_t encodeStringTo7BitArray(const char* text, uint8_t* out, uint16_t fieldSize) {
    if (out == nullptr) {
        return 0;
    }
    const std::size_t length = text != nullptr ? std::strlen(text) : 0;
    // Text longer than 32 bits of length cannot fit a 16-bit field anyway.
    const std::size_t clamped = std::min<std::size_t>(length, UINT32_MAX);
    const uint16_t written =
        encodeBlock(reinterpret_cast<const uint8_t*>(text), clamped, out, fieldSize);
    if (written < fieldSize) {
        std::memset(out + written, 0, fieldSize - written);
    }
    return fieldSize;
}

uint16_t decode7BitArrayToBinary(const uint8_t* encoded, uint16_t encodedLength, uint8_t* out) {
    if (encodedLength != 0 && (encoded == nullptr || out == nullptr)) {
        return 0;
    }
    return decodeBlock(encoded, encodedLength, out);
}

uint16_t decode7BitArrayToString(const uint8_t* encoded, uint16_t encodedLength, char* out) {
    if (encodedLength != 0 && (encoded == nullptr || out == nullptr)) {
        return 0;
    }
    return decodeBlock(encoded, encodedLength, reinterpret_cast<uint8_t*>(out));
}

uint32_t getEncodedByteCount(uint32_t decodedLength) {
    // From 0xE0000000 on the count passes 32 bits: it stops at UINT32_MAX.
    const uint64_t rest = decodedLength % 7;
    const uint64_t count = (uint64_t{decodedLength} / 7) * 8 + rest + (rest != 0 ? 1 : 0);
    return count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
}

uint32_t getDecodedByteCount(uint32_t encodedLength) {
    const uint32_t rest = encodedLength % 8;
    return (encodedLength / 8) * 7 + (rest != 0 ? rest - 1 : 0);
}

}  // extern "C"
