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
 * connections and for System Exclusive messages; for other messages from a
 * BLE connection it is the peripheral's 13-bit millisecond timestamp
 * (0-8191). A callback registered as internal (external false) runs on the
 * MIDI receive thread (the Bluetooth queue for a BLE connection) while the
 * callback lock is held; an external one runs later on the library's
 * receipt queue with a copy. */
typedef void (*HollinReceiptCallback)(uint64_t timeStamp, uint64_t size, uint8_t* message);

/* A connection came up (connected true) or went away (false). The strings
 * are copies valid during the call only. Runs with the callback lock held:
 * for a MIDI-system connection on the thread that connected (connected
 * true) or on the MIDI notification thread (connected false); for a BLE
 * connection on the library's Bluetooth queue. */
typedef void (*HollinConnectionUpdateCallback)(bool connected, const char* deviceName, const char* deviceId,
                                               const char* deviceType);

/* The device list may have changed (a device came, went or changed, or a
 * Bluetooth scan began or found a peripheral): call HollinGetNumberOfDevices
 * again. Runs on the MIDI notification thread or the library's Bluetooth
 * queue, with the callback lock held. */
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

/* Closes the connection; the manager and its callbacks stay. Once it has
 * returned, no receipt or connection-update callback of the closed
 * connection runs (one in progress on another thread is waited for; called
 * from inside a callback it cannot wait for that one), and nothing more is
 * sent to the device. A second call finds nothing to close; connecting
 * again works with the same manager. */
HOLLIN_API void HollinTerminateCore(void);

/* ---- Device list ----------------------------------------------------------- */

/* Rebuilds the device list and answers its number of entries. There is one
 * latest list, shared by every thread: the getters below read the list as
 * last rebuilt by any thread (for example in the device-list callback). */
HOLLIN_API uint64_t HollinGetNumberOfDevices(void);

/* The list holds the BLE MIDI peripherals found by the Bluetooth scan
 * (type "BLE") first, then the MIDI system's destinations. */

/* Entry index of the latest list. An index at or beyond its count answers
 * "". The string stays valid, also across later rebuilds, until
 * HollinTerminateCore or the next HollinPrepareCore. */
HOLLIN_API const char* HollinGetDeviceName(uint64_t index);
/* The id to pass to HollinConnectToDevice: "<device>:<entity index>" for
 * MIDI-system entries, the peripheral's identifier (a 36-character
 * upper-case UUID) for "BLE" entries. */
HOLLIN_API const char* HollinGetDeviceID(uint64_t index);
/* "native", "network", "CoreMIDI-BLE" or "BLE". */
HOLLIN_API const char* HollinGetDeviceType(uint64_t index);

/* ---- Connection ------------------------------------------------------------ */

/* Closes any open connection and connects the device of the list entry with
 * this name, id and type. A MIDI-system connection announces itself through
 * the connection-update callbacks (connected true, on the calling thread);
 * the type "network" closes and connects nothing. A "BLE" connection (the id
 * of a peripheral the scan found; connecting stops the scan) announces
 * itself once the peripheral's BLE MIDI characteristic is set up; a connect
 * that fails, or is never set up within 10 seconds, is reported connected
 * false and dropped (one that was set up and lost its link since stays, see
 * Bluetooth below). A device id names the same device after it was
 * unplugged and plugged in again (docs/midi.md says what it is made of), so
 * a host may connect again with the id it kept. Always answers true. */
HOLLIN_API bool HollinConnectToDevice(const char* deviceName, const char* deviceId, const char* deviceType);

/* Closes the connection without calling the connection-update callbacks;
 * when it returns no callback of that connection runs any more, as for
 * HollinTerminateCore. Always answers true. */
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
 * the call only. On a BLE connection the message goes as BLE MIDI packets of
 * the peripheral's write length, one per packet interval, and the call
 * returns once the last one is written: false when the characteristic is not
 * set up yet, the message cannot be sent in BLE MIDI packets (data bytes
 * without a status byte), or the peripheral took no write for 2 seconds. */
HOLLIN_API bool HollinSendMessage(const uint8_t* data, uint32_t size);

/* ---- Notifications --------------------------------------------------------- */

/* Adds a connection-update callback (the same function may be added twice and
 * is then called twice per event). The library's MIDI-system client is
 * opened by the first of this call and HollinConnectToDevice, so a host that
 * registers no connection-update callback still sends and receives; only
 * changes made after the client opened are heard. A connection that
 * vanishes from the MIDI system is closed and reported connected false with
 * its own name, id and type; the removal of another device reports
 * nothing. */
HOLLIN_API void HollinAddConnectionUpdateCallback(HollinConnectionUpdateCallback callback);
/* Removes every entry of the function. */
HOLLIN_API void HollinRemoveConnectionUpdateCallback(HollinConnectionUpdateCallback callback);

