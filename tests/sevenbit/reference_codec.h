// A plain byte-at-a-time block codec, written for clarity rather than
// speed. Tests and the fuzz target compare the word-at-a-time codec in
// sevenbit/ against it.
#pragma once

#include <algorithm>
#include <cstdint>

namespace sevenbit_reference {

// Returns the smaller of the capacity and the full encoded length; a cut may leave a group short
// or reduce it to its high-bit byte.
inline uint16_t encode(const uint8_t* source, uint32_t length, uint8_t* out, uint16_t capacity) {
    if (capacity == 0 || length == 0) {
        return 0;
    }
    uint32_t consumed = 0;
    uint32_t written = 0;
    do {
        uint32_t n = std::min<uint32_t>(length - consumed, 7);
        // The 1 is the group's high-bit byte. The loop condition keeps written below capacity, so
        // this cannot go below zero; with one byte left n is 0, a zero byte is written and the
        // loop ends.
        n = std::min<uint32_t>(n, capacity - written - 1);
        uint8_t highBits = 0;
        for (uint32_t k = 0; k < n; ++k) {
            if (source[consumed + k] & 0x80) {
                highBits = static_cast<uint8_t>(highBits | (1u << (6 - k)));
            }
        }
        out[written] = highBits;
        for (uint32_t k = 0; k < n; ++k) {
            out[written + 1 + k] = static_cast<uint8_t>(source[consumed + k] & 0x7F);
        }
        written += n + 1;
        consumed += n;
    } while (written < capacity && consumed < length);
    return static_cast<uint16_t>(written);
}

// A final group of one byte produces nothing. The caller provides room for the output, as no
// capacity is passed.
inline uint16_t decode(const uint8_t* encoded, uint16_t length, uint8_t* out) {
    uint32_t position = 0;
    uint32_t produced = 0;
    while (position < length) {
        const uint32_t g = std::min<uint32_t>(length - position, 8);
        for (uint32_t k = 1; k < g; ++k) {
            const uint32_t carried = (encoded[position] >> (7 - k)) & 1u;
            // Added, not OR-ed, so a data byte that already has bit 7 set wraps: 0x80 + 128 is
            // stored as 0x00.
            out[produced++] = static_cast<uint8_t>(encoded[position + k] + carried * 128);
        }
        position += g;
    }
    return static_cast<uint16_t>(produced);
}

}  // namespace sevenbit_reference
