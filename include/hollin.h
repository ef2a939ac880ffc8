/*
 * libhollin: MIDI devices, one connection, receive with SysEx reassembly, send,
 * hotplug notifications, BLE MIDI central.
 *
 * Plain C interface, valid C99 and C++. Nothing is thrown across it.
 * Strings are NUL-terminated UTF-8.
 *
 * The library brings its own small runtime: timers and queued work run on
 * threads of the library, so a host never needs to run a loop of its own.
 */
#ifndef HOLLIN_H
#define HOLLIN_H

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define HOLLIN_API __attribute__((visibility("default")))
#else
#define HOLLIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* HOLLIN_H */
