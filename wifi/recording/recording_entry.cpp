// The recording's exported C functions. Nothing is thrown across this
// boundary.
#include "wifi/recording/recording.h"
#include <tolvane.h>

#include "wifi/wifi_log.h"

using wifi::kCBoundary;

extern "C" {

// The pointer is stored atomically and loaded anew for each report, so a change takes effect
// during a recording, and null switches the reports off.
TOLVANE_API void TolvaneSetReceivingCallback(TolvaneReceivingCallback callback) {
  recording::setReceivingCallback(callback);
}

TOLVANE_API void TolvaneSetSamplingCallback(TolvaneSamplingCallback callback) {
  recording::setSamplingCallback(callback);
}

TOLVANE_API void TolvaneSetReceivedHeaderCallback(TolvaneReceivedHeaderCallback callback) {
  recording::setReceivedHeaderCallback(callback);
}

TOLVANE_API bool TolvaneStartRecording(const char* address, int port, const char* filePath, bool quorel) {
  return kCBoundary.guarded(__func__, false, [&] { return recording::startRecording(address, port, filePath, quorel); });
}

// A start clears this value after it has created the file, so a start refused before that leaves
// the previous error readable.
TOLVANE_API int TolvaneGetRecordingLinkError(void) { return recording::lastLinkError(); }

// Returns before the link has ended: a forced stop is queued, an orderly one places a command.
TOLVANE_API void TolvaneStopRecording(bool force) {
  kCBoundary.guarded(__func__, 0, [&] {
    recording::stopRecording(force);
    return 0;
  });
}

}  // extern "C"
