/*
 * Runs one capture from start to exit status: picks the input, starts watching or recording,
 * waits, then reports. Audio arrives in onSamples on a thread of the library, which adds peaks,
 * frame count and arrival time to the one Seen object under its mutex. The loop in runCapture
 * wakes on each tick, copies those values and decides whether to stop, while meterLine prints the
 * peaks and clears them. The virtual input has to be chosen and filled before the device is
 * started by name. A signal handler only sets a flag, which the same loop polls.
 */
#include "tools/groovebox-host/capture.h"

#include <signal.h>
#include <sndfile.h>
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
#include <thread>
#include <vector>

#include "platform/audio_in/virtual/audio_input.h"
extern "C" {
#include "tools/level_meter/level_meter.h"
}

namespace host {

namespace {

// Converts both ways between seconds and frames, so 2.5 seconds are 110250 frames.
constexpr double kFramesPerSecond = 44100.0;
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kQuietInput = std::chrono::seconds(2);  // no block for this long: the input has ended

volatile sig_atomic_t stopSignal = 0;

// Only stores the number, since little else is allowed inside a signal handler. The loop in
// runCapture notices it at its next tick.
void onSignal(int signal) { stopSignal = signal; }

// What the sampling callback saw; it runs on a thread of libwhistan.
struct Seen {
  std::mutex mutex;
  LevelPeaks peaks{{0.0f, 0.0f}};  // since the last meter line
  // Runs over the whole capture, unlike peaks, which meterLine clears.
  std::uint64_t frames = 0;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};

Seen& seen() {
  // Built at the first call and kept until the program exits. The callback takes no context
  // argument, so it reaches its state through here.
  static Seen s;
  return s;
}

void onSamples(const float* samples, int count, double) {
  Seen& s = seen();
  std::lock_guard lock(s.mutex);
  s.peaks = levelPeaksMax(s.peaks, levelPeaksOf(samples, count));
  // The samples of two channels are interleaved, so a count of 1024 adds 512 frames.
  s.frames += static_cast<std::uint64_t>(count / 2);
  s.last = std::chrono::steady_clock::now();
}

int listDevices() {
  const int count = WhistanInputDeviceCount();
  const std::string fallback = WhistanDeviceName();
  if (count == 0) std::printf("no input devices\n");
  for (int i = 0; i < count; ++i) std::printf("%s\n", WhistanInputDeviceName(i));
  std::printf("default input: %s\n", fallback.empty() ? "(none)" : fallback.c_str());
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
    // Called with the position of the first wanted frame. It fills interleaved stereo and answers
    // how many frames it made, fewer than asked at the end of the tone.
    input->addGenerator({.name = *name, .id = "tone"},
                        [length](std::uint64_t first, float* out, std::size_t frames) {
                          // Testing first against length keeps the unsigned subtraction from
                          // wrapping. With a length of 44100, a request for 256 frames at 44032
                          // gets 68, and one at 44100 gets 0.
                          const std::size_t n = first >= length ? 0 : std::min<std::uint64_t>(frames, length - first);
                          for (std::size_t i = 0; i < n; ++i) {
                            // Time comes from the absolute frame position, not the place in the
                            // block, so the sine runs on without a jump between blocks.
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
    std::printf("failed: cannot play %s: %s\n", o.virtualFile.c_str(), error.c_str());
    return false;
  }
  return true;
}

void meterLine(bool tty, bool final) {
  Seen& s = seen();
  LevelPeaks peaks;
  double seconds;
  {
    // Held only to copy and clear. Formatting and printing happen outside it, so the audio
    // callback doesn't wait for the terminal.
    std::lock_guard lock(s.mutex);
    peaks = s.peaks;
    s.peaks = LevelPeaks{{0.0f, 0.0f}};
    seconds = static_cast<double>(s.frames) / kFramesPerSecond;
  }
  char line[160];
  levelMeterLine(peaks, seconds, line, sizeof line);
  // On a terminal the carriage return redraws the same line, and only the final call ends it.
  // Elsewhere each reading is a line of its own.
  std::printf(tty ? "\r%s%s" : "%s%s", line, tty && !final ? "" : "\n");
  // Needed because a line without a newline would otherwise stay in the buffer.
  std::fflush(stdout);
}

}  // namespace

int runCapture(const CaptureOptions& o) {
  const bool usesVirtual = o.virtualTone || !o.virtualFile.empty();
  // Chosen before the library's first call.
  if (usesVirtual) setenv("RAV_AUDIO_INPUT", "virtual", 1);
  if (o.list) return listDevices();

  std::string device = o.device;
  // Replaces device with the virtual input's name, so the start below selects it like any other
  // device.
  if (usesVirtual && !addVirtualInput(o, &device)) return 1;
  if (!device.empty() && !WhistanStartWithDevice(device.c_str())) {
    std::printf("failed: no input device named \"%s\" (groovebox-host capture --list shows them)\n",
                device.c_str());
    return 1;
  }
  const std::string name = device.empty() ? WhistanDeviceName() : device;

  struct sigaction action {};
  action.sa_handler = onSignal;
  // Installed after the setup, so until here Ctrl-C ends the program in the default way.
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  {
    std::lock_guard lock(seen().mutex);
    // The quiet time counts from here, so an input that never delivers a block ends the capture
    // after about two seconds.
    seen().last = std::chrono::steady_clock::now();
  }
  if (!o.file.empty()) {
    if (!WhistanStartRecording(o.file.c_str())) {
      std::printf("failed: cannot record from \"%s\" into %s (--verbose tells why)\n", name.c_str(),
                  o.file.c_str());
      return 1;
    }
    WhistanSetSamplingCallback(&onSamples);  // the recording's blocks, for the meter
    std::printf("recording \"%s\" into %s\n", name.empty() ? "default" : name.c_str(), o.file.c_str());
  } else {
    WhistanSetSamplingCallback(&onSamples);
    WhistanStartSamplingRecording();
    std::printf("watching \"%s\"\n", name.empty() ? "default" : name.c_str());
  }
  std::fflush(stdout);

  const bool tty = isatty(STDOUT_FILENO) != 0;
  // The 0 for an absent --seconds is never compared, because the loop tests o.seconds first. The
  // count is looked at once per tick, so a capture can run somewhat past the wanted length.
  const std::uint64_t wantedFrames =
      o.seconds ? static_cast<std::uint64_t>(std::llround(*o.seconds * kFramesPerSecond)) : 0;
  std::string why;
  int tick = 0;
  // An empty reason means go on. The order of the tests decides which reason is reported when
  // several hold at once, with a signal first.
  while (why.empty()) {
    std::this_thread::sleep_for(kTick);
    std::uint64_t frames;
    std::chrono::steady_clock::time_point last;
    {
      std::lock_guard lock(seen().mutex);
      frames = seen().frames;
      last = seen().last;
    }
    if (stopSignal) {
      why = stopSignal == SIGINT ? "stopped by Ctrl-C" : "stopped by SIGTERM";
    } else if (o.seconds && frames >= wantedFrames) {
      why = "done";
    } else if (!o.file.empty() && WhistanRecordingFailed()) {
      why = "the file could not be written";
    } else if (std::chrono::steady_clock::now() - last > kQuietInput) {
      why = frames ? "the input ended" : "no audio came from the input";
    }
    // tick only advances when output is not a terminal: a terminal gets a reading on each tick, a
    // log one in ten, about one per second.
    if (!o.quiet && (tty || ++tick % 10 == 0)) meterLine(tty, false);
  }

  if (o.file.empty()) {
    WhistanStopSamplingRecording();
  } else {
    WhistanStopRecording();
  }
  WhistanSetSamplingCallback(nullptr);
  // Ends the redrawn line, so the summary starts on a new one.
  if (!o.quiet) meterLine(tty, true);
  if (o.file.empty()) {
    std::printf("%s: %.1f s of audio\n", why.c_str(), static_cast<double>(seen().frames) / kFramesPerSecond);
    // Watching succeeds if at least one frame came, also when a signal stopped it.
    return seen().frames ? 0 : 1;
  }
  // A fast input may have ended before the meter was attached: the file
  // tells what was recorded.
  if (why == "no audio came from the input") why = "the input ended";
  // libsndfile wants the format field zero when opening a file to read, unless the data is raw.
  SF_INFO info{};
  std::error_code ec;
  // Opened after the recording has stopped, to take the length from the file itself and not from
  // the meter's count.
  SNDFILE* file = sf_open(o.file.c_str(), SFM_READ, &info);
  if (file) {
    sf_close(file);
    std::printf("%s: %.1f s of audio in %s\n", why.c_str(), static_cast<double>(info.frames) / info.samplerate,
                o.file.c_str());
  } else if (std::filesystem::exists(o.file, ec)) {
    std::printf("%s: recorded into %s\n", why.c_str(), o.file.c_str());  // a headerless file
  } else {
    std::printf("%s: no audio was captured, so no file was made\n", why.c_str());
    return 1;
  }
  // Asked last, since a file that opens can still lack part of its audio. That turns the exit
  // status to 1 after the summary.
  if (WhistanRecordingFailed()) {
    std::printf("failed: the recording is incomplete\n");
    return 1;
  }
  return 0;
}

}  // namespace host
