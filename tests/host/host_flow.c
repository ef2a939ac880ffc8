/* A host application's use of the libraries, written against the public
 * headers only. Each section drives one library's flow through its exported
 * functions and exits non-zero at the first wrong answer. */
#include <hollin.h>
#include <carrow.h>
#include <praxen.h>
#include <tolvane.h>
#include <whistan.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* The seven-bit codec as both libraries export it. */
static void codec_flow(void) {
  uint8_t source[300], encoded[400], decoded[300];
  uint8_t digits[4];
  uint8_t field[50];
  uint8_t message[3] = {0xF0, 0x43, 0x01};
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

  CHECK(checkDeviceNumber(message));
  CHECK(maskDeviceNumber(message) == message && message[2] == 0);
}

int main(void) {
  codec_flow();
  if (failures) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  puts("host flow passed");
  return 0;
}
