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

/* ---- Callback types ------------------------------------------------------ */

/* One received message: size bytes at message, lent for the call only and
 * not NUL-terminated. timeStamp is 0 for messages from MIDI-system
 * connections. A callback registered as internal (external false) runs on
 * the MIDI receive thread while the callback lock is held; an external one
 * runs later on the library's receipt queue with a copy. */
typedef void (*HollinReceiptCallback)(uint64_t timeStamp, uint64_t size, uint8_t* message);

/* A connection came up (connected true) or went away (false). The strings
 * are copies valid during the call only. Runs on the thread that connected
 * (connected true) or on the MIDI notification thread (connected false),
 * with the callback lock held. */
typedef void (*HollinConnectionUpdateCallback)(bool connected, const char* deviceName, const char* deviceId,
                                               const char* deviceType);

/* The device list may have changed (a device came, went or changed): call
 * HollinGetNumberOfDevices again. Runs on the MIDI notification thread with
 * the callback lock held. */
typedef void (*HollinDeviceListUpdateCallback)(void);

/* Callbacks must not call the five registration functions below
 * (HollinAdd..., HollinRemove...): the callback lock is not re-entrant, so
 * such a call is refused with a diagnostic line and changes nothing. They
 * may call every other function, HollinSendMessage included. */

/* ---- Frame ------------------------------------------------------------------
 * Call HollinPrepareCore first; before it every function does nothing and
 * queries answer 0, NULL or false. Strings returned by the library belong to
 * it; copy them, never free them. */

/* Creates the MIDI manager. A second call replaces the manager: the earlier
 * one's connection is closed and its callbacks are forgotten. */
HOLLIN_API void HollinPrepareCore(void);

/* Closes the connection; the manager and its callbacks stay. */
HOLLIN_API void HollinTerminateCore(void);

/* ---- Device list ----------------------------------------------------------- */

/* Rebuilds the device list and answers its number of entries. There is one
 * latest list, shared by every thread: the getters below read the list as
 * last rebuilt by any thread (for example in the device-list callback). */
HOLLIN_API uint64_t HollinGetNumberOfDevices(void);

/* Entry index of the latest list. An index at or beyond its count answers
 * "". The string stays valid, also across later rebuilds, until
 * HollinTerminateCore or the next HollinPrepareCore. */
HOLLIN_API const char* HollinGetDeviceName(uint64_t index);
/* The id to pass to HollinConnectToDevice: "<device>:<entity index>". */
HOLLIN_API const char* HollinGetDeviceID(uint64_t index);
/* "native", "network", "CoreMIDI-BLE" or "BLE". */
HOLLIN_API const char* HollinGetDeviceType(uint64_t index);

/* ---- Connection ------------------------------------------------------------ */

/* Closes any open connection and connects the device of the list entry with
 * this name, id and type. A MIDI-system connection announces itself through
 * the connection-update callbacks (connected true, on the calling thread);
 * the type "network" closes and connects nothing. Always answers true. */
HOLLIN_API bool HollinConnectToDevice(const char* deviceName, const char* deviceId, const char* deviceType);

/* Closes the connection without calling the connection-update callbacks.
 * Always answers true. */
HOLLIN_API bool HollinDisconnectToDevice(void);

/* Name of the current connection, or NULL when there is none. The string
 * stays valid until the calling thread calls this function again. */
HOLLIN_API const char* HollinGetConnectedDeviceName(void);

/* ---- Receive --------------------------------------------------------------- */

/* Registers a receive callback (once per function: a second registration is
 * ignored, whatever its flag). While any internal callback is registered the
 * external ones receive nothing. */
HOLLIN_API void HollinAddReceiptCallback(HollinReceiptCallback callback, bool external);
/* Removes every registration of the function. */
HOLLIN_API void HollinRemoveReceiptCallback(HollinReceiptCallback callback);

/* ---- Send ------------------------------------------------------------------ */

/* Sends one complete MIDI message to the current connection on the calling
 * thread, and returns once the transport has taken it. Answers true when the
 * message was handed over; false when there is no connection, the connection
 * has no destination, or the transport refused the message. Sends from
 * several threads are serialised per connection. The bytes are read during
 * the call only. */
HOLLIN_API bool HollinSendMessage(const uint8_t* data, uint32_t size);

/* ---- Notifications --------------------------------------------------------- */

/* Adds a connection-update callback (the same function may be added twice and
 * is then called twice per event). The first one also opens the library's
 * MIDI-system client: connect after it, or connections neither send nor
 * receive. A connection that vanishes from the MIDI system is closed and
 * reported connected false with its own name, id and type. */
HOLLIN_API void HollinAddConnectionUpdateCallback(HollinConnectionUpdateCallback callback);
/* Removes every entry of the function. */
HOLLIN_API void HollinRemoveConnectionUpdateCallback(HollinConnectionUpdateCallback callback);

/* Sets the one device-list callback, replacing any earlier one. It is called
 * when a device is added or removed and when a property changes. */
HOLLIN_API void HollinAddDeviceListUpdateCallback(HollinDeviceListUpdateCallback callback);

#ifdef __cplusplus
}
#endif

#endif /* HOLLIN_H */
