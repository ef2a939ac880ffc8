/*
 * Turns the library's callbacks into a wait that a command can block on. onCallback() records
 * state, progress and broken promises under the mutex and wakes waitForEnd(), which draws, watches
 * for Ctrl-C and gives up after too long a silence. The SIGINT handler only touches atomics until
 * a second signal ends the program. Call reset() before a transfer starts, as each direction's
 * single watch is reused.
 */
#include "tools/groovebox-host/transfer_watch.h"

#include <carrow.h>

#include <atomic>
#include <csignal>

namespace host {

namespace {
std::atomic<bool> interruptSeen{false};
std::atomic<bool> secondInterruptEnds{true};
void onInterrupt(int) {
  // exchange returns the earlier value, so the first SIGINT only sets the flag. On a second one
  // the default action is restored and the signal raised again, which ends the process with the
  // usual SIGINT status.
  if (interruptSeen.exchange(true) && secondInterruptEnds.load()) {
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
  }
}
}  // namespace

// The choice is stored before the handler is installed, so the handler finds it in place. An
// interrupt already seen is not forgotten here.
void catchInterrupt(bool secondEnds) {
  secondInterruptEnds.store(secondEnds);
  struct sigaction action {};
  action.sa_handler = &onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

bool interrupted() { return interruptSeen.load(); }

// events_ keeps counting across transfers; waitForEnd() only compares it with its own snapshot.
void TransferWatch::reset() {
  std::lock_guard lock(mutex_);
  started_ = false;
  percent_ = -1;
  ends_ = 0;
  end_ = {};
  problems_.clear();
}

void TransferWatch::onCallback(int state, int value, int contentNumber) {
  std::lock_guard lock(mutex_);
  ++events_;
  switch (state) {
    case 0:
      if (started_ && ends_ == 0) problems_.push_back("state 0 came twice");
      started_ = true;
      break;
    case 1:
      if (!started_) problems_.push_back("progress before state 0");
      if (value < percent_) problems_.push_back("progress went down from " + std::to_string(percent_) + " to " +
                                                std::to_string(value));
      if (value < 0 || value > 100) problems_.push_back("progress of " + std::to_string(value) + "%");
      // Taken over even when it is lower: 40, 35, 38 records one drop, from 40 to 35.
      percent_ = value;
      break;
    case 2:
      if (++ends_ > 1) problems_.push_back("state 2 came more than once");
      end_ = {true, true, false, value, contentNumber};
      break;
    default:
      problems_.push_back("unknown state " + std::to_string(state));
  }
  changed_.notify_all();
}

TransferEnd TransferWatch::waitForEnd(Progress& progress, std::chrono::seconds silence,
                                      std::chrono::seconds firstWord, const std::function<void()>& cancel) {
  // After a cancel the library reports the end at once; this is only a bound.
  constexpr std::chrono::seconds kCancelEnds{10};
  std::unique_lock lock(mutex_);
  // Events from before this snapshot are not lost, since the loop looks at percent_ and end_
  // before it first waits.
  std::uint64_t seen = events_;
  auto last = std::chrono::steady_clock::now();
  bool cancelled = false;
  int drawn = -2;
  for (;;) {
    if (percent_ != drawn && percent_ >= 0) {
      drawn = percent_;
      int p = percent_;
      // Terminal output happens without the lock, so a slow terminal does not hold up the
      // library's callback.
      lock.unlock();
      progress.update(p);
      lock.lock();
    }
    if (end_.ended) break;
    if (cancel && !cancelled && interrupted()) {
      cancelled = true;
      lock.unlock();
      progress.line("interrupted: cancelling the transfer");
      cancel();
      lock.lock();
      // The time allowed for the end to be reported counts from the cancel, not from the last
      // callback.
      last = std::chrono::steady_clock::now();
      continue;
    }
    if (!started_) {
      const auto left =
          firstWord - std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - last);
      lock.unlock();  // the callback must not wait for the terminal
      progress.waiting("waiting for the instrument to begin", left);
      lock.lock();
      if (events_ != seen || end_.ended) continue;
    }
    // The signal handler cannot notify the condition variable, so the wait is cut into 100 ms
    // slices to notice Ctrl-C and keep the spinner turning.
    changed_.wait_for(lock, std::chrono::milliseconds(100), [&] { return events_ != seen || end_.ended; });
    const auto now = std::chrono::steady_clock::now();
    if (events_ != seen) {
      seen = events_;
      last = now;
      continue;
    }
    // A cancel's bound comes first, then silence once state 0 has come, else firstWord. Leaving
    // here returns ended as false.
    if (now - last > (cancelled ? kCancelEnds : started_ ? silence : firstWord)) break;
  }
  TransferEnd end = end_;
  end.started = started_;
  end.cancelled = cancelled;
  lock.unlock();
  // The last reported progress may be below 100, so success fills the bar.
  if (end.ended && end.result == 0) progress.update(100);
  progress.finish();
  return end;
}

std::vector<std::string> TransferWatch::problems() {
  std::lock_guard lock(mutex_);
  return problems_;
}

TransferWatch& sendWatch() {
  static TransferWatch watch;
  return watch;
}

TransferWatch& receiveWatch() {
  static TransferWatch watch;
  return watch;
}

namespace {
void onSendCallback(int state, int value, int contentNumber) { sendWatch().onCallback(state, value, contentNumber); }
void onReceiveCallback(int state, int value, int contentNumber) {
  receiveWatch().onCallback(state, value, contentNumber);
}
}  // namespace

void installCallbacks() {
  CarrowSetFileSendCallback(onSendCallback);
  CarrowSetFileReceiveCallback(onReceiveCallback);
}

}  // namespace host
