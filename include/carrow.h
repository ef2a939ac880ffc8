/*
 * libcarrow: content transfer (sounds, elements, waveforms, samples,
 * projects) between the host and the instrument, over MIDI or over the
 * WiFi link, and the seven-bit codec used by its protocol.
 *
 * Plain C interface, valid C99 and C++. Nothing is thrown across it.
 * Strings are NUL-terminated UTF-8.
 *
 * The library brings its own small runtime: timers and queued work run on
 * threads of the library, so a host never needs to run a loop of its own.
 */
#ifndef CARROW_H
#define CARROW_H

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define CARROW_API __attribute__((visibility("default")))
#else
#define CARROW_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Seven-bit codec ----------------------------------------------------
 * System Exclusive data bytes carry seven bits. These functions pack
 * integers, strings and binary blocks into seven-bit bytes and back.
 * None of them allocates, locks or keeps state; any thread may call them.
 * The decoders do not check lengths: callers pass field sizes.
 */

/* Writes value as two 7-bit digits, most significant first (bits 14-15 are
 * dropped). out must hold 2 bytes. */
CARROW_API void encode16BitIntegerTo7BitArray(uint16_t value, uint8_t* out);

/* Writes value as four 7-bit digits, most significant first (bits 28-31 are
 * dropped). out must hold 4 bytes. */
CARROW_API void encode32BitIntegerTo7BitArray(uint32_t value, uint8_t* out);

/* Reads two digits: (in[0] << 7) + in[1]. Input is not masked. */
CARROW_API uint16_t decode7BitArrayTo16BitInteger(const uint8_t* in);

/* Reads four digits: (in[0] << 21) + (in[1] << 14) + (in[2] << 7) + in[3]. */
CARROW_API uint32_t decode7BitArrayTo32BitInteger(const uint8_t* in);

/* Block-encodes sourceLength bytes into out, writing at most outCapacity
 * bytes (a group that does not fit is cut short). Returns the number of
 * bytes written; 0 when either length is 0. */
CARROW_API uint16_t encodeBinaryTo7BitArray(const uint8_t* source, uint32_t sourceLength,
                                            uint8_t* out, uint16_t outCapacity);

/* Block-encodes the text (null reads as empty) into a field of exactly
 * fieldSize bytes, zero-padded; text that does not fit is cut. Returns
 * fieldSize. */
CARROW_API uint16_t encodeStringTo7BitArray(const char* text, uint8_t* out, uint16_t fieldSize);

/* Decodes encodedLength block-encoded bytes into out. Returns the number of
 * bytes written. */
CARROW_API uint16_t decode7BitArrayToBinary(const uint8_t* encoded, uint16_t encodedLength,
                                            uint8_t* out);

/* Same as decode7BitArrayToBinary; adds no terminating NUL. */
CARROW_API uint16_t decode7BitArrayToString(const uint8_t* encoded, uint16_t encodedLength,
                                            char* out);

/* Encoded size of n decoded bytes: (n / 7) * 8 + n % 7 + (n % 7 ? 1 : 0). */
CARROW_API uint32_t getEncodedByteCount(uint32_t decodedLength);

/* Decoded size of m encoded bytes: (m / 8) * 7 + (m % 8 ? m % 8 - 1 : 0). */
CARROW_API uint32_t getDecodedByteCount(uint32_t encodedLength);

/* True when the device number in the third byte of message is 0 or 1. */
CARROW_API bool checkDeviceNumber(const uint8_t* message);

/* Clears the low four bits of the third byte of message in place and
 * returns message. */
CARROW_API uint8_t* maskDeviceNumber(uint8_t* message);

