// FileSenderViaWiFi and FileReceiverViaWiFi: the sender and receiver of
// content (FileSender, FileReceiver, with their state machines) over the
// WiFi link instead of the MIDI connection. Only the link differs: no cancel
// request is sent (a cancel or timeout resets the link instead), and a host
// cancel of a receive ends it at once.
//
// The WiFi transfers are started by the host only; there is no preparation
// for transfers the instrument starts. The address of the instrument
// travels with each start request to the transfer's queue. The shared
// instances are made by libcarrow's entry file, with the report function
// that reads the host's callback slot.
//
// Every operation may be called from any thread, also from inside the
// transfer's own callback.
#pragma once

#include <cstdint>
#include <memory>

#include "transfer/engine/file_receiver.h"
#include "transfer/engine/file_sender.h"
#include "transfer/wifi/wifi_transport.h"

namespace carrow {

class FileSenderViaWiFi {
 public:
  static FileSenderViaWiFi& sharedInstance();

  // As FileSender::sendFilesInDirectory, over a link to ipAddress and port.
  // A refused start (a send running, content that cannot be sent, no
  // address) changes nothing: a running send and its link go on.
  int sendFilesInDirectory(const char* directory, uint8_t fileType, uint16_t number, int soundCount,
                           int elementCount, int waveformCount, int sampleCount, const char* ipAddress, int port);
  // The end (32) follows through the callback; the link is reset.
  void cancelSendingFilesViaWiFi() { sender_.cancelSendingFiles(); }

  FileSender& sender() { return sender_; }

 private:
  FileSenderViaWiFi(std::unique_ptr<WiFiTransport> transport, CarrowTransferCallback report);

  FileSender sender_;
};

class FileReceiverViaWiFi {
 public:
  static FileReceiverViaWiFi& sharedInstance();

  // As FileReceiver::requestFiles, over a link to ipAddress and port. A
  // refused request changes nothing: a running receive and its link go on.
  int requestFiles(uint8_t fileType, uint16_t number, const char* destinationDirectory, const char* projectUuid,
                   const char* ipAddress, int port);
  // Ends a running receive at once with 33 and resets its link (the
  // instrument gets no acknowledge); without one, still reports 33.
  void cancelReceivingFilesViaWiFi() { receiver_.cancelReceivingFiles(); }

  FileReceiver& receiver() { return receiver_; }

 private:
  FileReceiverViaWiFi(std::unique_ptr<WiFiTransport> transport, CarrowTransferCallback report);

  FileReceiver receiver_;
};

}  // namespace carrow
