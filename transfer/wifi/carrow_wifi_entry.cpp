// The exported transfer functions over WiFi: each forwards to the shared
// FileSenderViaWiFi or FileReceiverViaWiFi. Nothing is thrown across this
// boundary.
#include <carrow.h>

#include "transfer/engine/c_boundary.h"
#include "transfer/wifi/file_transfer_via_wifi.h"

using carrow::guarded;
using carrow::guardedResult;

using carrow::FileReceiverViaWiFi;
using carrow::FileSenderViaWiFi;

extern "C" {

CARROW_API int CarrowSendFilesViaWiFi(uint8_t fileType, uint16_t number, const char* directory, int soundCount,
                                      int elementCount, int waveformCount, int sampleCount, const char* ipAddress,
                                      int port) {
  return guardedResult("CarrowSendFilesViaWiFi", [&] {
    return FileSenderViaWiFi::sharedInstance().sendFilesInDirectory(
        directory, fileType, number, soundCount, elementCount, waveformCount, sampleCount, ipAddress, port);
  });
}

CARROW_API void CarrowCancelSendingFilesViaWiFi(void) {
  guarded("CarrowCancelSendingFilesViaWiFi", [] { FileSenderViaWiFi::sharedInstance().cancelSendingFilesViaWiFi(); });
}

CARROW_API int CarrowRequestFilesViaWiFi(uint8_t fileType, uint16_t number, const char* destinationDirectory,
                                         const char* projectUUID, const char* ipAddress, int port) {
  return guardedResult("CarrowRequestFilesViaWiFi", [&] {
    return FileReceiverViaWiFi::sharedInstance().requestFiles(fileType, number, destinationDirectory, projectUUID,
                                                              ipAddress, port);
  });
}

CARROW_API void CarrowCancelReceivingFilesViaWiFi(void) {
  guarded("CarrowCancelReceivingFilesViaWiFi",
          [] { FileReceiverViaWiFi::sharedInstance().cancelReceivingFilesViaWiFi(); });
}

}  // extern "C"