/* ---- Content transfer --------------------------------------------------
 * Content moves between a directory on the host and the instrument: a
 * sound, element, waveform or whole project together with every sample,
 * waveform, element and sound it depends on. Each piece is an XML
 * description ("<kind><index>.xml") plus a data file ("<kind><index>.bin").
 *
 * One send and one receive can run at a time. Everything after a start is
 * reported through the callback of that direction:
 *   state 0  the transfer has started          value 0
 *   state 1  progress                          value = percent, 0-100,
 *                                              reported each time it rises
 *   state 2  the transfer has ended            value = result code below
 * contentNumber is 0 except at the successful end of a sound or element
 * send, where it is the slot in which the instrument stored the piece.
 * Every transfer that reported state 0 reports exactly one state 2.
 *
 * Callback thread: every callback of a direction runs on that direction's
 * own transfer thread, one at a time and in order, once the step that
 * caused it has finished; so state 0 may come just after the start
 * function has returned. A callback may call any function of this library
 * (for example start the next transfer from state 2); it must return soon,
 * as the transfer waits for it.
 *
 * The MIDI functions send to the connection that libhollin holds; while a
 * transfer is prepared or running, the host's own libhollin receive
 * callbacks hear nothing from the instrument.
 */

/* Result codes: returned by the start functions and reported as the value
 * of state 2. Any other value is an error code of the instrument, passed
 * through unchanged. */
#define CARROW_RESULT_SUCCESS 0x00               /* done */
#define CARROW_RESULT_CHECKSUM_ERROR 0x07        /* a message failed its checksum */
#define CARROW_RESULT_CANCELLED_BY_SENDER 0x20   /* the host cancelled its send, or the
                                                    instrument cancelled what it was sending */
#define CARROW_RESULT_CANCELLED_BY_RECEIVER 0x21 /* the instrument refused to receive on, or
                                                    the host cancelled its receive */
#define CARROW_RESULT_TIMEOUT 0x30               /* no message from the instrument for 36 s */
#define CARROW_RESULT_EMPTY_PATH 0x31            /* a directory is empty or NULL, or a
                                                    project request's UUID is NULL */
#define CARROW_RESULT_NOT_SENT 0x33              /* a message could not be sent: no
                                                    connection, or the link refused it */
#define CARROW_RESULT_ALREADY_RUNNING 0x40       /* a transfer of that direction is running */
#define CARROW_RESULT_DIRECTORY_MISSING 0x41     /* the directory to send from does not exist */
#define CARROW_RESULT_INVALID_CONTENT 0x42       /* a description to send is missing, not
                                                    well-formed XML or has no fields, or a
                                                    sample or project data file is shorter
                                                    than its description announces; or a
                                                    file to send could not be read */
#define CARROW_RESULT_OUT_OF_RANGE 0x43          /* a value does not fit its field in the
                                                    protocol (file type above 3, content
                                                    number of 16384 or more, category above
                                                    127, a sample of more than 16383
                                                    packets, counts beyond what the dump
                                                    header can carry, a waveform data file
                                                    above 3000 bytes) */
#define CARROW_RESULT_INVALID_PROJECT_UUID 0x44  /* a project UUID that is not one plain file
                                                    name ("", ".", "..", or containing "/") */
#define CARROW_RESULT_SAMPLE_SEQUENCE_ERROR 0x51 /* sample or project packets did not follow
                                                    on, or their data did not have the
                                                    announced size */
#define CARROW_RESULT_PROTOCOL_ERROR 0x52        /* the instrument sent a malformed message
                                                    or a piece out of protocol order */
#define CARROW_RESULT_WRITE_FAILED 0x53          /* the receive directory could not be
                                                    created or emptied, or a received piece
                                                    could not be written */
#define CARROW_RESULT_MOVE_FAILED 0x54           /* the finished receive directory could not
                                                    be moved to its final name */
#define CARROW_RESULT_NOTHING_TO_SEND 0x57       /* the instrument had nothing to send */

/* The result code in words, for people: "success", "checksum error", ...
 * (lower case, no final full stop). A code that is none of the above is
 * the instrument's own and answers "an error code of the instrument".
 * The text is the library's, static, and never NULL. Any thread. */
CARROW_API const char* CarrowResultText(int result);