/* Sets the one device-list callback, replacing any earlier one. It is called
 * when a device is added or removed and when a property changes. */
HOLLIN_API void HollinAddDeviceListUpdateCallback(HollinDeviceListUpdateCallback callback);

/* ---- Bluetooth --------------------------------------------------------------
 * The library is its own Bluetooth LE central for BLE MIDI peripherals
 * (BlueZ on Linux, or the in-process virtual system: see RAV_BLE_BACKEND).
 * The scan starts by itself when the adapter is powered on, and again on
 * HollinStartScan; every peripheral found calls the device-list callback. A
 * BLE connection whose link drops, whose adapter is powered off, or whose
 * bluetoothd leaves the system bus, is reported connected false once and
 * stays the current connection until the host disconnects or connects
 * again; connecting again at once to the same device gives a connection of
 * its own, which hears nothing of the earlier link. Without a Bluetooth
 * stack (or before bluetoothd runs; one that starts later is found) the
 * central is unsupported: both questions below answer false, a line says
 * why, and scans find nothing. The in-process virtual BLE system is used
 * only with RAV_BLE_BACKEND=virtual. */

/* True when the library may use Bluetooth. Linux asks no permission of the
 * user: true when the Bluetooth stack answers the library (false when the
 * system's policy refuses it, or there is no stack). */
HOLLIN_API bool HollinIsBlePermissionAllowed(void);

/* True when the Bluetooth adapter is powered on (false with no stack). */
HOLLIN_API bool HollinIsBlePoweredOn(void);

/* Opens the system's Bluetooth settings (privacyPane true: its privacy
 * settings). Linux desktops offer no settings pane to open this way: the
 * call writes a line and does nothing else. */
HOLLIN_API void HollinOpenBluetoothSetting(bool privacyPane);

/* Restarts the scan for BLE MIDI peripherals: the device list forgets the
 * peripherals found so far (except the one of the current connection) and
 * the device-list callback is called, then again for each peripheral found.
 * Returns at once: the work, that first callback included, runs on the
 * Bluetooth queue soon after (never inside this call), so it may be called
 * from inside a callback. Always answers true. */
HOLLIN_API bool HollinStartScan(void);

/* The pause in milliseconds between two packets written to a BLE
 * connection (2 by default) for the BLE connections open now; connections
 * made later start at 2 again. A negative value is refused with a line. */
HOLLIN_API void HollinSetPacketInterval(int interval);

/* ---- Log ---------------------------------------------------------------------
 * libhollin never writes to standard output. Its diagnostic lines go to
 * standard error as "[subsystem] text", filtered by the environment
 * variable RAV_LOG: unset or "error", errors only; "warning", "info" or
 * "debug" (also "all") that level and the more severe ones; "quiet" (or
 * "off") nothing. Dumps of message bytes come at the debug level only, cut
 * to their first 16 bytes. A host routes the lines into its own log with
 * HollinSetLogCallback, as it would with libusb's or alsa-lib's. Each of the
 * five libraries has a log of its own: a host that loads several installs
 * a callback in each.
 * When libhollin opens the ALSA sequencer it routes alsa-lib's own error
 * lines ("ALSA lib ...") into this log at the warning level (through
 * snd_lib_error_set_handler, once per process: a host that installs its
 * own handler afterwards keeps it).
 */
#define HOLLIN_LOG_ERROR 1   /* something failed ("### ..." lines) */
#define HOLLIN_LOG_WARNING 2 /* a setting refused and a default used instead */
#define HOLLIN_LOG_INFO 3    /* a choice the library made for the host */
#define HOLLIN_LOG_DEBUG 4   /* everything else: the protocol's own lines, dumps */

/* One line of the log: its level (HOLLIN_LOG_...), its subsystem (for example
 * "rav.uzovid.MERIDOX:MIDI", or "hollin" for the protocol's own lines) and its text,
 * without a newline; both strings are valid during the call only. Lines
 * come one at a time and in the order written, from whichever thread of
 * the library or of the host wrote them. The callback must return soon and
 * must not call libhollin's functions (HollinSetLogCallback included). */
typedef void (*HollinLogCallback)(int level, const char* subsystem, const char* text, void* context);

/* Routes every line of maxLevel or more severe (a lower number) to
 * callback, with context passed back as given, instead of standard error;
 * RAV_LOG then does not apply (0 as maxLevel: no line at all). NULL sends
 * the lines to standard error again as RAV_LOG says. Callable at any time,
 * before everything else too; once it has returned the earlier callback
 * is not running and is not called again. */
HOLLIN_API void HollinSetLogCallback(HollinLogCallback callback, void* context, int maxLevel);

#ifdef __cplusplus
}
#endif

#endif /* HOLLIN_H */
