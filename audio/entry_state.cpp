#include "audio/entry_state.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_log.h"
#include "audio/recorder.h"
#include "platform/audio_in/audio_input.h"

namespace whistan::entry {
namespace {

constexpr double kSampleRate = 44100;

// ---- Module state, guarded by stateMutex ----------------------------------
std::mutex stateMutex;
std::shared_ptr<Recorder> recorder;
std::unique_ptr<SystemAudioIn> audioIn;
SamplingCallback samplingCallback = nullptr;
std::string sDeviceUid;
std::uint64_t recordingLimit = 0;  // frames; 0: none
// What the last recording left, once it is gone.
bool lastRecordingFailed = false;
bool lastRecordingEnded = false;
std::uint64_t lastLostFrames = 0;
std::uint64_t lastRecordedFrames = 0;
// The last start's failure, or the last recording's.
std::string failureText;

// Stops and releases the current input, running or not.
void releaseInput() {
  if (!audioIn) return;
  audioIn->stopInput();
  audioIn.reset();
}

// The new input is not started: a sampling that was running ends here until startSamplingRecording
// is called again.
void replaceInputForSampling() {
  releaseInput();
  audioIn = std::make_unique<SystemAudioIn>(kSampleRate, sDeviceUid);
  audioIn->setSamplingCallback(samplingCallback);
}

// Stops the input first, so that no block arrives after the file's last one,
// then writes what is queued and closes the file.
void endRecording() {
  if (!recorder) return;
  const std::uint64_t deviceLost = audioIn ? audioIn->lostFrames() : 0;
  releaseInput();
  recorder->stopRecord();
  lastRecordingFailed = recorder->failed();
  lastRecordingEnded = recorder->ended();
  lastLostFrames = deviceLost + recorder->droppedFrames();
  lastRecordedFrames = recorder->framesWritten();
  failureText = recorder->failure();
  if (lastLostFrames > 0)
    WHISTAN_LOG("### Recorder: %llu frames (%.3f s) of the recording were lost", static_cast<unsigned long long>(lastLostFrames),
                static_cast<double>(lastLostFrames) / kSampleRate);
  recorder.reset();
}

// A recording still running when the process exits is completed: its
// queued blocks written and the file closed, so that its header is right.
// A host thread that holds the state at exit (a call in progress) is not
// waited for.
void finishAtExit() {
  std::unique_lock lock(stateMutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  endRecording();
}

void finishRecordingsAtExit() {
  static const bool registered = std::atexit(&finishAtExit) == 0;
  (void)registered;
}

// The lead byte gives the number of continuation bytes: C3 A9 passes, as C3 >> 5 is 6 (one more
// byte) and A9 & C0 is 80. A sequence cut short by the terminating zero fails the continuation
// test, so the scan stops there.
bool isUtf8(const char* text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  while (*s) {
    int extra = *s < 0x80 ? 0 : (*s >> 5) == 0x6 ? 1 : (*s >> 4) == 0xE ? 2 : (*s >> 3) == 0x1E ? 3 : -1;
    if (extra < 0) return false;
    ++s;
    for (; extra > 0; --extra, ++s) {
      if ((*s & 0xC0) != 0x80) return false;
    }
  }
  return true;
}

}  // namespace

void setSamplingCallback(SamplingCallback callback) {
  {
    std::lock_guard lock(stateMutex);
    samplingCallback = callback;
    if (recorder) {
      audioIn->setSamplingCallback(callback);  // the recording goes on
    } else {
      replaceInputForSampling();
    }
  }
  // No callback queued before this one runs after the return.
  waitForSamplingCallbacks();
}

void startSamplingRecording() {
  std::lock_guard lock(stateMutex);
  std::string error;
  if (!audioIn) {
    error = recorder ? "a recording uses the input" : "no input is prepared (WhistanSetSamplingCallback)";
  } else if (audioIn->startInput(&error)) {
    failureText.clear();
    return;
  }
  failureText = error;
  WHISTAN_LOG("### SystemAudioIn::startInput failed");
}

void stopSamplingRecording() {
  {
    std::lock_guard lock(stateMutex);
    if (recorder || !audioIn) return;
    audioIn->stopInput();
  }
  waitForSamplingCallbacks();
}

bool startWithDevice(const char* deviceName) {
  std::string found;
  bool wasFound = false;
  if (deviceName) {
    for (const plat::audio_in::InputDevice& device : plat::audio_in::audioInput().inputDevices()) {
      if (device.name == deviceName) {
        found = device.id;
        wasFound = true;
        break;
      }
    }
    // Not listed, but a name the system knows (an ALSA PCM name).
    if (!wasFound) {
      found = plat::audio_in::audioInput().idForName(deviceName);
      wasFound = !found.empty();
    }
  }
  {
    std::lock_guard lock(stateMutex);
    sDeviceUid = found;
    if (!recorder) replaceInputForSampling();
  }
  waitForSamplingCallbacks();
  return wasFound;
}

bool startRecording(const char* filePath) {
  if (!filePath || !isUtf8(filePath)) {
    WHISTAN_LOG("### filePath is nil : %s", filePath ? filePath : "(null)");
    return false;
  }
  if (!*filePath) {
    WHISTAN_LOG("### fileURL is nil : %s", filePath);
    return false;
  }
  bool started = false;
  {
    std::lock_guard lock(stateMutex);
    // A recording in progress is completed before the next one begins.
    endRecording();
    releaseInput();
    lastRecordingFailed = false;
    lastRecordingEnded = false;
    lastLostFrames = 0;
    lastRecordedFrames = 0;

    // The input starts first, its blocks held by the recorder until the
    // file is there: a start that fails touches no file.
    auto next = std::make_shared<Recorder>();
    next->arm(recordingLimit);
    audioIn = std::make_unique<SystemAudioIn>(kSampleRate, sDeviceUid);
    audioIn->setAudioReceivable(next);
    std::string error;
    if (!audioIn->startInput(&error)) {
      WHISTAN_LOG("### SystemAudioIn::startInput failed");
      failureText = error;
      next->cancel();
      audioIn.reset();
    } else if (!next->startRecord(filePath, &error)) {
      WHISTAN_LOG("### Recorder: cannot create %s: %s", filePath, error.c_str());
      failureText = std::string("cannot create ") + filePath + ": " + error;
      releaseInput();
      next->cancel();
    } else {
      recorder = std::move(next);
      failureText.clear();
      started = true;
      finishRecordingsAtExit();
    }
  }
  waitForSamplingCallbacks();
  return started;
}

void stopRecording() {
  {
    std::lock_guard lock(stateMutex);
    if (!recorder) return;
    endRecording();
  }
  waitForSamplingCallbacks();
}

bool recordingFailed() {
  std::lock_guard lock(stateMutex);
  return recorder ? recorder->failed() : lastRecordingFailed;
}

bool inputEnded() {
  std::lock_guard lock(stateMutex);
  if (recorder) return recorder->ended();
  return audioIn ? audioIn->ended() : lastRecordingEnded;
}

std::uint64_t lostFrames() {
  std::lock_guard lock(stateMutex);
  if (recorder) return (audioIn ? audioIn->lostFrames() : 0) + recorder->droppedFrames();
  return audioIn ? audioIn->lostFrames() + audioIn->samplingDroppedFrames() : lastLostFrames;
}

std::uint64_t recordedFrames() {
  std::lock_guard lock(stateMutex);
  return recorder ? recorder->framesWritten() : lastRecordedFrames;
}

void setRecordingLimit(std::uint64_t frames) {
  std::lock_guard lock(stateMutex);
  recordingLimit = frames;
}

const char* failure() {
  thread_local std::string text;
  std::lock_guard lock(stateMutex);
  text.clear();
  if (recorder) {
    text = recorder->failure();
  } else if (audioIn) {
    text = audioIn->failure();
  }
  if (text.empty()) text = failureText;
  return text.c_str();
}

namespace {
thread_local std::vector<std::string> listedNames;
}  // namespace

int inputDeviceCount() {
  listedNames.clear();
  for (plat::audio_in::InputDevice& device : plat::audio_in::audioInput().inputDevices())
    listedNames.push_back(std::move(device.name));
  return static_cast<int>(listedNames.size());
}

const char* inputDeviceName(int index) {
  // The index refers to the list taken by this thread's last inputDeviceCount; before the first
  // one the list is empty and the answer is null.
  if (index < 0 || static_cast<std::size_t>(index) >= listedNames.size()) return nullptr;
  return listedNames[static_cast<std::size_t>(index)].c_str();
}

const char* deviceName() {
  thread_local std::string name;
  name = plat::audio_in::audioInput().defaultInputName();
  return name.c_str();
}

}  // namespace whistan::entry
