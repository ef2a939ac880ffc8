/*
 * Runs a capture in runCapture's thread while libwhistan hands blocks of samples to onSamples on a
 * thread of its own. The two meet in one Seen object, guarded by its mutex. runCapture chooses the
 * input, refuses an existing file, installs the signal handlers and starts the library, then polls
 * until there is a reason to stop. With a file the library writes and its frame count decides;
 * when only watching, the count kept by onSamples does. The virtual input is selected before the
 * library's first call, and limits are set before the start.
 */
#include "tools/groovebox-host/capture.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <whistan.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/audio_in/virtual/audio_input.h"
extern "C" {
#include "tools/level_meter/level_meter.h"
}

namespace host {

namespace {

// Converts between seconds and frames throughout: --seconds 2.5 becomes 110250 frames.
constexpr double kFramesPerSecond = 44100.0;
// Pace of the polling loop. Ten ticks make the one second between meter lines when the output is
// not a terminal.
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kQuietInput = std::chrono::seconds(2);  // no block for this long: the input has ended

// The handler does no more than store the number, since little else is allowed inside a signal
// handler. The loop in runCapture notices it after its current sleep, so a stop can take about 100
// ms.
volatile sig_atomic_t stopSignal = 0;

void onSignal(int signal) { stopSignal = signal; }

// What the sampling callback saw; it runs on a thread of libwhistan.
struct Seen {
  std::mutex mutex;
  LevelPeaks peaks{{0.0f, 0.0f}};  // since the last meter line
  std::uint64_t frames = 0;
  std::uint64_t limit = UINT64_MAX;  // frames counted at most (--seconds)
  // When the latest block arrived. runCapture renews it just before the start, so the time spent
  // choosing the input does not count as silence.
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};

// Built on the first call; the language guarantees one object even when both threads get here at
// the same time.
Seen& seen() {
  static Seen s;
  return s;
}

// count is in samples, two to a frame, so a block of 512 samples holds 256 frames.
void onSamples(const float* samples, int count, double) {
  Seen& s = seen();
  std::lock_guard lock(s.mutex);
  // Only the frames up to --seconds count, and only their levels show.
  const std::uint64_t room = s.limit - std::min(s.limit, s.frames);
  // With a limit of 44100 and 44000 frames already counted, room is 100, so a block of 256 frames
  // adds 100 and only its first 200 samples reach the meter.
  const std::uint64_t frames = std::min<std::uint64_t>(room, static_cast<std::uint64_t>(count / 2));
  // Merged, not replaced: several blocks can arrive between two meter lines, and the loudest must
  // still show.
  s.peaks = levelPeaksMax(s.peaks, levelPeaksOf(samples, static_cast<int>(2 * frames)));
  s.frames += frames;
  // Renewed even when no frame of the block counts, because the block still proves that the input
  // is alive.
  s.last = std::chrono::steady_clock::now();
}

int listDevices() {
  const int count = WhistanInputDeviceCount();
  const std::string fallback = WhistanDeviceName();
  if (count == 0) std::printf("no input devices\n");
  for (int i = 0; i < count; ++i) std::printf("%s\n", WhistanInputDeviceName(i));
  std::printf("default input: %s\n", fallback.empty() ? "(none)" : fallback.c_str());
  // Having no devices is an answer too, not a failure.
  return 0;
}

// The virtual input's device for --virtual-file / --virtual-tone.
bool addVirtualInput(const CaptureOptions& o, std::string* name) {
  auto input = plat::audio_in::VirtualAudioInput::shared();
  if (o.virtualTone) {
    // As long as --seconds asks, else endless.
    const std::uint64_t length =
        o.seconds ? static_cast<std::uint64_t>(std::llround(*o.seconds * kFramesPerSecond)) : UINT64_MAX;
    *name = "Virtual Tone";
    // length is captured by value, so the generator depends on nothing that ends with this call.
    // The name goes back to runCapture, which opens the virtual input by it like a real device.
    input->addGenerator({.name = *name, .id = "tone"},
                        [length](std::uint64_t first, float* out, std::size_t frames) {
                          // With length 44100 and first 44000, a request for 256 frames gets 100.
                          // The end is tested first because length - first would otherwise wrap
                          // around to a huge number.
                          const std::size_t n = first >= length ? 0 : std::min<std::uint64_t>(frames, length - first);
                          for (std::size_t i = 0; i < n; ++i) {
                            // Time comes from the absolute frame number, so the sine runs on
                            // across block borders without any state kept between calls.
                            const double t = static_cast<double>(first + i) / kFramesPerSecond;
                            out[2 * i] = out[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t));
                          }
                          return n;
                        },
                        o.speed);
    return true;
  }
  *name = "Virtual File";
  std::string error;
  if (!input->addFile({.name = *name, .id = "file"}, o.virtualFile, o.speed, &error)) {
    std::fprintf(stderr, "failed: cannot play %s: %s\n", o.virtualFile.c_str(), error.c_str());
    return false;
  }
  return true;
}

// recorded: the frames in the file (a recording), else what the meter saw.
void meterLine(bool tty, bool final, std::optional<std::uint64_t> recorded) {
  Seen& s = seen();
  LevelPeaks peaks;
  double seconds;
  {
    // Takes the peaks and resets them in one step, so no block's level is lost between the two.
    // Printing waits until the lock is released, so a slow terminal does not hold up the callback.
    std::lock_guard lock(s.mutex);
    peaks = s.peaks;
    s.peaks = LevelPeaks{{0.0f, 0.0f}};
    seconds = static_cast<double>(recorded ? *recorded : s.frames) / kFramesPerSecond;
  }
  char line[160];
  levelMeterLine(peaks, seconds, line, sizeof line);
  // On a terminal the carriage return redraws one line in place, and only the final call ends it;
  // elsewhere each line gets its newline.
  std::printf(tty ? "\r%s%s" : "%s%s", line, tty && !final ? "" : "\n");
  // A redrawn line has no newline, so without the flush it could stay in the buffer.
  std::fflush(stdout);
}

// "the device": the name the user gave, or the default input's.
std::string deviceWords(const std::string& name) { return name.empty() ? "the default input" : "\"" + name + "\""; }

// A line about audio lost on the way, when some was.
void reportLost() {
  const std::uint64_t lost = WhistanLostFrames();
  if (lost == 0) return;
  std::fprintf(stderr, "warning: %.3f s of audio (%llu frames) were lost (overruns of the device, or a disk or "
                       "meter that fell behind); the take has gaps there\n",
               static_cast<double>(lost) / kFramesPerSecond, static_cast<unsigned long long>(lost));
}

}  // namespace

