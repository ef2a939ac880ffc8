// Runs one transfer state machine on its own serial queue: the host's
// calls, every received message, the 36-second timeout (a runtime timer
// whose action runs on the queue) and the host's callback all take turns
// on that queue.
//
// One exception saves a thread hop per answer: over a link that allows it
// (Transport::answersOnDeliveringThread), a received message that finds
// the queue idle (nothing queued or running, no message waiting) is handed
// to the machine on the link's delivering thread itself. The machine has
// one owner at a time: every step, on the queue or on the delivering
// thread, runs holding the shell's owner lock, and the delivering thread
// only ever tries that lock, never waits for it, so a message that finds it
// taken, or anything queued, goes through the queue behind what came first.
// Messages, host calls and timeouts keep their order; a timeout that comes
// while a message is handled on the delivering thread is queued behind it
// and dropped when that message restarted or stopped the timeout.
//
// The shell implements the machine's environment over a Transport. Each
// opening of the link gets a new number; a message that arrives for a link
// that has since been closed is dropped, so a late message never reaches a
// later transfer.
#pragma once

#include <carrow.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "platform/runtime/serial_queue.h"
#include "platform/runtime/timer.h"
#include "transfer/engine/message_inbox.h"
#include "transfer/engine/transfer_environment.h"
#include "transfer/engine/transport.h"

namespace carrow {

// The timeout of every transfer: no message from the instrument for this
// long ends it.
inline constexpr plat::Clock::duration kTransferTimeout = std::chrono::seconds(36);

class TransferShell final : public TransferEnvironment {
 public:
  // Which received messages are worth copying to the queue (checked on the
  // link's thread).
  using MessageFilter = bool (*)(std::span<const uint8_t> message);
  using MessageHandler = std::function<void(uint64_t link, std::span<const uint8_t> message)>;

  TransferShell(std::unique_ptr<Transport> transport, std::string queueLabel, MessageFilter filter);
  ~TransferShell() override;

  // The machine's entry points for messages and timeouts. Set once, before
  // any transfer.
  void setHandlers(MessageHandler onMessage, std::function<void()> onTimeout);

  // Runs task on the queue and returns its result; runs it at once when
  // called from a step of this transfer (a host callback calling back in).
  // fallback is returned when the queue no longer runs tasks.
  template <typename Task, typename Result>
  Result call(Task task, Result fallback) {
    Result result = fallback;
    auto run = [&] {
      try {
        result = task();
      } catch (...) {
        logException();
        result = fallback;
      }
    };
    if (ownsMachine()) {
      run();
    } else if (queue_->isCurrent()) {
      Owner owner(*this);
      run();
    } else {
      // Counted while it waits and runs, so that a message does not
      // overtake it on the delivering thread; uncounted by the queue as
      // the step ends, not when this thread has woken up again, so that
      // an answer to what the step sent is taken on the delivering thread.
      ++queuedInput_;
      bool counted = true;
      queue_->sync([&] {
        {
          Owner owner(*this);
          run();
        }
        counted = false;
        --queuedInput_;
      });
      if (counted) --queuedInput_;  // refused: the task did not run
    }
    return result;
  }
  // Queues a step of the machine (holding it, after what came before).
  void post(std::function<void()> task);

  // Number of the open link, 0 while it is closed. Written on the queue,
  // read anywhere.
  uint64_t activeLink() const { return activeLink_.load(); }

  void setCallback(CarrowTransferCallback callback) { callback_.store(callback); }

  // Waits until the queue has nothing left to do: what was queued before
  // the call and whatever that queued in turn, and a message being handled
  // on the delivering thread (tests). Returns at once when called from a
  // step or a task of this transfer.
  void waitUntilIdle();

  // Stops delivery and the timer and runs what is queued; afterwards the
  // shell takes no more work. The destructor does the same.
  void shutdown();

  plat::SerialQueue& queue() { return *queue_; }

  // Nothing a machine throws (only allocation failures can) may end the
  // queue's thread: it is caught and logged.
  static void logException();

