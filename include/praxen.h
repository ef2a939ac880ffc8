/*
 * libpraxen: firmware update of the instrument over MIDI or over the WiFi
 * link, and the seven-bit codec used by its protocol.
 *
 * Plain C interface, valid C99 and C++. Nothing is thrown across it.
 * Strings are NUL-terminated UTF-8.
 *
 * The library brings its own small runtime: timers and queued work run on
 * threads of the library, so a host never needs to run a loop of its own.
 */
#ifndef PRAXEN_H
#define PRAXEN_H

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define PRAXEN_API __attribute__((visibility("default")))
#else
#define PRAXEN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Seven-bit codec ----------------------------------------------------
 * The same functions as in carrow.h (the device-number pair is not part of
 * this library). Stateless; any thread may call them. The decoders do not
 * check lengths: callers pass field sizes.
 */

/* Writes value as two 7-bit digits, most significant first. */
PRAXEN_API void encode16BitIntegerTo7BitArray(uint16_t value, uint8_t* out);
/* Writes value as four 7-bit digits, most significant first. */
PRAXEN_API void encode32BitIntegerTo7BitArray(uint32_t value, uint8_t* out);
/* Reads two 7-bit digits. */
PRAXEN_API uint16_t decode7BitArrayTo16BitInteger(const uint8_t* in);
/* Reads four 7-bit digits. */
PRAXEN_API uint32_t decode7BitArrayTo32BitInteger(const uint8_t* in);
/* Block-encodes at most outCapacity bytes; returns the count written. */
PRAXEN_API uint16_t encodeBinaryTo7BitArray(const uint8_t* source, uint32_t sourceLength,
                                            uint8_t* out, uint16_t outCapacity);
/* Encodes text into a zero-padded field of fieldSize bytes; returns fieldSize. */
PRAXEN_API uint16_t encodeStringTo7BitArray(const char* text, uint8_t* out, uint16_t fieldSize);
/* Decodes a block; returns the count of bytes written. */
PRAXEN_API uint16_t decode7BitArrayToBinary(const uint8_t* encoded, uint16_t encodedLength,
                                            uint8_t* out);
/* Same as decode7BitArrayToBinary; adds no terminating NUL. */
PRAXEN_API uint16_t decode7BitArrayToString(const uint8_t* encoded, uint16_t encodedLength,
                                            char* out);
/* Encoded size of a decoded length. */
PRAXEN_API uint32_t getEncodedByteCount(uint32_t decodedLength);
/* Decoded size of an encoded length. */
PRAXEN_API uint32_t getDecodedByteCount(uint32_t encodedLength);

#ifdef __cplusplus
}
#endif

#endif /* PRAXEN_H */
