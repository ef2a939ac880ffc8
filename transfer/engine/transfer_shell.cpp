/*
 * Moves the link's messages, timeouts and host reports onto one serial queue. A received message
 * is copied to the inbox on the link's thread, and a small queued task later takes it out and
 * hands it to the machine if its link is still the open one. Exceptions from these steps are
 * logged, so the queue carries on.
 */
#include "transfer/engine/transfer_shell.h"

#include <exception>
#include <string>
#include <vector>

#include "transfer/engine/transfer_log.h"

namespace carrow {

// Call only from a catch block: the bare throw rethrows the current exception, and without one it
// ends the process.
void TransferShell::logException() {
  try {
    throw;
  } catch (const std::exception& e) {
    transferLog(std::string("Transfer step failed: ") + e.what());
  } catch (...) {
    transferLog("Transfer step failed");
  }
}

TransferShell::TransferShell(std::unique_ptr<Transport> transport, std::string queueLabel, MessageFilter filter)
    : transport_(std::move(transport)), filter_(filter), queue_(plat::SerialQueue::create(std::move(queueLabel))) {
  timer_ = std::make_unique<plat::Timer>(queue_, kTransferTimeout, false, [this] {
    try {
      if (onTimeout_) onTimeout_();
    } catch (...) {
      logException();
    }
  });
}

TransferShell::~TransferShell() { shutdown(); }

void TransferShell::setHandlers(MessageHandler onMessage, std::function<void()> onTimeout) {
  onMessage_ = std::move(onMessage);
  onTimeout_ = std::move(onTimeout);
}

bool TransferShell::openLink() {
  const uint64_t link = ++lastLink_;
  // Set before receiving starts, because a message may arrive at once and would be dropped as
  // belonging to a closed link.
  activeLink_.store(link);
  const bool started = transport_->startReceiving([this, link](const uint8_t* bytes, size_t size) {
    if (bytes == nullptr || !filter_(std::span(bytes, size))) return;
    inbox_.put(link, std::span(bytes, size));
    ++pending_;
    queue_->async([this] {  // fits the task's own storage: no allocation
      handleNextMessage();
      --pending_;
    });
  });
  if (!started) activeLink_.store(0);
  return started;
}

void TransferShell::handleNextMessage() {
  // Taken out even when its link has closed, so that tasks and inbox entries stay paired.
  if (!inbox_.take(current_)) return;
  if (activeLink_.load() != current_.link || !onMessage_) return;
  try {
    onMessage_(current_.link, current_.bytes);
  } catch (...) {
    logException();
  }
}

void TransferShell::closeLink(bool abortive) {
  activeLink_.store(0);
  transport_->stopReceiving(abortive);
}

void TransferShell::report(int state, int value, int contentNumber) {
  post([this, state, value, contentNumber] {
    const CarrowTransferCallback callback = callback_.load();
    if (callback == nullptr) return;
    try {
      callback(state, value, contentNumber);
    } catch (...) {
      // A host callback that throws must not take the transfer thread down.
      transferLog("A transfer callback threw an exception");
    }
  });
}

void TransferShell::post(std::function<void()> task) {
  ++pending_;
  queue_->async([this, task = std::move(task)] {
    try {
      task();
    } catch (...) {
      logException();
    }
    --pending_;
  });
}

void TransferShell::waitUntilIdle() {
  // On the queue itself, sync() would be waiting for the very task that called it.
  if (queue_->isCurrent()) return;
  do {
    if (!queue_->sync([] {})) return;
  } while (pending_.load() > 0);
}

void TransferShell::shutdown() {
  if (shutDown_.exchange(true)) return;
  activeLink_.store(0);
  // Delivery ends before the queue does, so no handler is still adding tasks while it shuts down.
  transport_->stopReceiving(true);
  queue_->shutdown();
  timer_->stop();
}

}  // namespace carrow
