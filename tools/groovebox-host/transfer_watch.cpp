/*
 * Collects what libcarrow's callbacks report about a transfer and lets another thread wait for its
 * end. onCallback records each event under the mutex and wakes waitForEnd, which draws the
 * progress. Call reset() before the transfer starts, or the end of the last one is taken for the
 * new one's.
 */
#include "tools/groovebox-host/transfer_watch.h"

#include <carrow.h>

namespace host {

void TransferWatch::reset() {
  std::lock_guard lock(mutex_);
  started_ = false;
  // Below every valid percentage, so a first report of 0 is not taken for a step down.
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
      percent_ = value;
      break;
    case 2:
      if (++ends_ > 1) problems_.push_back("state 2 came more than once");
      end_ = {true, true, value, contentNumber};
      break;
    default:
      problems_.push_back("unknown state " + std::to_string(state));
  }
  changed_.notify_all();
}

TransferEnd TransferWatch::waitForEnd(Progress& progress, std::chrono::seconds silence,
                                      std::chrono::seconds firstWord) {
  std::unique_lock lock(mutex_);
  std::uint64_t seen = events_;
  int drawn = -2;
  for (;;) {
    if (percent_ != drawn && percent_ >= 0) {
      drawn = percent_;
      int p = percent_;
      // Drawing happens without the lock, so slow terminal output does not hold up the library's
      // callback thread.
      lock.unlock();
      progress.update(p);
      lock.lock();
    }
    if (end_.ended) break;
    // Each event restarts the wait, so the limit is on the gap between callbacks and not on the
    // whole transfer. An event that came during drawing has already changed events_, and the wait
    // returns at once.
    if (!changed_.wait_for(lock, started_ ? silence : firstWord, [&] { return events_ != seen || end_.ended; }))
      break;
    seen = events_;
  }
  TransferEnd end = end_;
  end.started = started_;
  lock.unlock();
  // Fills the bar on success even if the last report was below 100.
  if (end.ended && end.result == 0) progress.update(100);
  progress.finish();
  return end;
}

std::vector<std::string> TransferWatch::problems() {
  std::lock_guard lock(mutex_);
  return problems_;
}

// The callbacks carry no context, so each direction has one watch for the whole program.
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
