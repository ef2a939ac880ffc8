/*
 * Switches between sampling and recording by replacing the single input under stateMutex. A
 * sampling input is made stopped and started by a separate call; a recording opens its file first,
 * then starts an input of its own that feeds the recorder. While recorder is set, audioIn is set
 * too, and setSamplingCallback relies on that. The wait for queued sampling callbacks comes after
 * the mutex is released, because a callback that calls back into this module would otherwise block
 * on it for ever.
 */
#include "audio/entry_state.h"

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
bool lastRecordingFailed = false;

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
  releaseInput();
  recorder->stopRecord();
  // Read after stopRecord, since closing the file can still set the failure.
  lastRecordingFailed = recorder->failed();
  recorder.reset();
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
  // During a recording startInput refuses, because that input runs already; the recording goes on.
  if (!audioIn || !audioIn->startInput()) WHISTAN_LOG("### SystemAudioIn::startInput failed");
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
  }
  {
    std::lock_guard lock(stateMutex);
    // Empty for a null or unknown name, so that the next input uses the default device.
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

    auto next = std::make_shared<Recorder>();
    std::string error;
    if (!next->startRecord(filePath, &error)) {
      WHISTAN_LOG("### Recorder: cannot create %s: %s", filePath, error.c_str());
    } else {
      audioIn = std::make_unique<SystemAudioIn>(kSampleRate, sDeviceUid);
      // The kept sampling callback is not passed on: this input gets one only if it is set while
      // the recording runs.
      audioIn->setAudioReceivable(next);
      if (audioIn->startInput()) {
        recorder = std::move(next);
        started = true;
      } else {
        WHISTAN_LOG("### SystemAudioIn::startInput failed");
        audioIn.reset();
        // With no frames written, this also removes the file created above.
        next->stopRecord();
      }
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
