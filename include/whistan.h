/*
 * libwhistan: audio capture from an input device of the computer and recording
 * to an audio file.
 *
 * Plain C interface, valid C99 and C++. Nothing is thrown across it.
 * Strings are NUL-terminated UTF-8.
 *
 * The library brings its own small runtime: timers and queued work run on
 * threads of the library, so a host never needs to run a loop of its own.
 *
 * Capture is 32-bit float, stereo, interleaved (left, right, left, ...), at
 * 44100 Hz, in blocks of 4096 frames (about 93 ms). On Linux the devices
 * are ALSA PCMs; RAV_AUDIO_INPUT=virtual selects the virtual input instead
 * (devices a C++ program makes up, see platform/audio_in/virtual/audio_input.h,
 * exported by this library; it has no C interface: a C host without an
 * input device uses a loopback card, such as the kernel guest's of
 * scripts/with-kernel.sh --setup alsa, see the README).
 *
 * Two uses of the input exclude each other:
 *   sampling:  WhistanSetSamplingCallback, WhistanStartSamplingRecording ...
 *              WhistanStopSamplingRecording; blocks go to the callback.
 *   recording: WhistanStartRecording ... WhistanStopRecording; blocks go to
 *              the file.
 * A recording owns the input while it runs: WhistanSetSamplingCallback then
 * hands the callback to the recording's input as well (the host sees the
 * blocks being recorded; NULL stops that), WhistanStartWithDevice chooses
 * the device of the next input only, WhistanStartSamplingRecording fails
 * and WhistanStopSamplingRecording does nothing. WhistanStopRecording stops
 * only a recording: without one it does nothing, also to a sampling input.
 *
 * Nothing is lost silently. An input that stops by itself (a device that
 * is unplugged or fails; the end of a virtual input's file or signal) ends
 * its sampling or its recording: the recording's file is completed with
 * everything captured. WhistanInputEnded then answers true, and for a
 * failure WhistanRecordingFailed (for a recording) and WhistanFailureText
 * (for both) say so. Audio the device lost (an overrun, a suspend) shows
 * as a jump of the sample time and, with what the library dropped because
 * the disk or the sampling callback fell behind, in WhistanLostFrames; a
 * line in the log names each loss.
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

/* Receives count interleaved left/right floats (two per frame; 8192 for a
 * block of 4096 frames) and the sample time of the block's first frame:
 * the device's frame position, from 0 at the start. Frames the device lost
 * (an overrun, a suspend) advance it, so a gap shows as a jump; the block
 * before a gap, and the last one of a finite input, may be shorter.
 *
 * Thread: a queue of the library, one call at a time, in capture order;
 * never the capture thread, which does not wait for the host. At most 16
 * blocks (about 1.5 s) wait for a slow callback: later blocks are not
 * handed to it and are counted in WhistanLostFrames (of a sampling input;
 * a recording's file still gets them).
 * Lifetime: samples is lent for the duration of the call. The library frees
 * the block when the callback returns; copy what you keep. */
typedef void (*WhistanSamplingCallback)(const float* samples, int count, double sampleTime);

/* Prepares sampling: a new input on the chosen device (the old input is
 * stopped and released, whether it ran or not) with this callback, not yet
 * started. The callback is also kept for the inputs that
 * WhistanStartWithDevice prepares. NULL: an input without a callback.
 * During a recording: see above. Returns once no callback queued before
 * the call runs any more (unless called from a sampling callback): a host
 * may free what the old callback used once it has returned. */
WHISTAN_API void WhistanSetSamplingCallback(WhistanSamplingCallback callback);

/* Starts the prepared input (again, also after it ended by itself). Logs
 * "### SystemAudioIn::startInput failed" when there is none, it runs
 * already, or the device does not start; WhistanFailureText then says
 * why. */
WHISTAN_API void WhistanStartSamplingRecording(void);

/* Stops the prepared input; it stays prepared and can be started again.
 * Returns once no sampling callback of it runs any more (unless called from
 * a sampling callback). */
WHISTAN_API void WhistanStopSamplingRecording(void);

/* Chooses the input device by its name, exactly as the system lists it
 * (case-sensitive; devices that cannot capture are skipped), or by a name
 * of the system's own that captures: on Linux an ALSA PCM name such as
 * "default", "hw:1,0" (opened as "plughw:1,0", which converts any rate
 * and sample format), "plughw:CARD=USB,DEV=0", "pipewire" or "pulse".
 * true when one was found; otherwise, and for NULL, the system's default
 * input is used from now on. Outside a recording, prepares a new input on that device
 * with the kept sampling callback (the old one stopped and released). */
WHISTAN_API bool WhistanStartWithDevice(const char* deviceName);

/* Records the chosen input into the file at filePath, replacing a file that
 * is there. The container follows the extension (case-insensitive): wav
 * (written as RF64 and kept as plain WAVE when it stays below 4 GiB, about
 * 3 h 22 min, so that a long take is not cut), aiff/aif/aifc, caf, au/snd,
 * w64, rf64, raw and the others libsndfile writes hold 32-bit float; flac
 * holds 24-bit PCM, ogg/oga Vorbis, mp3 MPEG layer III (integer encodings
 * clip at full scale). The input starts first and its first blocks wait
 * until the file is created, so the file holds the input from its first
 * frame. A recording in progress is completed first.
 * false, with a line in the log and the cause in WhistanFailureText, for
 * NULL, a path that is not UTF-8, an empty path, an input that does not
 * start, an extension that selects no container, or a file that cannot be
 * created: a file already at filePath is then left as it was.
 *
 * The capture thread never waits for the disk: up to 256 blocks (about
 * 24 s, 8 MiB) wait to be written; beyond that blocks are dropped and
 * counted in WhistanLostFrames. A recording still running when the process
 * exits (exit(), a return from main) is completed by the library's exit
 * handler; one cut short by a signal that kills the process or by _exit()
 * is not. */
