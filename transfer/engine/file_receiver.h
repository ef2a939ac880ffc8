// FileReceiver: fetches content from the instrument into a directory. The
// state machine (ReceiveMachine) runs on the receiver's own queue, over a
// Transport; the shared instance uses the MIDI connection of libhollin, a
// WiFi receiver is the same class over the WiFi link.
//
// Every public operation may be called from any thread, also from inside
// the receiver's own callback.
#pragma once

#include <carrow.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "transfer/engine/receive_machine.h"
#include "transfer/engine/transfer_shell.h"
#include "transfer/engine/transport.h"

namespace carrow {

class FileReceiver {
 public:
  FileReceiver(std::unique_ptr<Transport> transport, std::string queueLabel);
  ~FileReceiver();
  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;

  // The process-wide receiver over MIDI.
  static FileReceiver& sharedInstance();

  // 0 when the request has been sent, else a refusing result (see carrow.h).
  // address: where the link opens, for a link with a connection of its own.
  int requestFiles(uint8_t fileType, uint16_t number, const char* destinationDirectory, const char* projectUuid,
                   const std::optional<LinkAddress>& address = std::nullopt);
  void prepareToReceiveFiles(bool enable, const char* directory);
  // Takes effect at once for every message not yet handled; the report of
  // 33 follows through the callback.
  void cancelReceivingFiles();

  void setCallback(CarrowTransferCallback callback) { shell_.setCallback(callback); }
  void resetCallback() { shell_.setCallback(nullptr); }

  void waitUntilIdle() { shell_.waitUntilIdle(); }

  bool isArmed();

 private:
  // A host cancel of the link still open takes effect before anything else
  // the queue does for it.
  void applyPendingCancel(uint64_t link);

  TransferShell shell_;
  ReceiveMachine machine_;
  std::atomic<uint64_t> cancelledLink_{0};
};

}  // namespace carrow
