// The block codec's three implementations, for the codec itself, its tests
// and its benchmark: the portable word-at-a-time path, the AVX2 vector path
// and the AVX-512 VBMI path. All write the same bytes for the same input;
// the public functions in sevenbit.h use the widest the processor has.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sevenbit_paths {

enum class BlockPath { Scalar, Vector, Vbmi };

// True when this processor runs the vector path.
bool hasVectorPath();
// True when this processor runs the VBMI path (AVX-512 F, BW and VBMI, and
// AVX2 for its rest).
bool hasVbmiPath();
// The path the public functions use: the widest this processor runs.
BlockPath widestPath();

// Same contract as encodeBinaryTo7BitArray / decode7BitArrayToBinary.
uint16_t encodeBlock(BlockPath path, const uint8_t* source, std::size_t length, uint8_t* out, std::size_t capacity);
uint16_t decodeBlock(BlockPath path, const uint8_t* encoded, std::size_t length, uint8_t* out);

// The word path on its own.
uint16_t encodeWords(const uint8_t* source, std::size_t length, uint8_t* out, std::size_t capacity);
uint16_t decodeWords(const uint8_t* encoded, std::size_t length, uint8_t* out);

// The vector path: whole runs of four groups with AVX2, the rest through
// the word path. Only call these when hasVectorPath() is true.
uint16_t encodeVector(const uint8_t* source, std::size_t length, uint8_t* out, std::size_t capacity);
uint16_t decodeVector(const uint8_t* encoded, std::size_t length, uint8_t* out);

// The VBMI path: whole runs of eight groups with AVX-512, the rest through
// the vector path. Only call these when hasVbmiPath() is true.
uint16_t encodeVbmi(const uint8_t* source, std::size_t length, uint8_t* out, std::size_t capacity);
uint16_t decodeVbmi(const uint8_t* encoded, std::size_t length, uint8_t* out);

}  // namespace sevenbit_paths
