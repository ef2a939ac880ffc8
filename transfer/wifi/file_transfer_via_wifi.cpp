#include "transfer/wifi/file_transfer_via_wifi.h"

#include "transfer/wifi/wifi_host_callbacks.h"

namespace carrow {

FileSenderViaWiFi& FileSenderViaWiFi::sharedInstance() {
  // Lives for the process, as the MIDI sender: its queue and link may still
  // run while static objects are destroyed at exit.
  static FileSenderViaWiFi* const instance =
      new FileSenderViaWiFi(std::make_unique<WiFiTransport>(WiFiTransport::Slot::Sender));
  return *instance;
}

FileSenderViaWiFi::FileSenderViaWiFi(std::unique_ptr<WiFiTransport> transport)
    : transport_(*transport), sender_(std::move(transport), "rav.uzovid.FileSenderViaWiFi") {
  sender_.setCallback(&reportWiFiSend);
}

int FileSenderViaWiFi::sendFilesInDirectory(const char* directory, uint8_t fileType, uint16_t number,
                                            int soundCount, int elementCount, int waveformCount, int sampleCount,
                                            const char* ipAddress, int port) {
  // Read only by a start that is accepted, when it opens its link.
  transport_.setAddress(ipAddress, port);
  return sender_.sendFilesInDirectory(directory, fileType, number, soundCount, elementCount, waveformCount,
                                      sampleCount);
}

FileReceiverViaWiFi& FileReceiverViaWiFi::sharedInstance() {
  static FileReceiverViaWiFi* const instance =
      new FileReceiverViaWiFi(std::make_unique<WiFiTransport>(WiFiTransport::Slot::Receiver));
  return *instance;
}

FileReceiverViaWiFi::FileReceiverViaWiFi(std::unique_ptr<WiFiTransport> transport)
    : transport_(*transport), receiver_(std::move(transport), "rav.uzovid.FileReceiverViaWiFi") {
  receiver_.setCallback(&reportWiFiReceive);
}

int FileReceiverViaWiFi::requestFiles(uint8_t fileType, uint16_t number, const char* destinationDirectory,
                                      const char* projectUuid, const char* ipAddress, int port) {
  transport_.setAddress(ipAddress, port);
  return receiver_.requestFiles(fileType, number, destinationDirectory, projectUuid);
}

}  // namespace carrow
