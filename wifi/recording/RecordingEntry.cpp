// The recording's exported C functions. Nothing is thrown across this
// boundary.
#include <exception>

#include "wifi/WiFiLog.h"
#include "wifi/recording/Recording.h"
#include <tolvane.h>

namespace {

// An exception leaving a noexcept function would end the program, so it is logged here and
// replaced by onFailure.
template <typename Result, typename Call>
Result guarded(const char* function, Result onFailure, Call&& call) noexcept {
  try {
    return call();
  } catch (const std::exception& e) {
    WIFI_LOG("### %s failed: %s", function, e.what());
  } catch (...) {
    WIFI_LOG("### %s failed", function);
  }
  return onFailure;
}

}  // namespace

extern "C" {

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
  // __func__ is taken outside the lambda, where it still names the exported function for the log.
  // An exception answers false, and only the log line tells it from a false returned by
  // startRecording.
  return guarded(__func__, false, [&] { return recording::startRecording(address, port, filePath, quorel); });
}

TOLVANE_API void TolvaneStopRecording(bool force) {
  // guarded has to return a value, so the lambda supplies a 0 that is then dropped.
  guarded(__func__, 0, [&] {
    recording::stopRecording(force);
    return 0;
  });
}

}  // extern "C"