WHISTAN_API bool WhistanStartRecording(const char* filePath);

/* Stops the input, writes every block captured before the stop, and closes
 * the file. A recording that captured nothing leaves no file. Without a
 * recording: does nothing. */
WHISTAN_API void WhistanStopRecording(void);

/* true when the current or the last recording stopped early because a block
 * could not be written (the file is closed at once and keeps the frames
 * written before), its file could not be completed, or its input failed (a
 * device unplugged; the file is completed with what was captured).
 * Cleared by the next WhistanStartRecording. */
WHISTAN_API bool WhistanRecordingFailed(void);

/* true when the current input (or the last recording's) stopped by itself:
 * it failed, a finite input came to its end, or the recording limit was
 * reached. A recording that ended so has completed its file; the host
 * still calls WhistanStopRecording. Cleared by the next start. */
WHISTAN_API bool WhistanInputEnded(void);

/* Frames of the current input (or of the last recording) that were lost:
 * those the device lost (overruns, suspends), and those the library dropped
 * because the disk (a recording) or the sampling callback (sampling) fell
 * behind. 44100 per second. Cleared by the next start. */
WHISTAN_API uint64_t WhistanLostFrames(void);

/* Frames in the current (or the last) recording's file. */
WHISTAN_API uint64_t WhistanRecordedFrames(void);

/* Recordings started after the call end by themselves once their file holds
 * frames frames (WhistanInputEnded then answers true); 0: no limit, the
 * default. */
WHISTAN_API void WhistanSetRecordingLimit(uint64_t frames);

/* Why the last start failed, or why the current input (or the last
 * recording) failed, in words that name the device or the file and the
 * cause; "" when nothing failed. The text stays valid on the calling
 * thread until its next call: copy it. */
WHISTAN_API const char* WhistanFailureText(void);

/* Reads the system's list of input devices (those that can capture) and
 * answers how many there are. The list stays with the calling thread until
 * its next call. */
WHISTAN_API int WhistanInputDeviceCount(void);

/* Name of the device at index in the calling thread's list, as
 * WhistanStartWithDevice takes it; NULL outside the list. Valid until the
 * thread's next WhistanInputDeviceCount: copy it. */
WHISTAN_API const char* WhistanInputDeviceName(int index);

/* Name of the system's default capture device, by what it is ("Default
 * input (HDA Intel PCH)", "Default input (PipeWire)"), as the list names
 * it; "" when there is none. The text stays valid on the calling thread
 * until its next call: copy it. */
WHISTAN_API const char* WhistanDeviceName(void);

/* Always true. */
WHISTAN_API bool WhistanDeviceConnected(void);

/* Do nothing. */
WHISTAN_API void WhistanStart(void);
WHISTAN_API void WhistanResetAudioRouteToSpeaker(void);
WHISTAN_API void WhistanResetAudioRouteToDefault(void);

/* Always false. */
WHISTAN_API bool isHeadsetConnected(void);

/* ---- Log ---------------------------------------------------------------------
 * libwhistan never writes to standard output. Its diagnostic lines go to
 * standard error as "[subsystem] text", filtered by the environment
 * variable RAV_LOG: unset or "error", errors only; "warning", "info" or
 * "debug" (also "all") that level and the more severe ones; "quiet" (or
 * "off") nothing. Dumps of message bytes come at the debug level only, cut
 * to their first 16 bytes. A host routes the lines into its own log with
 * WhistanSetLogCallback, as it would with libusb's or alsa-lib's. Each of the
 * five libraries has a log of its own: a host that loads several installs
 * a callback in each.
 * When libwhistan first uses ALSA it routes alsa-lib's own error lines
 * ("ALSA lib ...") into this log at the warning level (through
 * snd_lib_error_set_handler, once per process: a host that installs its
 * own handler afterwards keeps it).
 */
#define WHISTAN_LOG_ERROR 1   /* something failed ("### ..." lines) */
#define WHISTAN_LOG_WARNING 2 /* a setting refused and a default used instead */
#define WHISTAN_LOG_INFO 3    /* a choice the library made for the host */
#define WHISTAN_LOG_DEBUG 4   /* everything else: the protocol's own lines, dumps */

/* One line of the log: its level (WHISTAN_LOG_...), its subsystem (for example
 * "rav.uzovid.MERIDOX:Audio", or "whistan" for the protocol's own lines) and its text,
 * without a newline; both strings are valid during the call only. Lines
 * come one at a time and in the order written, from whichever thread of
 * the library or of the host wrote them. The callback must return soon and
 * must not call libwhistan's functions (WhistanSetLogCallback included). */
typedef void (*WhistanLogCallback)(int level, const char* subsystem, const char* text, void* context);

/* Routes every line of maxLevel or more severe (a lower number) to
 * callback, with context passed back as given, instead of standard error;
 * RAV_LOG then does not apply (0 as maxLevel: no line at all). NULL sends
 * the lines to standard error again as RAV_LOG says. Callable at any time,
 * before everything else too; once it has returned the earlier callback
 * is not running and is not called again. */
WHISTAN_API void WhistanSetLogCallback(WhistanLogCallback callback, void* context, int maxLevel);

#ifdef __cplusplus
}
#endif

#endif /* WHISTAN_H */