  // TransferEnvironment, called on the queue.
  // The address of the next start (on the queue, before the start).
  void aimLink(const LinkAddress& address) { transport_->aimAt(address); }

  bool linkConnected() override { return transport_->isConnected(); }
  bool openLink() override;
  void closeLink(bool abortive) override;
  bool sendMessage(std::span<const uint8_t> message) override {
    return transport_->send(message.data(), message.size());
  }
  bool sendsCancelRequest() const override { return transport_->sendsCancelRequest(); }
  bool refusesNextMessageAfterHostCancel() const override {
    return transport_->refusesNextMessageAfterHostCancel();
  }
  void restartTimeout() override {
    ++timeoutEpoch_;
    timer_->restart();
  }
  void stopTimeout() override {
    ++timeoutEpoch_;
    timer_->stop();
  }
  // Callbacks are queued behind the current task, so that the machine has
  // finished its step before the host hears of it (and may call back in).
  void report(int state, int value, int contentNumber) override;

 private:
  // Holds the machine for one step of the calling thread.
  class Owner {
   public:
    explicit Owner(TransferShell& shell);
    ~Owner();
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;

   private:
    TransferShell& shell_;
    const TransferShell* outer_;
  };
  // True when the calling thread holds this shell's machine.
  bool ownsMachine() const;

  // On the queue: hands the oldest received message to the machine.
  void handleNextMessage();
  // On the delivering thread: hands the message to the machine there when
  // the queue is idle and the machine free. False when it must be queued.
  bool handleHere(uint64_t link, std::span<const uint8_t> message);
  // The timer's action, on the queue. It never waits for the machine: a
  // running action is what Timer::stop waits for, and the delivering
  // thread stops and restarts the timer while it holds the machine.
  void timerFired();
  void runTimeout();
  // On the queue: one report to the host's callback.
  void deliverReport(int state, int value, int contentNumber);

  // Set once, before any transfer.
  std::unique_ptr<Transport> transport_;
  MessageFilter filter_;
  std::shared_ptr<plat::SerialQueue> queue_;
  std::unique_ptr<plat::Timer> timer_;
  MessageHandler onMessage_;
  std::function<void()> onTimeout_;
  // The rest in groups by who writes them, each group on a cache line of
  // its own, so that a step on the delivering thread does not wait for
  // lines that the queue's report tasks or the host's threads have just
  // written.
  //
  // Written when the link opens or closes, at shutdown and when the host
  // sets its callback; read by every delivered message and every report.
  alignas(64) std::atomic<uint64_t> activeLink_{0};
  std::atomic<bool> shutDown_{false};
  std::atomic<CarrowTransferCallback> callback_{nullptr};
  // The machine's owner lock, and what only its holder writes: whether
  // that is the delivering thread (which must not stop the link from
  // inside its own delivery), the last link number, the message being
  // handled from the queue, and the timeout's epoch, bumped by every
  // restart and stop of the timeout, so that a timeout queued behind a
  // message that restarted it is known to be stale.
  alignas(64) std::mutex owner_;
  bool ownerDelivers_ = false;
  uint64_t lastLink_ = 0;
  std::atomic<uint64_t> timeoutEpoch_{0};
  MessageInbox::Entry current_;
  // What a message must not overtake: queued messages, host calls and
  // posted steps not yet run or running. Reports to the host are not
  // among them: they are the machine's output, and a message may be
  // handled before the host hears of the step before it. A step on the
  // delivering thread is not counted: it holds the machine, which a
  // second delivery only tries.
  alignas(64) std::atomic<int> queuedInput_{0};
  // Tasks queued and not yet run, reports among them (waitUntilIdle).
  alignas(64) std::atomic<int> pending_{0};
  // Received messages: one small task is queued per message, which takes
  // the oldest from the inbox, so messages and the other tasks keep the
  // order they came in, without a copy or a task object allocated each.
  alignas(64) MessageInbox inbox_;
};

}  // namespace carrow