int runCapture(const CaptureOptions& o) {
  const bool usesVirtual = o.virtualTone || !o.virtualFile.empty();
  // Chosen before the library's first call.
  if (usesVirtual) setenv("RAV_AUDIO_INPUT", "virtual", 1);
  if (o.list) return listDevices();

  std::string device = o.device;
  if (usesVirtual && !addVirtualInput(o, &device)) return 1;
  // An empty name skips this call and leaves the choice of the default input to the library.
  if (!device.empty() && !WhistanStartWithDevice(device.c_str())) {
    std::fprintf(stderr, "failed: no input device named \"%s\" (groovebox-host capture --list shows them)\n",
                 device.c_str());
    return 1;
  }
  const std::string defaultName = WhistanDeviceName();
  // Gives up only when no device was asked for, the default has no name and none is listed. A
  // nameless default beside listed devices is let through, and deviceWords then calls it "the
  // default input".
  if (device.empty() && defaultName.empty() && WhistanInputDeviceCount() == 0) {
    std::fprintf(stderr, "failed: there is no capture device on this machine (no input to record from)\n");
    return 1;
  }
  const std::string name = device.empty() ? defaultName : device;
  if (!o.file.empty() && !o.overwrite) {
    std::error_code ec;
    // Looks at the link itself, not its target, so a dangling symbolic link also counts as an
    // existing file.
    if (std::filesystem::exists(std::filesystem::symlink_status(o.file, ec))) {
      std::fprintf(stderr, "failed: %s exists; --overwrite replaces it\n", o.file.c_str());
      return 1;
    }
  }

  // Installed after the checks above, so until here Ctrl-C still ends the program in the usual
  // way.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  const std::uint64_t wantedFrames =
      o.seconds ? static_cast<std::uint64_t>(std::llround(*o.seconds * kFramesPerSecond)) : 0;
  {
    std::lock_guard lock(seen().mutex);
    seen().last = std::chrono::steady_clock::now();
    // Without --seconds wantedFrames is 0, which here would leave no room for any frame, hence the
    // largest value instead.
    seen().limit = o.seconds ? wantedFrames : UINT64_MAX;
  }
  const bool recording = !o.file.empty();
  if (recording) {
    // The library stops writing at exactly this many frames.
    WhistanSetRecordingLimit(wantedFrames);
    if (!WhistanStartRecording(o.file.c_str())) {
      std::fprintf(stderr, "failed: cannot record from %s into %s: %s\n", deviceWords(name).c_str(), o.file.c_str(),
                   WhistanFailureText());
      return 1;
    }
    WhistanSetSamplingCallback(&onSamples);  // the recording's blocks, for the meter
    std::printf("recording %s into %s\n", deviceWords(name).c_str(), o.file.c_str());
  } else {
    WhistanSetSamplingCallback(&onSamples);
    WhistanStartSamplingRecording();
    // The start is judged by the failure text: an empty one means that it worked.
    if (*WhistanFailureText()) {
      std::fprintf(stderr, "failed: %s\n", WhistanFailureText());
      WhistanSetSamplingCallback(nullptr);
      return 1;
    }
    std::printf("watching %s\n", deviceWords(name).c_str());
  }
  std::fflush(stdout);

  const bool tty = isatty(STDOUT_FILENO) != 0;
  std::string why;
  int tick = 0;
  while (why.empty()) {
    std::this_thread::sleep_for(kTick);
    std::uint64_t frames;
    std::chrono::steady_clock::time_point last;
    {
      std::lock_guard lock(seen().mutex);
      frames = seen().frames;
      last = seen().last;
    }
    // A recording is measured by the library's count, so "done" speaks of the frames recorded, not
    // of those the meter saw.
    if (recording) frames = WhistanRecordedFrames();
    // The first match wins: a signal goes before a reached length, and a reached length before a
    // failure. The words only name the reason; the exit status is worked out after the stop.
    if (stopSignal) {
      why = stopSignal == SIGINT ? "stopped by Ctrl-C" : "stopped by SIGTERM";
    } else if (o.seconds && frames >= wantedFrames) {
      why = "done";
    } else if (recording && WhistanRecordingFailed()) {
      why = "failed";
    } else if (WhistanInputEnded()) {
      why = *WhistanFailureText() ? "failed" : "the input ended";
    } else if (std::chrono::steady_clock::now() - last > kQuietInput) {
      // Silence after some audio is an ordinary end; silence from the start means that the input
      // delivered nothing.
      why = frames ? "the input ended" : "no audio came from the input";
    }
    // tick advances only when the output is not a terminal: there every tenth pass prints, about
    // once a second, while a terminal is redrawn on each pass.
    if (!o.quiet && (tty || ++tick % 10 == 0))
      meterLine(tty, false, recording ? std::optional<std::uint64_t>(frames) : std::nullopt);
  }

  if (recording) {
    WhistanStopRecording();
  } else {
    WhistanStopSamplingRecording();
  }
  WhistanSetSamplingCallback(nullptr);
  WhistanSetRecordingLimit(0);
  const std::string failure = WhistanFailureText();
  // The final call also ends the redrawn line, so the messages below start on a line of their own.
  if (!o.quiet) meterLine(tty, true, recording ? std::optional<std::uint64_t>(WhistanRecordedFrames()) : std::nullopt);
  reportLost();
  // When only watching, a failure text or a count of zero gives status 1; a signal after some
  // audio still gives 0.
  if (!recording) {
    const double seconds = static_cast<double>(seen().frames) / kFramesPerSecond;
    if (!failure.empty()) {
      std::fprintf(stderr, "failed: %s stopped after %.1f s of audio: %s\n", deviceWords(name).c_str(), seconds,
                   failure.c_str());
      return 1;
    }
    std::printf("%s: %.1f s of audio\n", why.c_str(), seconds);
    return seen().frames ? 0 : 1;
  }
  const std::uint64_t recorded = WhistanRecordedFrames();
  // Whatever was recorded is reported, even after a failure; the word is then "stopped", as the
  // failure follows on standard error.
  if (recorded > 0) {
    std::printf("%s: %.1f s of audio in %s\n", why == "failed" ? "stopped" : why.c_str(),
                static_cast<double>(recorded) / kFramesPerSecond, o.file.c_str());
  }
  // Tested before the empty recording, so that a known cause is named rather than just the missing
  // audio.
  if (WhistanRecordingFailed()) {
    std::fprintf(stderr, "failed: the recording from %s into %s is incomplete: %s\n", deviceWords(name).c_str(),
                 o.file.c_str(), failure.empty() ? "the file could not be completed" : failure.c_str());
    return 1;
  }
  if (recorded == 0) {
    std::fprintf(stderr, "failed: no audio came from %s, so no file was made\n", deviceWords(name).c_str());
    return 1;
  }
  return 0;
}

}  // namespace host
