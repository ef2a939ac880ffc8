/*
 * Runs the public receive calls on the shell's queue, where they drive the receive state machine;
 * handlers set in the constructor bring it messages and timeouts. Requests and preparations wait
 * for the machine's answer. A cancel is posted instead, and its link number is also stored where
 * both handlers look before they do anything else, so it overtakes messages already queued.
 */
#include "transfer/engine/file_receiver.h"

#include <optional>

#include "platform/runtime/c_boundary.h"
#include "transfer/framing/messages.h"
#include "transfer/framing/protocol.h"

namespace carrow {
namespace {

bool isReceiverMessage(std::span<const uint8_t> message) {
  return message.size() >= kMinCancelNoticeSize && isBulkMessage(message) && message[kChecksumStartOffset] == 0x0C;
}

}  // namespace

FileReceiver::FileReceiver(std::unique_ptr<Transport> transport, std::string queueLabel)
    : shell_(std::move(transport), std::move(queueLabel), &isReceiverMessage), machine_(shell_) {
  shell_.setHandlers(
      [this](uint64_t link, std::span<const uint8_t> message) {
        applyPendingCancel(link);
        machine_.onMessage(message);
      },
      [this] {
        applyPendingCancel(shell_.activeLink());
        machine_.onTimeout();
      });
}

// The handlers use machine_ through this, so the shell is shut down while both members still
// exist.
FileReceiver::~FileReceiver() { shell_.shutdown(); }

int FileReceiver::requestFiles(uint8_t fileType, uint16_t number, const char* destinationDirectory,
                               const char* projectUuid, const std::optional<LinkAddress>& address) {
  const std::optional<std::string> destination = plat::textArgument(destinationDirectory);
  const std::optional<std::string> uuid = plat::textArgument(projectUuid);
  return shell_.call(
      [&] {
        if (address) shell_.aimLink(*address);
        return machine_.request(fileType, number, destination, uuid);
      },
      int{CARROW_RESULT_NOT_SENT});
}

void FileReceiver::prepareToReceiveFiles(bool enable, const char* directory) {
  const std::optional<std::string> path = plat::textArgument(directory);
  shell_.call([&] { return machine_.prepare(enable, path); }, false);
}

void FileReceiver::cancelReceivingFiles() {
  // The flag is seen by the next message or timeout the queue handles for
  // this link, even one queued before the cancel task below.
  const uint64_t link = shell_.activeLink();
  // 0 means that no link is active, and it is also the idle value of cancelledLink_.
  if (link != 0) cancelledLink_.store(link);
  shell_.post([this, link] {
    const uint64_t active = shell_.activeLink();
    // A receive on another link than the one cancelled is left alone. With 0 on both sides the
    // idle machine still reports the cancel.
    if (active == link) machine_.hostCancel();  // also the report of a cancel without a receive
  });
}

void FileReceiver::applyPendingCancel(uint64_t link) {
  // The number stays stored, so this can call hostCancel repeatedly for one link; while a cancel
  // is pending, the repeat returns at once.
  if (link != 0 && cancelledLink_.load() == link) machine_.hostCancel();
}

bool FileReceiver::isArmed() {
  return shell_.call([&] { return machine_.armed(); }, false);
}

}  // namespace carrow
