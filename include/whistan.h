/*
 * libwhistan: audio capture from an input device of the computer and recording
 * to an audio file.
 *
 * Plain C interface, valid C99 and C++. Nothing is thrown across it.
 * Strings are NUL-terminated UTF-8.
 *
 * The library brings its own small runtime: timers and queued work run on
 * threads of the library, so a host never needs to run a loop of its own.
 */
#ifndef WHISTAN_H
#define WHISTAN_H

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define WHISTAN_API __attribute__((visibility("default")))
#else
#define WHISTAN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* WHISTAN_H */
