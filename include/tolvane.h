/*
 * libtolvane: the TCP link to the instrument, DNS-SD discovery, WiFi network name
 * and security, recording the instrument's audio stream to WAVE.
 *
 * Plain C interface, valid C99 and C++. Nothing is thrown across it.
 * Strings are NUL-terminated UTF-8.
 *
 * The library brings its own small runtime: timers and queued work run on
 * threads of the library, so a host never needs to run a loop of its own.
 */
#ifndef TOLVANE_H
#define TOLVANE_H

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TOLVANE_API __attribute__((visibility("default")))
#else
#define TOLVANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_H */
