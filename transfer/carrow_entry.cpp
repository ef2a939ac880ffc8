// libcarrow's entry file: the exported transfer functions over MIDI and
// over WiFi, the four shared transfer instances they forward to, and the
// host's callback slots. Nothing is thrown across these functions.
//
// Callbacks. CarrowSetFileSendCallback and CarrowSetFileReceiveCallback set
// the host's callback for the MIDI and the WiFi transfers of their
// direction; the reset functions clear only the MIDI one, so a WiFi
// transfer keeps calling the callback that was set last. Each shared
// instance reports through the slot of its link, read at each report, so
// setting a callback creates no transfer.
#include <carrow.h>

#include <atomic>
#include <memory>

#include "platform/runtime/log.h"
#include "transfer/engine/file_receiver.h"
#include "transfer/engine/file_sender.h"
#include "transfer/engine/transfer_log.h"
#include "transfer/midi/midi_transport.h"
#include "transfer/wifi/file_transfer_via_wifi.h"
#include "transfer/wifi/wifi_transport.h"

// The name the protocol's own lines carry in the log.
[[maybe_unused]] const bool kLogNamed = plat::log::nameLibrary("carrow");

namespace carrow {
namespace {

// The host's callback of one direction over one link.
class CallbackSlot {
 public:
  void set(CarrowTransferCallback callback) { callback_.store(callback); }
  void report(int state, int value, int contentNumber) const {
    if (CarrowTransferCallback callback = callback_.load()) callback(state, value, contentNumber);
  }

 private:
  std::atomic<CarrowTransferCallback> callback_{nullptr};
};

CallbackSlot midiSend, midiReceive, wifiSend, wifiReceive;

void reportMidiSend(int state, int value, int number) { midiSend.report(state, value, number); }
void reportMidiReceive(int state, int value, int number) { midiReceive.report(state, value, number); }
void reportWiFiSend(int state, int value, int number) { wifiSend.report(state, value, number); }
void reportWiFiReceive(int state, int value, int number) { wifiReceive.report(state, value, number); }

}  // namespace

// The shared instances live for the process: their queues and links may
// still run while static objects are destroyed at exit.

FileSender& FileSender::sharedInstance() {
  static FileSender* const instance = [] {
    auto* sender =
        new FileSender(std::make_unique<MidiTransport>(MidiTransport::Slot::Sender), "rav.uzovid.FileSender");
    sender->setCallback(&reportMidiSend);
    return sender;
  }();
  return *instance;
}

FileReceiver& FileReceiver::sharedInstance() {
  static FileReceiver* const instance = [] {
    auto* receiver = new FileReceiver(std::make_unique<MidiTransport>(MidiTransport::Slot::Receiver),
                                      "rav.uzovid.FileReceiver");
    receiver->setCallback(&reportMidiReceive);
    return receiver;
  }();
  return *instance;
}

FileSenderViaWiFi& FileSenderViaWiFi::sharedInstance() {
  static FileSenderViaWiFi* const instance =
      new FileSenderViaWiFi(std::make_unique<WiFiTransport>(WiFiTransport::Slot::Sender), &reportWiFiSend);
  return *instance;
}

FileReceiverViaWiFi& FileReceiverViaWiFi::sharedInstance() {
  static FileReceiverViaWiFi* const instance =
      new FileReceiverViaWiFi(std::make_unique<WiFiTransport>(WiFiTransport::Slot::Receiver), &reportWiFiReceive);
  return *instance;
}

}  // namespace carrow

using carrow::FileReceiver;
using carrow::FileReceiverViaWiFi;
using carrow::FileSender;
using carrow::FileSenderViaWiFi;
using carrow::kCBoundary;

