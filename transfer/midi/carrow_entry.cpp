// The exported transfer functions over MIDI: each forwards to the shared
// FileSender or FileReceiver. Nothing is thrown across this boundary.
#include <carrow.h>

#include <memory>

#include "transfer/engine/file_receiver.h"
#include "transfer/engine/file_sender.h"
#include "transfer/engine/transfer_log.h"
#include "transfer/midi/midi_transport.h"
#include "transfer/wifi/wifi_host_callbacks.h"

namespace carrow {

// The static pointer is initialised once, even when several threads make the first call together,
// and later calls return the same object. Its transport takes the Sender slot, so its messages
// arrive through a different function and handler than the receiver's.
FileSender& FileSender::sharedInstance() {
  // Lives for the process: its queue may still run when static objects are
  // destroyed at exit.
  static FileSender* const instance =
      new FileSender(std::make_unique<MidiTransport>(MidiTransport::Slot::Sender), "rav.uzovid.FileSender");
  return *instance;
}

// Built on first use and never deleted, for the same reason as the sender, so no destructor runs
// for it at exit. It takes the Receiver slot; sharing the sender's slot would let one side replace
// the other's handler.
FileReceiver& FileReceiver::sharedInstance() {
  static FileReceiver* const instance =
      new FileReceiver(std::make_unique<MidiTransport>(MidiTransport::Slot::Receiver), "rav.uzovid.FileReceiver");
  return *instance;
}

}  // namespace carrow

using carrow::FileReceiver;
using carrow::FileSender;
using carrow::kCBoundary;

extern "C" {

// One call serves both links: the MIDI sender takes the callback itself, while WiFi sends look
// theirs up in a separate slot. Passing null here is the way to empty that WiFi slot.
CARROW_API void CarrowSetFileSendCallback(CarrowTransferCallback callback) {
  kCBoundary.guarded("CarrowSetFileSendCallback", [&] {
    FileSender::sharedInstance().setCallback(callback);
    carrow::setWiFiSendCallback(callback);  // the reset below leaves this one
  });
}

// After setting f and then resetting, a MIDI send no longer reports to f but a WiFi send still
// does.
CARROW_API void CarrowResetFileSendCallback(void) {
  kCBoundary.guarded("CarrowResetFileSendCallback", [] { FileSender::sharedInstance().resetCallback(); });
}

CARROW_API void CarrowSetFileReceiveCallback(CarrowTransferCallback callback) {
  kCBoundary.guarded("CarrowSetFileReceiveCallback", [&] {
    FileReceiver::sharedInstance().setCallback(callback);
    // WiFi receives read this slot at each report, so a new callback also reaches a receive that
    // is already running.
    carrow::setWiFiReceiveCallback(callback);
  });
}

CARROW_API void CarrowResetFileReceiveCallback(void) {
  kCBoundary.guarded("CarrowResetFileReceiveCallback", [] { FileReceiver::sharedInstance().resetCallback(); });
}

// The inner call takes directory first, ahead of fileType and number, while the four counts keep
// their order. The counts are all int, so swapping two of them would still compile.
CARROW_API int CarrowSendFiles(uint8_t fileType, uint16_t number, const char* directory, int soundCount,
                               int elementCount, int waveformCount, int sampleCount) {
  return kCBoundary.guarded("CarrowSendFiles", CARROW_RESULT_NOT_SENT, [&] {
    return FileSender::sharedInstance().sendFilesInDirectory(directory, fileType, number, soundCount, elementCount,
                                                             waveformCount, sampleCount);
  });
}

// Reaches the MIDI sender only; a WiFi send is a separate object with its own cancel function.
CARROW_API void CarrowCancelSendingFiles(void) {
  kCBoundary.guarded("CarrowCancelSendingFiles", [] { FileSender::sharedInstance().cancelSendingFiles(); });
}

// The two strings have the same type, so the compiler would not notice if directory and UUID were
// exchanged.
CARROW_API int CarrowRequestFiles(uint8_t fileType, uint16_t number, const char* destinationDirectory,
                                  const char* projectUUID) {
  return kCBoundary.guarded("CarrowRequestFiles", CARROW_RESULT_NOT_SENT, [&] {
    return FileReceiver::sharedInstance().requestFiles(fileType, number, destinationDirectory, projectUUID);
  });
}

CARROW_API void CarrowCancelReceivingFiles(void) {
  kCBoundary.guarded("CarrowCancelReceivingFiles", [] { FileReceiver::sharedInstance().cancelReceivingFiles(); });
}

// Returns no result, so the host learns nothing from this call about whether the preparation took
// effect.
CARROW_API void CarrowPrepareToSendFiles(bool enable, const char* directory) {
  kCBoundary.guarded("CarrowPrepareToSendFiles", [&] { FileSender::sharedInstance().prepareToSendFiles(enable, directory); });
}

CARROW_API void CarrowPrepareToReceiveFiles(bool enable, const char* directory) {
  kCBoundary.guarded("CarrowPrepareToReceiveFiles",
          [&] { FileReceiver::sharedInstance().prepareToReceiveFiles(enable, directory); });
}

}  // extern "C"