/* File types: the top-level thing a transfer is about. */
#define CARROW_FILE_TYPE_PROJECT 0
#define CARROW_FILE_TYPE_SOUND 1
#define CARROW_FILE_TYPE_ELEMENT 2
#define CARROW_FILE_TYPE_WAVEFORM 3

/* Transfer callback: state, value and content number as described above. */
typedef void (*CarrowTransferCallback)(int state, int value, int contentNumber);

/* Stores (or, with NULL, clears) the callback of sends. */
CARROW_API void CarrowSetFileSendCallback(CarrowTransferCallback callback);
/* Clears the callback of MIDI sends. */
CARROW_API void CarrowResetFileSendCallback(void);
/* Stores (or, with NULL, clears) the callback of receives. */
CARROW_API void CarrowSetFileReceiveCallback(CarrowTransferCallback callback);
/* Clears the callback of MIDI receives. */
CARROW_API void CarrowResetFileReceiveCallback(void);

/* Sends the content of directory to the instrument over MIDI: the item of
 * fileType (0 project, 1 sound, 2 element, 3 waveform) under number, with
 * the given numbers of sound, element, waveform and sample files of the
 * directory. Every description is read and checked before anything is
 * sent. Returns 0 when the send has started (its end follows as state 2),
 * else, with nothing sent and no callback: 0x40 a send is running; 0x31
 * directory empty or NULL; 0x41 directory missing; 0x42 or 0x43 content
 * that cannot be sent as it is; 0x33 no MIDI connection or the dump header
 * was not accepted. Ends reported as state 2: 0, 0x07, 0x20, 0x21, 0x30,
 * 0x33, 0x42 (a data file shrank while sending), 0x43, or an instrument
 * code. */
CARROW_API int CarrowSendFiles(uint8_t fileType, uint16_t number, const char* directory, int soundCount,
                               int elementCount, int waveformCount, int sampleCount);

/* Asks the running MIDI send to stop: the instrument is sent a cancel
 * request and state 2 follows with 0x20. Without a running send it only
 * disarms a prepared sender and reports nothing. Returns at once. */
CARROW_API void CarrowCancelSendingFiles(void);

/* Asks the instrument over MIDI for the item of fileType under number
 * (for a project, number & 0x7F). Pieces are written below
 * destinationDirectory in "tmp" and, on success, that directory is moved
 * to a sibling named by projectUUID (projects) or by the received item's
 * UUID, replacing an older one of that name in one step. projectUUID is
 * read for projects only. Returns 0 when the request has been sent, else,
 * with nothing sent, nothing changed on disk and no callback: 0x31
 * destination empty or NULL, or a NULL project UUID; 0x40 a receive is
 * prepared or running; 0x43 file type above 3 or number of 16384 or more;
 * 0x44 project UUID not a plain file name; 0x53 the destination is not a
 * directory; 0x33 no MIDI connection or the request was not accepted.
 * Ends reported as state 2: 0, 0x07, 0x20, 0x21, 0x30, 0x33, 0x51, 0x52,
 * 0x53, 0x54, 0x57, or the reason of the instrument's cancel notice.
 *
 * What "tmp" holds is left alone until the instrument answers the request
 * with content; then the pieces of a receive that did not get to its end
 * are removed, and anything else there (the complete content a receive
 * left after an end of 0x33 or 0x54, files of other names) is moved aside
 * whole to "tmp.kept-<12 hex digits>" beside it, never removed.
 *
 * The end points: the final move comes first, then the last acknowledge.
 * When the move fails the instrument is told (acknowledge result 1) and
 * the receive ends with 0x54; when the link refuses the last acknowledge
 * the move is undone and it ends with 0x33. Either way the final folder is
 * as it was and the complete content stays in "tmp". Only after the last
 * acknowledge has left is the earlier copy of the final folder (by then
 * under the name "tmp") removed, and only while that name still leads to
 * it; a failure to remove it is not reported. On a file system that
 * cannot exchange two names the earlier copy is first moved aside as
 * "<UUID>.old-<12 hex digits>"; one left so by a process that ended in
 * between is put back under its name (when that is missing) or removed by
 * the next receive of the same UUID.
 *
 * Rules of every receive that hosts may rely on: a piece that cannot be
 * written ends the receive with 0x53 (the instrument gets acknowledge
 * result 1) rather than going on without it; the data of a sample or of
 * the project must have exactly the size announced, and fewer or more
 * bytes end it with 0x51; text of the Tag1, Tag2 and UUID elements is
 * written cleaned to well-formed XML (each ill-formed UTF-8 sequence
 * becomes U+FFFD, characters that XML 1.0 does not allow are left out);
 * an empty text element is written as "<Tag1></Tag1>". On an end other
 * than 0 the pieces written so far stay in "tmp". */
