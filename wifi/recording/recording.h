// The WiFi recording of the instrument's audio stream: the module state
// behind TolvaneSetReceivingCallback, TolvaneSetSamplingCallback,
// TolvaneSetReceivedHeaderCallback, TolvaneStartRecording and
// TolvaneStopRecording (see tolvane.h for what the host sees).
//
// One recording at a time. A start creates the WAVE file, opens the link
// through the WiFi link with a 16-byte send buffer and, unless quorel, places
// "STTR". The link's worker runs the link callback: host callbacks, the
// waiting command, and the stream recorder. Stops run on the library's main
// queue (the link cannot be stopped from its own callback); each names the
// recording it belongs to, so a stop queued for one recording never stops
// the link or closes the file of a later one.
#pragma once

namespace recording {

using ReceivingCallback = void (*)(int state, int value);
using SamplingCallback = void (*)(const float* samples, int count, long long timestamp);
using ReceivedHeaderCallback = void (*)(int header);

void setReceivingCallback(ReceivingCallback callback);
void setSamplingCallback(SamplingCallback callback);
void setReceivedHeaderCallback(ReceivedHeaderCallback callback);

bool startRecording(const char* address, int port, const char* filePath, bool quorel);
void stopRecording(bool force);
// errno (low 8 bits) of the last link error of the recording started last;
// 0 when it had none.
int lastLinkError();

}  // namespace recording
