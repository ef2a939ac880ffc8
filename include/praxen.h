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
 * check lengths: callers pass field sizes, and they do not mask bit 7 of
 * their input (callers pass SysEx data bytes). A NULL pointer where bytes
 * are read or written makes a function write nothing and return 0; NULL
 * with a length of 0 is no error.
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
/* Encoded size of a decoded length; UINT32_MAX from 0xE0000000 on, where the
 * size passes 32 bits. */
PRAXEN_API uint32_t getEncodedByteCount(uint32_t decodedLength);
/* Decoded size of an encoded length. */
PRAXEN_API uint32_t getDecodedByteCount(uint32_t encodedLength);

/* ---- Firmware update ------------------------------------------------------
 * One update at a time per transport replaces the instrument's firmware from
 * a firmware file: a sequence of blocks, each a 128-byte header (name in
 * bytes 0-23, NUL-padded; data length in bytes 124-127, little-endian)
 * followed by its data. "Installer" is always sent, "Boot" never (skipped
 * whatever the mask says: its bit 1 selects nothing), "Program" and "Wave"
 * when the block mask asks for them (bits 2 and 4; other bits are ignored,
 * so a mask of 8 sends the Installer alone).
 *
 * The Identity Reply the instrument must give is a setting, read when an
 * update starts, from the environment when set:
 *   PRAXEN_FAMILY_CODE     four hex digits, the two bytes as sent (default 6A01)
 *   PRAXEN_MODEL_CODE      four hex digits (default 0200)
 *   PRAXEN_REVISION_CODES  four hex digits: byte 11, then byte 13 (default 0100)
 * Each byte must be below 0x80; an ill-formed value is refused with a line in
 * the log and the default kept.
 */

/* Reports of an update, on the update's own thread, except the reports of a
 * start (types 0, 1 and 6), which come on the caller's thread before the
 * start returns; the update's later reports wait for them (a callback may
 * take a lock the starting thread holds). Starting again from inside one of
 * those reports answers PRAXEN_START_ALREADY_RUNNING:
 *   type 0  value 0               a start has begun
 *   type 1  the new state (1-30)  the state changed
 *   type 2  value 0               WiFi access-point mode: the instrument is
 *                                 rebooting into its loader; call
 *                                 PraxenResumeUpdating once it can be reached
 *   type 3  a PRAXEN_RESULT_*     the update has ended; a new start is
 *                                 accepted from here on, also from inside
 *                                 this call
 *   type 4  0-100                 total progress changed
 *   type 5  0-100                 progress of the current block changed
 *   type 6  value 0, state text   right after each type 1
 *   type 7  value 0, error text   a WiFi link error, right before type 3
 * message is NULL except for types 6 and 7 and is valid during the call. */
typedef void (*PraxenCallback)(int type, int value, const char* message);

/* Results (value of type 3). */
#define PRAXEN_RESULT_COMPLETED 0
#define PRAXEN_RESULT_LINK_SETUP_FAILED 4          /* WiFi link could not be set up */
#define PRAXEN_RESULT_RECEIVE_ERROR 5              /* WiFi receive error */
#define PRAXEN_RESULT_SEND_ERROR 6                 /* WiFi send error, or the link was reset
                                                      while block data streamed */
#define PRAXEN_RESULT_NO_ANSWER 7                  /* no answer in time (15 s, 240 s in blocks) */
#define PRAXEN_RESULT_IDENTITY_OR_REBOOT_TIMEOUT 8 /* identity not confirmed in time, or a
                                                      reboot did not complete in time */
#define PRAXEN_RESULT_CANCELLED 11
#define PRAXEN_RESULT_ERROR_NOTICE 13              /* the instrument sent an error notice */
#define PRAXEN_RESULT_REBOOT_REFUSED 14
#define PRAXEN_RESULT_NOT_HANDED_OVER 15           /* a message the instrument must receive
                                                      (mode change, reboot request, start,
                                                      block header or data, end of block)
                                                      was refused by the transport: over MIDI
                                                      the connection is gone; also, at once,
                                                      a MIDI connection lost while a block is
                                                      being sent (no answer can come) */
#define PRAXEN_RESULT_FILE_UNREADABLE 16           /* the file changed after the start: it cannot
                                                      be opened, is empty, or a read of it
                                                      failed */
#define PRAXEN_RESULT_FILE_MALFORMED 17            /* the file changed after the start: a block
                                                      with an empty or unknown name, a header
                                                      not followed by data, or a file shorter
                                                      than a header announces */
#define PRAXEN_RESULT_UNEXPECTED_IDENTITY 18       /* an Identity Reply whose mode does not fit
                                                      the state, or whose revision bytes differ
                                                      from the setting */
#define PRAXEN_RESULT_MODE_CHANGE_REFUSED 19       /* a mode reply with result 0 */
#define PRAXEN_RESULT_UNEXPECTED_MESSAGE 20        /* an unknown command in category 0 or 1, or
                                                      a mode or reboot reply without its result
                                                      byte. Echoes of the host's own messages
                                                      (mode change, reboot request, end of block
                                                      data, start), as a MIDI thru or a merging
                                                      interface sends them back, are ignored */