CARROW_API int CarrowRequestFiles(uint8_t fileType, uint16_t number, const char* destinationDirectory,
                                  const char* projectUUID);

/* Cancels the MIDI receive: state 2 with 0x21 follows at once (also when
 * no receive runs); the instrument learns of it from the refusing
 * acknowledge to its next message. Returns at once. */
CARROW_API void CarrowCancelReceivingFiles(void);

/* With enable true, arms the MIDI sender to answer one request from the
 * instrument with the content of directory (state 0 when the request
 * comes, then as for CarrowSendFiles); with false, disarms it. Ignored
 * while a send is running, and, with enable true, for a NULL directory.
 * A request that cannot be answered (content that CarrowSendFiles would
 * refuse) is dropped and the sender stays armed. A request from the
 * instrument during a running send restarts it with the content asked
 * for; the callback sees one transfer. */
CARROW_API void CarrowPrepareToSendFiles(bool enable, const char* directory);

/* With enable true, arms the MIDI receiver to accept one push from the
 * instrument into directory (state 0 when its dump header comes); a push
 * is taken as a project and succeeds with its last project packet, after
 * which the directory is moved to a sibling named by a new random UUID.
 * A piece whose name the directory already holds replaces that file in
 * one step, when it is whole: a piece that cannot be written (0x53)
 * leaves the earlier file of its name as it was. The end points and the
 * rules for pieces and text are those of CarrowRequestFiles, with
 * directory in place of "tmp"; what directory holds is never moved aside.
 * With false, disarms it. Ignored while a receive is running, and, with
 * enable true, for a NULL directory. Once a push has been prepared, later
 * requests also accept a dump header of any address. */
CARROW_API void CarrowPrepareToReceiveFiles(bool enable, const char* directory);

/* ---- Content transfer over WiFi ------------------------------------------
 * The same transfers over the TCP link to the instrument that libtolvane
 * provides (the address and port come from its discovery). Each start opens
 * a link of its own: whatever WiFi link runs in the process (libtolvane
 * holds one at a time) is stopped first, but only when the start is
 * accepted; a refused start changes nothing. Each end stops only the link
 * its own transfer started.
 *
 * Callbacks: those set with CarrowSetFileSendCallback and
 * CarrowSetFileReceiveCallback, on the same threads as for MIDI. The reset
 * functions clear only the MIDI callbacks; WiFi transfers keep calling the
 * callback that was set last.
 *
 * Over WiFi no cancel request is sent: a host cancel or a timeout resets the
 * link instead. A message from the instrument is taken whatever the pieces
 * its bytes arrive in. 0x33 never ends a WiFi transfer that has started.
 */

/* Sends the content of directory as CarrowSendFiles does, over a link to
 * ipAddress (dotted IPv4 text) and TCP port. Returns 0 when the send has
 * started: its dump header waits for the link, which takes it as soon as it
 * is connected. Else, with nothing sent, no callback and any running WiFi
 * send left as it is: 0x40 a WiFi send is running; 0x31, 0x41, 0x42, 0x43
 * as for CarrowSendFiles; 0x33 ipAddress is NULL. A link that cannot
 * connect (nothing listens, a malformed address) is not reported: the send
 * ends with 0x30 after 36 seconds. Ends reported as state 2: 0, 0x07, 0x20,
 * 0x21, 0x30, 0x42, 0x43, or an instrument code. */
