// The module state behind the exported functions of libwhistan (see
// whistan.h for what the host sees): the current input, the recorder of the
// current recording, the kept sampling callback and the chosen device.
//
// A recording owns the input from WhistanStartRecording until
// WhistanStopRecording: while it runs, the sampling functions and
// WhistanStartWithDevice leave its input and file alone (a sampling
// callback set then is handed to the recording's input as well, a device
// chosen then is used by the next input), and WhistanStopRecording stops
// only a recording, never a sampling input.
#pragma once

#include <cstdint>

#include "audio/system_audio_in.h"

namespace whistan::entry {

void setSamplingCallback(SamplingCallback callback);
void startSamplingRecording();
void stopSamplingRecording();
bool startWithDevice(const char* deviceName);
bool startRecording(const char* filePath);
void stopRecording();
bool recordingFailed();
bool inputEnded();
std::uint64_t lostFrames();
std::uint64_t recordedFrames();
void setRecordingLimit(std::uint64_t frames);
// Valid on this thread until the next call.
const char* failure();
// The default capture device's name, valid on this thread until the next
// call.
const char* deviceName();
// The input devices, kept per thread until the next inputDeviceCount.
int inputDeviceCount();
const char* inputDeviceName(int index);

}  // namespace whistan::entry
