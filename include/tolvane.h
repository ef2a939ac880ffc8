/*
 * libtolvane: the TCP link to the instrument, DNS-SD discovery, WiFi network name
 * and security, recording the instrument's audio stream to WAVE.
 *
 * Plain C interface, valid C99 and C++. Nothing is thrown across it.
 * Strings are NUL-terminated UTF-8.
 *
 * The library brings its own small runtime: timers and queued work run on
 * threads of the library, so a host never needs to run a loop of its own.
 * In particular the answers of a device search arrive on the library's main
 * queue, a thread of the library, not on the thread that started the search.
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

/* ---- Network information and discovery ---------------------------------- */

/* Receives the answer of TolvaneRequestSSID: result 0 with the network's name
 * (valid during the call only). */
typedef void (*TolvaneSSIDCallback)(int result, const char* ssid);

/* Stored by TolvaneSetSecurityTypeCallback and never called: the security
 * type is the result of TolvaneGetSecurityType. */
typedef void (*TolvaneSecurityTypeCallback)(int securityType);

/* Receives the answers of TolvaneSearchIPAddress:
 *   result 0: an instrument was found at address (dotted IPv4, valid during
 *             the call only) and TCP port;
 *   result 1: the named instrument could not be resolved (address null, port 0);
 *   result 2: a browse ended after 3 seconds with instruments still unresolved,
 *             or with none found (address null, port 0).
 * Called on the library's main queue. */
typedef void (*TolvaneIPAddressSearchCallback)(int result, const char* address, int port);

/* Store the callbacks; null clears. A callback that is not set is skipped. */
TOLVANE_API void TolvaneSetSSIDCallback(TolvaneSSIDCallback callback);
TOLVANE_API void TolvaneSetSecurityTypeCallback(TolvaneSecurityTypeCallback callback);
TOLVANE_API void TolvaneSetIPAddressSearchCallback(TolvaneIPAddressSearchCallback callback);

/* Reads the name of the WiFi network the computer is connected to (from
 * NetworkManager). Linux asks no location permission, so the permission
 * answers 1 to 4 never occur. Result:
 *   0  the name has been passed to the SSID callback, on the calling thread,
 *      before this returns;
 *   5  WiFi is off, or the interface is not connected;
 *   6  no WiFi interface (or no NetworkManager), or no SSID callback set. */
TOLVANE_API int TolvaneRequestSSID(void);

/* Security of the WiFi network the computer is connected to:
 *   0  open;
 *   4  WPA, WPA2 or mixed WPA/WPA2 personal;
 *   7  WPA3 personal (SAE) or WPA3 transition;
 *   10 WEP, 802.1X enterprise (any generation), OWE or OWE transition;
 *   8  no WiFi interface, not connected, or anything else. */
TOLVANE_API int TolvaneGetSecurityType(void);

/* Finds the instrument (DNS-SD type "_vizud._ure" in domain "local"). With a
 * name: resolves that instance (answer 0 or 1 within 3 seconds). With null or
 * "": browses and reports every instrument that resolves to an IPv4 address
 * with 0, and 2 if the browse is still unfinished after 3 seconds. A service
 * with IPv6 addresses only is not reported. Returns at once; the answers come
 * through the IP-address search callback on the library's main queue. */
TOLVANE_API void TolvaneSearchIPAddress(const char* name);

/* The codes above in words, for people (lower case, no final full stop):
 * an answer of TolvaneRequestSSID, a security type of
 * TolvaneGetSecurityType, a result of the IP-address search callback.
 * "unknown ..." for any other value. Static text, never NULL. Any thread. */
TOLVANE_API const char* TolvaneSSIDResultText(int result);
TOLVANE_API const char* TolvaneSecurityTypeText(int securityType);
TOLVANE_API const char* TolvaneSearchResultText(int result);

/* There are no settings panes to open on Linux: both do nothing. */
TOLVANE_API void TolvaneOpenLocationSetting(int ignored);
TOLVANE_API void TolvaneOpenWiFiSetting(void);

/* Does nothing and answers false. */
TOLVANE_API bool TolvaneDummyStart(const char* address, int port);

/* ---- Recording the instrument's audio stream ------------------------------ */

/* Every event of the recording's link except ReadyToSend, before the library
 * handles it: state 0 Connected, 2 Sent, 3 Received (value: the number of
 * bytes), 4 Disconnected, 5 SetupError, 6 SendingError, 7 ReceivingError
 * (value 1 for the three errors, 0 for the others). After an error the
 * recording stays open until TolvaneStopRecording(true).
 *
 * A write to the WAVE file that fails (a full disk, a file size limit)
 * stops the recording at once: this callback gets state 7 with value 2,
 * the file is closed holding, and its header counting, the audio written
 * before the failure, no later samples or headers are delivered, and the
 * library stops the link itself (Disconnected follows).
 *
 * A stream that breaks its format (an audio block whose length is above
 * the 1 MiB cap: a corrupt stream, not an instrument that ended) stops the
 * recording the same way: state 7 with value 3, the file closed holding
 * the blocks before, the link stopped by the library (Disconnected
 * follows). A forced stop or an end tag never reports value 3. */