CARROW_API int CarrowSendFilesViaWiFi(uint8_t fileType, uint16_t number, const char* directory, int soundCount,
                                      int elementCount, int waveformCount, int sampleCount, const char* ipAddress,
                                      int port);

/* Stops the running WiFi send: its link is reset (the instrument is sent no
 * cancel request) and state 2 follows with 0x20. Without a running WiFi send
 * it does nothing. Returns at once. */
CARROW_API void CarrowCancelSendingFilesViaWiFi(void);

/* Asks the instrument for content as CarrowRequestFiles does, over a link to
 * ipAddress and port. Returns 0 when the dump request waits for the link;
 * else, with nothing sent, no callback and any running WiFi receive left as
 * it is: 0x40 a WiFi receive is running; 0x31, 0x43, 0x44, 0x53 as for
 * CarrowRequestFiles; 0x33 ipAddress is NULL. A link that cannot connect
 * ends the receive with 0x30 after 36 seconds. On success the last
 * acknowledge leaves before the link is closed. Ends reported as state 2:
 * 0, 0x07, 0x20, 0x21, 0x30, 0x51, 0x52, 0x53, 0x54, 0x57, or the reason of
 * the instrument's cancel notice. "tmp", the final move and the departures
 * are as for CarrowRequestFiles; a MIDI and a WiFi receive into the same
 * destination share its "tmp", so they should not run at the same time. */
CARROW_API int CarrowRequestFilesViaWiFi(uint8_t fileType, uint16_t number, const char* destinationDirectory,
                                         const char* projectUUID, const char* ipAddress, int port);

/* Ends the WiFi receive at once: state 2 with 0x21 follows (also when no
 * receive runs) and its link is reset, so the instrument gets no
 * acknowledge. Returns at once. */
CARROW_API void CarrowCancelReceivingFilesViaWiFi(void);

/* ---- Log ---------------------------------------------------------------------
 * libcarrow never writes to standard output. Its diagnostic lines go to
 * standard error as "[subsystem] text", filtered by the environment
 * variable RAV_LOG: unset or "error", errors only; "warning", "info" or
 * "debug" (also "all") that level and the more severe ones; "quiet" (or
 * "off") nothing. Dumps of message bytes come at the debug level only, cut
 * to their first 16 bytes. A host routes the lines into its own log with
 * CarrowSetLogCallback, as it would with libusb's or alsa-lib's. Each of the
 * five libraries has a log of its own: a host that loads several installs
 * a callback in each.
 */
#define CARROW_LOG_ERROR 1   /* something failed ("### ..." lines) */
#define CARROW_LOG_WARNING 2 /* a setting refused and a default used instead */
#define CARROW_LOG_INFO 3    /* a choice the library made for the host */
#define CARROW_LOG_DEBUG 4   /* everything else: the protocol's own lines, dumps */

/* One line of the log: its level (CARROW_LOG_...), its subsystem (for example
 * "rav.uzovid.carrow:Transfer", or "carrow" for the protocol's own lines) and its text,
 * without a newline; both strings are valid during the call only. Lines
 * come one at a time and in the order written, from whichever thread of
 * the library or of the host wrote them. The callback must return soon and
 * must not call libcarrow's functions (CarrowSetLogCallback included). */
typedef void (*CarrowLogCallback)(int level, const char* subsystem, const char* text, void* context);

/* Routes every line of maxLevel or more severe (a lower number) to
 * callback, with context passed back as given, instead of standard error;
 * RAV_LOG then does not apply (0 as maxLevel: no line at all). NULL sends
 * the lines to standard error again as RAV_LOG says. Callable at any time,
 * before everything else too; once it has returned the earlier callback
 * is not running and is not called again. */
CARROW_API void CarrowSetLogCallback(CarrowLogCallback callback, void* context, int maxLevel);

#ifdef __cplusplus
}
#endif

#endif /* CARROW_H */
