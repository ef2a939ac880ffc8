// FileSender: sends content from a directory to the instrument. The state
// machine (SendMachine) runs on the sender's own queue, over a Transport;
// the shared instance uses the MIDI connection of libhollin, a WiFi sender
// is the same class over the WiFi link.
//
// Every public operation may be called from any thread, also from inside
// the sender's own callback.
#pragma once

#include <carrow.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "transfer/engine/send_machine.h"
#include "transfer/engine/transfer_shell.h"
#include "transfer/engine/transport.h"

namespace carrow {

class FileSender {
 public:
  FileSender(std::unique_ptr<Transport> transport, std::string queueLabel);
  ~FileSender();
  FileSender(const FileSender&) = delete;
  FileSender& operator=(const FileSender&) = delete;

  // The process-wide sender over MIDI.
  static FileSender& sharedInstance();

  // 0 when the send has started, else a refusing result (see carrow.h).
  // address: where the link opens, for a link with a connection of its own.
  int sendFilesInDirectory(const char* directory, uint8_t fileType, uint16_t number, int soundCount,
                           int elementCount, int waveformCount, int sampleCount,
                           const std::optional<LinkAddress>& address = std::nullopt);
  void prepareToSendFiles(bool enable, const char* directory);
  // Asynchronous: the end follows through the callback.
  void cancelSendingFiles();

  void setCallback(CarrowTransferCallback callback) { shell_.setCallback(callback); }
  void resetCallback() { shell_.setCallback(nullptr); }

  // Waits until everything queued so far, callbacks included, has run.
  void waitUntilIdle() { shell_.waitUntilIdle(); }

  // State as the queue sees it (tests).
  bool isSending();
  bool isArmed();

 private:
  TransferShell shell_;
  SendMachine machine_;
};

}  // namespace carrow