/* Return codes of the two start functions. */
#define PRAXEN_START_OK 0
#define PRAXEN_START_ALREADY_RUNNING 1  /* an update over this transport runs */
#define PRAXEN_START_NO_FILE 2          /* no file at the path (or a NULL/empty path) */
#define PRAXEN_START_NOT_CONNECTED 3    /* MIDI: no instrument connected */
#define PRAXEN_START_SEND_FAILED 6      /* the first identity request could not be handed over */
#define PRAXEN_START_INVALID_ARGUMENT 9 /* a NULL callback, a block mask of 0, or (WiFi) no
                                           address */
/* The firmware file is looked over whole before anything is sent (every
 * block header read once, the data skipped); a file the update could not
 * finish is refused with one of these, the instrument untouched, and a line
 * in the log naming the path and the cause (the block and its offset). */
#define PRAXEN_START_FILE_UNREADABLE 10 /* the file cannot be opened or read */
#define PRAXEN_START_NOT_A_FILE 11      /* a directory or another thing that is not a
                                           regular file */
#define PRAXEN_START_FILE_EMPTY 12      /* the file is empty */
#define PRAXEN_START_FILE_MALFORMED 13  /* a block with an empty or unknown name, a header cut
                                           short or with nothing after it, or a header that
                                           announces more data than the file holds */
#define PRAXEN_START_NOTHING_TO_SEND 14 /* no Installer block, or the mask asks for Program
                                           and/or Wave and the file holds none of them */

/* Starts an update over the MIDI connection libhollin holds. blocks: 2 =
 * Program, 4 = Wave (the Installer is always sent). During the update the
 * host reconnects through libhollin whenever the instrument comes back after
 * a reboot. Answers a PRAXEN_START_* code; a refused start reports nothing
 * (except type 0 before PRAXEN_START_SEND_FAILED). */
PRAXEN_API int PraxenStartUpdatingViaMidi(const char* filePath, int blocks, PraxenCallback callback);

/* Starts an update over the WiFi link to ipAddress (dotted IPv4) and port.
 * A non-zero mode selects access-point mode (see type 2). The address, port
 * and mode are kept only when the start is accepted. No other WiFi link may
 * be open. */
PRAXEN_API int PraxenStartUpdatingViaWiFi(const char* filePath, int blocks, const char* ipAddress, int port,
                                          int mode, PraxenCallback callback);

/* Cancels whichever update runs (WiFi first, then MIDI); type 3 with
 * PRAXEN_RESULT_CANCELLED follows. Does nothing while none runs. */
PRAXEN_API void PraxenCancelUpdating(void);

/* Resumes a WiFi update that waits after type 2; does nothing otherwise. */
PRAXEN_API void PraxenResumeUpdating(void);

/* A result code in words (English, static storage). */
PRAXEN_API const char* PraxenResultText(int result);

/* ---- Log ---------------------------------------------------------------------
 * libpraxen never writes to standard output. Its diagnostic lines go to
 * standard error as "[subsystem] text", filtered by the environment
 * variable RAV_LOG: unset or "error", errors only; "warning", "info" or
 * "debug" (also "all") that level and the more severe ones; "quiet" (or
 * "off") nothing. Dumps of message bytes come at the debug level only, cut
 * to their first 16 bytes. A host routes the lines into its own log with
 * PraxenSetLogCallback, as it would with libusb's or alsa-lib's. Each of the
 * five libraries has a log of its own: a host that loads several installs
 * a callback in each.
 */
#define PRAXEN_LOG_ERROR 1   /* something failed ("### ..." lines) */
#define PRAXEN_LOG_WARNING 2 /* a setting refused and a default used instead */
#define PRAXEN_LOG_INFO 3    /* a choice the library made for the host */
#define PRAXEN_LOG_DEBUG 4   /* everything else: the protocol's own lines, dumps */

/* One line of the log: its level (PRAXEN_LOG_...), its subsystem (for example
 * "rav.uzovid.praxen:Firmware", or "praxen" for the protocol's own lines) and its text,
 * without a newline; both strings are valid during the call only. Lines
 * come one at a time and in the order written, from whichever thread of
 * the library or of the host wrote them. The callback must return soon and
 * must not call libpraxen's functions (PraxenSetLogCallback included). */
typedef void (*PraxenLogCallback)(int level, const char* subsystem, const char* text, void* context);

/* Routes every line of maxLevel or more severe (a lower number) to
 * callback, with context passed back as given, instead of standard error;
 * RAV_LOG then does not apply (0 as maxLevel: no line at all). NULL sends
 * the lines to standard error again as RAV_LOG says. Callable at any time,
 * before everything else too; once it has returned the earlier callback
 * is not running and is not called again. */
PRAXEN_API void PraxenSetLogCallback(PraxenLogCallback callback, void* context, int maxLevel);

#ifdef __cplusplus
}
#endif

#endif /* PRAXEN_H */