extern "C" {

// ---- Callbacks -------------------------------------------------------------------

CARROW_API void CarrowSetFileSendCallback(CarrowTransferCallback callback) {
  kCBoundary.guarded(__func__, [&] {
    carrow::midiSend.set(callback);
    carrow::wifiSend.set(callback);
  });
}

CARROW_API void CarrowResetFileSendCallback(void) {
  kCBoundary.guarded(__func__, [] { carrow::midiSend.set(nullptr); });
}

CARROW_API void CarrowSetFileReceiveCallback(CarrowTransferCallback callback) {
  kCBoundary.guarded(__func__, [&] {
    carrow::midiReceive.set(callback);
    carrow::wifiReceive.set(callback);
  });
}

CARROW_API void CarrowResetFileReceiveCallback(void) {
  kCBoundary.guarded(__func__, [] { carrow::midiReceive.set(nullptr); });
}

// ---- Over MIDI -------------------------------------------------------------------

CARROW_API int CarrowSendFiles(uint8_t fileType, uint16_t number, const char* directory, int soundCount,
                               int elementCount, int waveformCount, int sampleCount) {
  return kCBoundary.guarded(__func__, CARROW_RESULT_NOT_SENT, [&] {
    return FileSender::sharedInstance().sendFilesInDirectory(directory, fileType, number, soundCount, elementCount,
                                                             waveformCount, sampleCount);
  });
}

CARROW_API void CarrowCancelSendingFiles(void) {
  kCBoundary.guarded(__func__, [] { FileSender::sharedInstance().cancelSendingFiles(); });
}

CARROW_API int CarrowRequestFiles(uint8_t fileType, uint16_t number, const char* destinationDirectory,
                                  const char* projectUUID) {
  return kCBoundary.guarded(__func__, CARROW_RESULT_NOT_SENT, [&] {
    return FileReceiver::sharedInstance().requestFiles(fileType, number, destinationDirectory, projectUUID);
  });
}

CARROW_API void CarrowCancelReceivingFiles(void) {
  kCBoundary.guarded(__func__, [] { FileReceiver::sharedInstance().cancelReceivingFiles(); });
}

CARROW_API void CarrowPrepareToSendFiles(bool enable, const char* directory) {
  kCBoundary.guarded(__func__, [&] { FileSender::sharedInstance().prepareToSendFiles(enable, directory); });
}

CARROW_API void CarrowPrepareToReceiveFiles(bool enable, const char* directory) {
  kCBoundary.guarded(__func__, [&] { FileReceiver::sharedInstance().prepareToReceiveFiles(enable, directory); });
}

// ---- Over WiFi -------------------------------------------------------------------

CARROW_API int CarrowSendFilesViaWiFi(uint8_t fileType, uint16_t number, const char* directory, int soundCount,
                                      int elementCount, int waveformCount, int sampleCount, const char* ipAddress,
                                      int port) {
  return kCBoundary.guarded(__func__, CARROW_RESULT_NOT_SENT, [&] {
    return FileSenderViaWiFi::sharedInstance().sendFilesInDirectory(
        directory, fileType, number, soundCount, elementCount, waveformCount, sampleCount, ipAddress, port);
  });
}

CARROW_API void CarrowCancelSendingFilesViaWiFi(void) {
  kCBoundary.guarded(__func__, [] { FileSenderViaWiFi::sharedInstance().cancelSendingFilesViaWiFi(); });
}

CARROW_API int CarrowRequestFilesViaWiFi(uint8_t fileType, uint16_t number, const char* destinationDirectory,
                                         const char* projectUUID, const char* ipAddress, int port) {
  return kCBoundary.guarded(__func__, CARROW_RESULT_NOT_SENT, [&] {
    return FileReceiverViaWiFi::sharedInstance().requestFiles(fileType, number, destinationDirectory, projectUUID,
                                                              ipAddress, port);
  });
}

CARROW_API void CarrowCancelReceivingFilesViaWiFi(void) {
  kCBoundary.guarded(__func__, [] { FileReceiverViaWiFi::sharedInstance().cancelReceivingFilesViaWiFi(); });
}

CARROW_API void CarrowSetLogCallback(CarrowLogCallback callback, void* context, int maxLevel) {
  plat::log::setCallback(callback, context, maxLevel);
}

}  // extern "C"
