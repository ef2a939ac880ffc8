/*
 * Runs the public send calls on the shell's queue, where they drive the send state machine;
 * handlers set in the constructor bring it acknowledges, requests and timeouts. Starting,
 * preparing and the state queries wait for the machine's answer, while a cancel is only posted.
 */
#include "transfer/engine/file_sender.h"

#include <exception>
#include <optional>

#include "platform/runtime/c_boundary.h"
#include "transfer/engine/transfer_log.h"
#include "transfer/framing/messages.h"

namespace carrow {
namespace {

bool isSenderMessage(std::span<const uint8_t> message) { return isAcknowledge(message) || isRequest(message); }

}  // namespace

FileSender::FileSender(std::unique_ptr<Transport> transport, std::string queueLabel)
    : shell_(std::move(transport), std::move(queueLabel), &isSenderMessage), machine_(shell_) {
  shell_.setHandlers([this](uint64_t, std::span<const uint8_t> message) { machine_.onMessage(message); },
                     [this] { machine_.onTimeout(); });
}

// The handlers use machine_ through this, so the shell is shut down before the members are
// destroyed.
FileSender::~FileSender() { shell_.shutdown(); }

int FileSender::sendFilesInDirectory(const char* directory, uint8_t fileType, uint16_t number, int soundCount,
                                     int elementCount, int waveformCount, int sampleCount,
                                     const std::optional<LinkAddress>& address) {
  const std::optional<std::string> path = plat::textArgument(directory);
  return shell_.call(
      [&] {
        // The link is aimed in the same queue task as the start, and before it, so that the start
        // finds the address in place.
        if (address) shell_.aimLink(*address);
        return machine_.start(path, fileType, number, soundCount, elementCount, waveformCount, sampleCount);
      },
      int{CARROW_RESULT_NOT_SENT});
}

void FileSender::prepareToSendFiles(bool enable, const char* directory) {
  const std::optional<std::string> path = plat::textArgument(directory);
  shell_.call([&] { return machine_.prepare(enable, path); }, false);
}

void FileSender::cancelSendingFiles() {
  // Only the send (or preparation) that exists now is cancelled.
  const uint64_t link = shell_.activeLink();
  // With no active link there is nothing to end, and no report follows.
  if (link == 0) return;
  shell_.post([this, link] {
    // Compared again on the queue, since by now the send may have ended or another may have begun
    // on a new link.
    if (shell_.activeLink() == link) machine_.cancel();
  });
}

bool FileSender::isSending() {
  return shell_.call([&] { return machine_.sending(); }, false);
}

bool FileSender::isArmed() {
  return shell_.call([&] { return machine_.armed(); }, false);
}

}  // namespace carrow
