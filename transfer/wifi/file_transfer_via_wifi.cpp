/*
 * Runs the ordinary FileSender and FileReceiver over a WiFi transport. Each start packs the host's
 * address and port into one value and passes it along with the request, and the wrapped object's
 * result goes back unchanged. The constructors install the report function, so it is in place
 * before the first transfer can start.
 */
#include "transfer/wifi/file_transfer_via_wifi.h"

namespace carrow {
namespace {

// A null ipAddress leaves the field without a value, which the transport treats as not connected.
// Otherwise the text is copied, so the host's buffer need not outlive the call.
LinkAddress addressOf(const char* ipAddress, int port) {
  LinkAddress address;
  if (ipAddress != nullptr) address.ipAddress = std::string(ipAddress);
  address.port = port;
  return address;
}

}  // namespace

FileSenderViaWiFi::FileSenderViaWiFi(std::unique_ptr<WiFiTransport> transport, CarrowTransferCallback report)
    : sender_(std::move(transport), "rav.uzovid.FileSenderViaWiFi") {
  sender_.setCallback(report);
}

int FileSenderViaWiFi::sendFilesInDirectory(const char* directory, uint8_t fileType, uint16_t number,
                                            int soundCount, int elementCount, int waveformCount, int sampleCount,
                                            const char* ipAddress, int port) {
  return sender_.sendFilesInDirectory(directory, fileType, number, soundCount, elementCount, waveformCount,
                                      sampleCount, addressOf(ipAddress, port));
}

FileReceiverViaWiFi::FileReceiverViaWiFi(std::unique_ptr<WiFiTransport> transport, CarrowTransferCallback report)
    : receiver_(std::move(transport), "rav.uzovid.FileReceiverViaWiFi") {
  receiver_.setCallback(report);
}

int FileReceiverViaWiFi::requestFiles(uint8_t fileType, uint16_t number, const char* destinationDirectory,
                                      const char* projectUuid, const char* ipAddress, int port) {
  return receiver_.requestFiles(fileType, number, destinationDirectory, projectUuid, addressOf(ipAddress, port));
}

}  // namespace carrow