typedef void (*TolvaneReceivingCallback)(int state, int value);

/* The recorded audio as floats: count interleaved left/right samples (two
 * per frame) in -1 to about 1, and the time of the first one in nanoseconds
 * since the start of the recording. Blocks of about 46 ms; the samples are
 * valid during the call only. */
typedef void (*TolvaneSamplingCallback)(const float* samples, int count, long long timestamp);

/* Each block header taken from the stream: 1 "WAVE" (audio), 2 "STTW"
 * (started), 3 "ENDW" (ended), 4 "FAIL" (failed), 5 "WFUL" (ended). */
typedef void (*TolvaneReceivedHeaderCallback)(int header);

/* The state of the receiving callback in words: "connected", "sent",
 * "received", "disconnected", "setup error: the link could not be set up",
 * ... ; "unknown link state" for any other value. Static text, never NULL.
 * Any thread. */
TOLVANE_API const char* TolvaneLinkStateText(int state);

/* The system error number (errno, its low 8 bits) of the last SetupError,
 * SendingError or ReceivingError of the recording started last, 0 when it
 * had none. The receiving callback's value for those states stays 1; a
 * host that wants to say what failed ("Connection refused") passes this
 * number to strerror. Any thread. */
TOLVANE_API int TolvaneGetRecordingLinkError(void);

/* Store the callbacks; null clears. All three are called on the link's
 * worker thread, a thread of the library. */
TOLVANE_API void TolvaneSetReceivingCallback(TolvaneReceivingCallback callback);
TOLVANE_API void TolvaneSetSamplingCallback(TolvaneSamplingCallback callback);
TOLVANE_API void TolvaneSetReceivedHeaderCallback(TolvaneReceivedHeaderCallback callback);

/* Records the instrument's audio stream from address (dotted IPv4) and TCP
 * port into a WAVE file at filePath (UTF-8; 44100 Hz, 2 channels, 16-bit
 * PCM, whatever the path's extension), replacing a file that is there. Unless
 * quorel, asks the instrument to start streaming. Answers true when the
 * link was started. Answers false and changes nothing when a link runs
 * already (a recording, a transfer or an update, also one that comes up
 * while this start runs) or when called from one of the recording's
 * callbacks; answers false without starting a link when the file cannot be
 * created. The file is made under a hidden name beside filePath
 * (".NAME.PID-N.part") and takes filePath only once the link has started,
 * so a start that answers false leaves a file at filePath as it was.
 *
 * The WAVE file is written as plain PCM WAVE with room reserved for an
 * RF64 size chunk: a recording that passes 4 GiB (about 6 h 45 min) is
 * completed as RF64 instead of being cut, one below it stays plain WAVE. */
TOLVANE_API bool TolvaneStartRecording(const char* address, int port, const char* filePath, bool quorel);

/* Ends the recording. With force false (and quorel false) the instrument is
 * asked to end the stream; its answer stops the link in order and closes
 * the file. With force true, or quorel, the link is stopped at once and the
 * file closed. Returns at once: the link is stopped and the file closed on
 * the library's main queue. Without a recording in progress a stop that is
 * not forced does nothing. */
TOLVANE_API void TolvaneStopRecording(bool force);

/* ---- Log ---------------------------------------------------------------------
 * libtolvane never writes to standard output. Its diagnostic lines go to
 * standard error as "[subsystem] text", filtered by the environment
 * variable RAV_LOG: unset or "error", errors only; "warning", "info" or
 * "debug" (also "all") that level and the more severe ones; "quiet" (or
 * "off") nothing. Dumps of message bytes come at the debug level only, cut
 * to their first 16 bytes. A host routes the lines into its own log with
 * TolvaneSetLogCallback, as it would with libusb's or alsa-lib's. Each of the
 * five libraries has a log of its own: a host that loads several installs
 * a callback in each.
 */
#define TOLVANE_LOG_ERROR 1   /* something failed ("### ..." lines) */
#define TOLVANE_LOG_WARNING 2 /* a setting refused and a default used instead */
#define TOLVANE_LOG_INFO 3    /* a choice the library made for the host */
#define TOLVANE_LOG_DEBUG 4   /* everything else: the protocol's own lines, dumps */

/* One line of the log: its level (TOLVANE_LOG_...), its subsystem (for example
 * "rav.uzovid.MERIDOX:WiFi", or "tolvane" for the protocol's own lines) and its text,
 * without a newline; both strings are valid during the call only. Lines
 * come one at a time and in the order written, from whichever thread of
 * the library or of the host wrote them. The callback must return soon and
 * must not call libtolvane's functions (TolvaneSetLogCallback included). */
typedef void (*TolvaneLogCallback)(int level, const char* subsystem, const char* text, void* context);

/* Routes every line of maxLevel or more severe (a lower number) to
 * callback, with context passed back as given, instead of standard error;
 * RAV_LOG then does not apply (0 as maxLevel: no line at all). NULL sends
 * the lines to standard error again as RAV_LOG says. Callable at any time,
 * before everything else too; once it has returned the earlier callback
 * is not running and is not called again. */
TOLVANE_API void TolvaneSetLogCallback(TolvaneLogCallback callback, void* context, int maxLevel);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_H */
