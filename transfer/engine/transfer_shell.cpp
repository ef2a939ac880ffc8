#include "transfer/engine/transfer_shell.h"

#include <exception>
#include <string>
#include <vector>

#include "transfer/engine/transfer_log.h"

namespace carrow {
namespace {
// The shell whose machine the calling thread holds, if any.
thread_local const TransferShell* tlsOwnedShell = nullptr;
}  // namespace

TransferShell::Owner::Owner(TransferShell& shell) : shell_(shell), outer_(tlsOwnedShell) {
  shell_.owner_.lock();
  tlsOwnedShell = &shell_;
}

TransferShell::Owner::~Owner() {
  tlsOwnedShell = outer_;
  shell_.owner_.unlock();
}

bool TransferShell::ownsMachine() const { return tlsOwnedShell == this; }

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
  timer_ = std::make_unique<plat::Timer>(queue_, kTransferTimeout, false, [this] { timerFired(); });
}

void TransferShell::timerFired() {
  const uint64_t epoch = timeoutEpoch_.load();
  std::unique_lock lock(owner_, std::try_to_lock);
  if (lock.owns_lock()) {
    const TransferShell* outer = tlsOwnedShell;
    tlsOwnedShell = this;
    runTimeout();
    tlsOwnedShell = outer;
    return;
  }
  // The delivering thread holds the machine: the timeout waits its turn
  // behind that step, and counts only if the step neither restarted nor
  // stopped it (a restart also leaves the timer running again).
  post([this, epoch] {
    if (timeoutEpoch_.load() == epoch && !timer_->isRunning()) runTimeout();
  });
}

void TransferShell::runTimeout() {
  try {
    if (onTimeout_) onTimeout_();
  } catch (...) {
    logException();
  }
}

TransferShell::~TransferShell() { shutdown(); }

void TransferShell::setHandlers(MessageHandler onMessage, std::function<void()> onTimeout) {
  onMessage_ = std::move(onMessage);
  onTimeout_ = std::move(onTimeout);
}

bool TransferShell::openLink() {
  const uint64_t link = ++lastLink_;
  activeLink_.store(link);
  const bool here = transport_->answersOnDeliveringThread();
  const bool started = transport_->startReceiving([this, link, here](const uint8_t* bytes, size_t size) {
    if (bytes == nullptr || !filter_(std::span(bytes, size))) return;
    if (here && handleHere(link, std::span(bytes, size))) return;
    inbox_.put(link, std::span(bytes, size));
    ++pending_;
    ++queuedInput_;
    queue_->async([this] {  // fits the task's own storage: no allocation
      {
        Owner owner(*this);
        handleNextMessage();
      }
      --queuedInput_;
      --pending_;
    });
  });
  if (!started) activeLink_.store(0);
  return started;
}

bool TransferShell::handleHere(uint64_t link, std::span<const uint8_t> message) {
  // A message delivered from inside this machine's own step (a link whose
  // send answers at once) waits for the step to end, as on the queue.
  if (tlsOwnedShell != nullptr || queuedInput_.load() != 0 || shutDown_.load()) return false;
  std::unique_lock lock(owner_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  // Checked again holding the machine: a task queued meanwhile, or a
  // message still waiting, comes first.
  if (queuedInput_.load() != 0 || inbox_.waiting() != 0) return false;
  // Not counted in queuedInput_ or pending_: this thread holds the
  // machine, which is what a host call, a queued step or another delivery
  // waits for (waitUntilIdle too), and touching those counts would cost
  // every message a cache line that the queue's tasks write.
  tlsOwnedShell = this;
  ownerDelivers_ = true;
  if (activeLink_.load() == link && onMessage_) {
    try {
      onMessage_(link, message);
    } catch (...) {
      logException();
    }
  }
  ownerDelivers_ = false;
  tlsOwnedShell = nullptr;
  return true;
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
  if (!ownerDelivers_) {
    transport_->stopReceiving(abortive);
    return;
  }
  // Inside the link's own delivery the link cannot be stopped (stopping
  // waits for that delivery): the queue stops it next, unless a later
  // transfer has opened it again by then. Meanwhile every message is
  // dropped, the link being closed.
  post([this, link = lastLink_, abortive] {
    if (activeLink_.load() == 0 && lastLink_ == link) transport_->stopReceiving(abortive);
  });
}

void TransferShell::deliverReport(int state, int value, int contentNumber) {
  const CarrowTransferCallback callback = callback_.load();
  if (callback != nullptr) {
    try {
      callback(state, value, contentNumber);
    } catch (...) {
      // A host callback that throws must not take the transfer thread down.
      transferLog("A transfer callback threw an exception");
    }
  }
  --pending_;
}

void TransferShell::report(int state, int value, int contentNumber) {
  // Without the machine: the callback reads none of it, and a host call
  // made from inside it takes the machine as any call from the queue does.
  ++pending_;
  // The three values packed into one word when they fit (every report the
  // machines make), so that the task fits a function's own storage: a
  // progress report costs no allocation on the thread that makes it and
  // no release on the queue's.
  if (state >= 0 && state <= 0xFF && contentNumber >= 0 && contentNumber <= 0xFFFFFF) {
    const uint64_t packed = uint64_t{static_cast<uint32_t>(value)} << 32 | uint64_t(contentNumber) << 8 |
                            static_cast<uint64_t>(state);
    queue_->async([this, packed] {
      deliverReport(static_cast<int>(packed & 0xFF), static_cast<int32_t>(static_cast<uint32_t>(packed >> 32)),
                    static_cast<int>((packed >> 8) & 0xFFFFFF));
    });
    return;
  }
  queue_->async([this, state, value, contentNumber] { deliverReport(state, value, contentNumber); });
}

void TransferShell::post(std::function<void()> task) {
  ++pending_;
  ++queuedInput_;
  queue_->async([this, task = std::move(task)] {
    {
      Owner owner(*this);
      try {
        task();
      } catch (...) {
        logException();
      }
    }
    --queuedInput_;
    --pending_;
  });
}

void TransferShell::waitUntilIdle() {
  if (queue_->isCurrent() || ownsMachine()) return;
  do {
    if (!queue_->sync([] {})) return;
    // A step on the delivering thread ends before this gets the machine,
    // and what it queued is counted in pending_ by then.
    std::lock_guard owner(owner_);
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
