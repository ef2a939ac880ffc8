// The exported transfer functions over WiFi: each forwards to the shared
// FileSenderViaWiFi or FileReceiverViaWiFi. Nothing is thrown across this
// boundary.
#include <carrow.h>

#include "transfer/engine/transfer_log.h"
#include "transfer/wifi/file_transfer_via_wifi.h"

using carrow::kCBoundary;

using carrow::FileReceiverViaWiFi;
using carrow::FileSenderViaWiFi;

extern "C" {

// The address belongs to this one start and is not remembered here for the next. There is no
// callback parameter: reports go to the callback last given to CarrowSetFileSendCallback, even
// after the MIDI reset.
CARROW_API int CarrowSendFilesViaWiFi(uint8_t fileType, uint16_t number, const char* directory, int soundCount,
                                      int elementCount, int waveformCount, int sampleCount, const char* ipAddress,
                                      int port) {
  return kCBoundary.guarded("CarrowSendFilesViaWiFi", CARROW_RESULT_NOT_SENT, [&] {
    return FileSenderViaWiFi::sharedInstance().sendFilesInDirectory(
        directory, fileType, number, soundCount, elementCount, waveformCount, sampleCount, ipAddress, port);
  });
}

// A MIDI send is left running, because it belongs to a different sender object.
CARROW_API void CarrowCancelSendingFilesViaWiFi(void) {
  kCBoundary.guarded("CarrowCancelSendingFilesViaWiFi", [] { FileSenderViaWiFi::sharedInstance().cancelSendingFilesViaWiFi(); });
}

// Three of the strings share one type, so their order matters: destination directory, project
// UUID, then address. The inner call takes all arguments in the same order as this one.
CARROW_API int CarrowRequestFilesViaWiFi(uint8_t fileType, uint16_t number, const char* destinationDirectory,
                                         const char* projectUUID, const char* ipAddress, int port) {
  return kCBoundary.guarded("CarrowRequestFilesViaWiFi", CARROW_RESULT_NOT_SENT, [&] {
    return FileReceiverViaWiFi::sharedInstance().requestFiles(fileType, number, destinationDirectory, projectUUID,
                                                              ipAddress, port);
  });
}

// Needs no address, since the receiver's transport holds the link that it started.
CARROW_API void CarrowCancelReceivingFilesViaWiFi(void) {
  kCBoundary.guarded("CarrowCancelReceivingFilesViaWiFi",
          [] { FileReceiverViaWiFi::sharedInstance().cancelReceivingFilesViaWiFi(); });
}

}  // extern "C"
