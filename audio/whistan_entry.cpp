// The exported C functions of libwhistan. Each forwards to the module state
// of entry_state; nothing is thrown across this boundary.
#include <whistan.h>

#include "audio/audio_log.h"
#include "audio/entry_state.h"
#include "platform/runtime/log.h"

using whistan::kCBoundary;

// The name the protocol's own lines carry in the log.
[[maybe_unused]] const bool kLogNamed = plat::log::nameLibrary("whistan");

extern "C" {

// The lambda only forwards. guarded gets __func__ so that a failure can be tied to the exported
// name, and it keeps exceptions from reaching the C caller.
WHISTAN_API void WhistanSetSamplingCallback(WhistanSamplingCallback callback) {
  kCBoundary.guarded(__func__, [&] { whistan::entry::setSamplingCallback(callback); });
}

WHISTAN_API void WhistanStartSamplingRecording(void) {
  kCBoundary.guarded(__func__, [] { whistan::entry::startSamplingRecording(); });
}

WHISTAN_API void WhistanStopSamplingRecording(void) {
  kCBoundary.guarded(__func__, [] { whistan::entry::stopSamplingRecording(); });
}

// The second argument of guarded is the result when the body throws, so false covers an exception
// as well as a start that entry_state refused. deviceName is passed on unchecked, null included.
WHISTAN_API bool WhistanStartWithDevice(const char* deviceName) {
  return kCBoundary.guarded(__func__, false, [&] { return whistan::entry::startWithDevice(deviceName); });
}

WHISTAN_API bool WhistanStartRecording(const char* filePath) {
  return kCBoundary.guarded(__func__, false, [&] { return whistan::entry::startRecording(filePath); });
}

WHISTAN_API void WhistanStopRecording(void) {
  kCBoundary.guarded(__func__, [] { whistan::entry::stopRecording(); });
}

// The fallback is true, unlike the other queries: if the state can't be read, the recording counts
// as failed rather than as complete. capture_bench asks this after WhistanStopRecording to decide
// whether its run counts.
WHISTAN_API bool WhistanRecordingFailed(void) {
  return kCBoundary.guarded(__func__, true, [] { return whistan::entry::recordingFailed(); });
}

WHISTAN_API bool WhistanInputEnded(void) {
  return kCBoundary.guarded(__func__, false, [] { return whistan::entry::inputEnded(); });
}

// The cast gives the fallback the same type as the count. A 0 can therefore mean no loss or a call
// that threw.
WHISTAN_API uint64_t WhistanLostFrames(void) {
  return kCBoundary.guarded(__func__, static_cast<uint64_t>(0), [] { return whistan::entry::lostFrames(); });
}

WHISTAN_API uint64_t WhistanRecordedFrames(void) {
  return kCBoundary.guarded(__func__, static_cast<uint64_t>(0), [] { return whistan::entry::recordedFrames(); });
}

WHISTAN_API void WhistanSetRecordingLimit(uint64_t frames) {
  kCBoundary.guarded(__func__, [&] { whistan::entry::setRecordingLimit(frames); });
}

// The fallback is an empty literal, so a throw still gives the host a readable string.
WHISTAN_API const char* WhistanFailureText(void) {
  return kCBoundary.guarded(__func__, "", [] { return whistan::entry::failure(); });
}

WHISTAN_API const char* WhistanDeviceName(void) {
  return kCBoundary.guarded(__func__, "", [] { return whistan::entry::deviceName(); });
}

WHISTAN_API int WhistanInputDeviceCount(void) {
  return kCBoundary.guarded(__func__, 0, [] { return whistan::entry::inputDeviceCount(); });
}

// Falls back to null, not to an empty string as WhistanDeviceName does, so callers must test the
// pointer before reading it.
WHISTAN_API const char* WhistanInputDeviceName(int index) {
  return kCBoundary.guarded(__func__, static_cast<const char*>(nullptr),
                            [&] { return whistan::entry::inputDeviceName(index); });
}

// A constant: no device is looked up.
WHISTAN_API bool WhistanDeviceConnected(void) { return true; }

WHISTAN_API void WhistanStart(void) {}

WHISTAN_API void WhistanResetAudioRouteToSpeaker(void) {}

WHISTAN_API void WhistanResetAudioRouteToDefault(void) {}

WHISTAN_API bool isHeadsetConnected(void) { return false; }

// Goes straight to the platform log, without entry_state or kCBoundary.
WHISTAN_API void WhistanSetLogCallback(WhistanLogCallback callback, void* context, int maxLevel) {
  plat::log::setCallback(callback, context, maxLevel);
}

}  // extern "C"
