// The seven-bit codec: System Exclusive data bytes carry seven bits; these
// functions pack integers, strings and binary blocks into seven-bit bytes
// and back, and check or mask the device number of a transfer message.
//
// Compiled once and linked whole into libcarrow and libpraxen, whose public
// headers (carrow.h, praxen.h) declare the same functions for hosts. The
// simulator and the codec's own sources use this header.
//
// None of the functions allocates, locks or keeps state; any thread may call
// them. The decoders do not check lengths: callers pass field sizes. A NULL
// pointer where bytes are to be read or written makes a function do
// nothing: it writes nothing and returns 0 (encodeStringTo7BitArray too;
// checkDeviceNumber false, maskDeviceNumber NULL); NULL with a length of 0
// is no error. No decoder masks bit 7 of its input: callers pass SysEx data
// bytes (below 0x80); a byte with bit 7 set gives a value that overlaps its
// neighbour's digits.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define SEVENBIT_API __attribute__((visibility("default")))
#else
#define SEVENBIT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Writes value as two 7-bit digits, most significant first (bits 14-15 are
// dropped). out must hold 2 bytes.
SEVENBIT_API void encode16BitIntegerTo7BitArray(uint16_t value, uint8_t* out);

// Writes value as four 7-bit digits, most significant first (bits 28-31 are
// dropped). out must hold 4 bytes.
SEVENBIT_API void encode32BitIntegerTo7BitArray(uint32_t value, uint8_t* out);

// Reads two digits: (in[0] << 7) + in[1]. Input is not masked.
SEVENBIT_API uint16_t decode7BitArrayTo16BitInteger(const uint8_t* in);

// Reads four digits: (in[0] << 21) + (in[1] << 14) + (in[2] << 7) + in[3].
// Input is not masked.
SEVENBIT_API uint32_t decode7BitArrayTo32BitInteger(const uint8_t* in);

// Block-encodes sourceLength bytes into out, writing at most outCapacity
// bytes (a group that does not fit is cut short). Returns the number of
// bytes written; 0 when either length is 0.
SEVENBIT_API uint16_t encodeBinaryTo7BitArray(const uint8_t* source, uint32_t sourceLength, uint8_t* out,
                                              uint16_t outCapacity);

// Block-encodes the text (null reads as empty) into a field of exactly
// fieldSize bytes, zero-padded; text that does not fit is cut. Returns
// fieldSize.
SEVENBIT_API uint16_t encodeStringTo7BitArray(const char* text, uint8_t* out, uint16_t fieldSize);

// Decodes encodedLength block-encoded bytes into out. Returns the number of
// bytes written. Input is not masked: bit 7 of a data byte flips bit 7 of
// the byte it decodes to.
SEVENBIT_API uint16_t decode7BitArrayToBinary(const uint8_t* encoded, uint16_t encodedLength, uint8_t* out);

// Same as decode7BitArrayToBinary; adds no terminating NUL.
SEVENBIT_API uint16_t decode7BitArrayToString(const uint8_t* encoded, uint16_t encodedLength, char* out);

// Encoded size of n decoded bytes: (n / 7) * 8 + n % 7 + (n % 7 ? 1 : 0);
// UINT32_MAX from n = 0xE0000000 on, where that passes 32 bits.
SEVENBIT_API uint32_t getEncodedByteCount(uint32_t decodedLength);

// Decoded size of m encoded bytes: (m / 8) * 7 + (m % 8 ? m % 8 - 1 : 0).
SEVENBIT_API uint32_t getDecodedByteCount(uint32_t encodedLength);

// True when the device number in the third byte of message is 0 or 1.
SEVENBIT_API bool checkDeviceNumber(const uint8_t* message);

// Clears the low four bits of the third byte of message in place and
// returns message.
SEVENBIT_API uint8_t* maskDeviceNumber(uint8_t* message);

#ifdef __cplusplus
}
#endif
