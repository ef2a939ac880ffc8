/* The seven-bit codec as libcarrow and libpraxen both export it (their
 * headers declare the same functions). Include after carrow.h or praxen.h
 * and host_check.h. */
#ifndef CODEC_CHECKS_H
#define CODEC_CHECKS_H

#include <string.h>

static void codec_checks(void) {
  uint8_t source[300], encoded[400], decoded[300];
  uint8_t digits[4];
  uint8_t field[50];
  uint32_t i;
  uint16_t n, m;

  for (i = 0; i < sizeof source; ++i) source[i] = (uint8_t)(i * 37u + 11u);
  n = encodeBinaryTo7BitArray(source, sizeof source, encoded, sizeof encoded);
  CHECK(n == getEncodedByteCount(sizeof source));
  for (i = 0; i < n; ++i) CHECK(encoded[i] < 0x80);
  m = decode7BitArrayToBinary(encoded, n, decoded);
  CHECK(m == sizeof source);
  CHECK(memcmp(source, decoded, sizeof source) == 0);
  CHECK(getDecodedByteCount(n) == sizeof source);

  encode32BitIntegerTo7BitArray(0x0ABCDEFu, digits);
  CHECK(decode7BitArrayTo32BitInteger(digits) == 0x0ABCDEFu);
  encode16BitIntegerTo7BitArray(300, digits);
  CHECK(digits[0] == 2 && digits[1] == 44);
  CHECK(decode7BitArrayTo16BitInteger(digits) == 300);

  CHECK(encodeStringTo7BitArray("abc", field, sizeof field) == sizeof field);
  CHECK(field[0] == 0 && field[1] == 'a' && field[3] == 'c' && field[4] == 0 && field[49] == 0);
}

#endif
