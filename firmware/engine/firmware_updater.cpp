/*
 * Drives an instrument's firmware update as a state machine: it asks for the identity, has the
 * instrument reboot if needed, then sends the chosen blocks of the firmware file. Work runs in
 * steps that hold owner_, mostly on the serial queue, though a reply or timer expiry may be
 * handled on the thread that brings it. An update begins in startWith; replies reach
 * handleReceived, and failures and success alike end in terminateWithResult. Each update has its
 * own number, and a step that finds another number does nothing, so leftovers of an earlier update
 * cannot touch a later one.
 */
#include "firmware/engine/firmware_updater.h"

#include <sys/stat.h>

#include <exception>
#include <future>
#include <vector>

#include "firmware/engine/update_log.h"
#include "firmware/engine/update_results.h"
#include "firmware/file/firmware_check.h"

namespace praxen {
namespace {

using namespace std::chrono_literals;

// The updater whose update the calling thread holds, if any.
thread_local const FirmwareUpdater* tlsOwned = nullptr;

// restartResponseTimer allows 240 s for an answer in the states isBlockState accepts and 15 s in
// the others.
constexpr plat::Clock::duration kShortResponse = 15s;
constexpr plat::Clock::duration kLongResponse = 240s;
constexpr plat::Clock::duration kIdentityInterval = 2s;
// Has to equal kIdentityInterval in seconds, because onTimer adds it up at each tick. With 2 and
// 10 the first five ticks repeat the request (the total goes 0, 2, 4, 6, 8, 10) and the sixth,
// after about 12 s, ends the update.
constexpr int kIdentityIntervalSeconds = 2;
constexpr int kIdentityRetrySeconds = 10;
constexpr plat::Clock::duration kRebootTimeout = 60s;
constexpr plat::Clock::duration kGraceBeforeEnd = 100ms;

// Category of the control messages.
constexpr std::uint8_t kCategoryMode = 0;
constexpr std::uint8_t kCategoryBlock = 1;
constexpr std::uint8_t kCategoryFlow = 2;

// Call it only inside a catch block: the bare throw raises the current exception again to learn
// its type, and without one the program would terminate.
void logException(const char* where) {
  try {
    throw;
  } catch (const std::exception& e) {
    updateLog(std::string(where) + " failed: " + e.what());
  } catch (...) {
    updateLog(std::string(where) + " failed");
  }
}

// The two statuses about the content give FILE_MALFORMED. The two about access leave the switch
// and share the last return.
int resultOf(FirmwareFileReader::Status status) {
  switch (status) {
    case FirmwareFileReader::Status::Ok:
      return PRAXEN_RESULT_COMPLETED;
    case FirmwareFileReader::Status::HeaderWithoutData:
    case FirmwareFileReader::Status::DataBeyondEnd:
      return PRAXEN_RESULT_FILE_MALFORMED;
    case FirmwareFileReader::Status::CannotOpen:
    case FirmwareFileReader::Status::ReadFailed:
      break;
  }
  return PRAXEN_RESULT_FILE_UNREADABLE;
}

}  // namespace

FirmwareUpdater::FirmwareUpdater(std::string queueLabel) : queue_(plat::SerialQueue::create(std::move(queueLabel))) {
  // The identity timer repeats so that onTimer can send the request again; the reboot timer fires
  // once per start.
  timers_[static_cast<int>(TimerKind::Identity)] = makeTimer(TimerKind::Identity, kIdentityInterval, true);
  timers_[static_cast<int>(TimerKind::Reboot)] = makeTimer(TimerKind::Reboot, kRebootTimeout, false);
}

FirmwareUpdater::~FirmwareUpdater() { shutdown(); }

std::unique_ptr<plat::Timer> FirmwareUpdater::makeTimer(TimerKind kind, plat::Clock::duration interval,
                                                         bool repeats) {
  return std::make_unique<plat::Timer>(queue_, interval, repeats, [this, kind] { timerFired(kind); });
}

// Handles the expiry at once on the timer's own thread when owner_ is free, and otherwise hands it
// to the queue.
void FirmwareUpdater::timerFired(TimerKind kind) {
  auto expire = [this, kind] {
    try {
      onTimer(kind);
    } catch (...) {
      logException("A firmware-update timer");
    }
  };
  // Read before the lock is tried, so that a stop or restart made by the step in progress shows.
  // If 4 is read here and that step restarts the timer, the queued expiry finds 5 and does
  // nothing.
  const std::uint64_t epoch = timerEpoch_[static_cast<int>(kind)].load();
  std::unique_lock lock(owner_, std::try_to_lock);
  if (lock.owns_lock()) {
    const FirmwareUpdater* outer = tlsOwned;
    // Marks the update as held by this thread: an Owner made further down then does not lock
    // owner_ again, and receiveHere turns away a reply delivered from inside the expiry.
    tlsOwned = this;
    expire();
    tlsOwned = outer;
    return;
  }
  // A step on a delivering thread holds the update: the expiry waits its
  // turn behind it, and counts only if that step neither stopped nor
  // restarted the timer.
  queueStep([this, kind, epoch, expire] {
    if (timerEpoch_[static_cast<int>(kind)].load() == epoch) expire();
  });
}

void FirmwareUpdater::shutdown() {
  // The first call does the work; the destructor's call after an explicit shutdown returns here.
  if (shutDown_.exchange(true)) return;
  // Subclasses have released their part already (their destructors run
  // first); here only the queue's own work remains.
  queue_->shutdown();
  for (auto& timer : timers_) timer->stop();
}

// --- Queue --------------------------------------------------------------------

FirmwareUpdater::Owner::Owner(FirmwareUpdater& updater)
    : updater_(updater), outer_(tlsOwned), took_(tlsOwned != &updater) {
  // Locks only if this thread does not hold this updater yet, so a nested Owner does not wait for
  // itself. The previous mark is kept in outer_ and put back at the end, which lets steps of two
  // updaters nest.
  if (took_) updater_.owner_.lock();
  tlsOwned = &updater_;
}

FirmwareUpdater::Owner::~Owner() {
  tlsOwned = outer_;
  if (took_) updater_.owner_.unlock();
}

// Exceptions stop here. One that got past would skip the counter decrements that follow in the
// queued steps; waitUntilIdle would then keep looping and receiveHere would keep refusing replies.
void FirmwareUpdater::runTask(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    logException("A firmware-update step");
  }
}

void FirmwareUpdater::queueStep(std::function<void()> step) {
  // Both counters rise before the step is queued. waitUntilIdle waits for pending_, while
  // queued_->steps makes receiveHere leave a reply alone, so that it cannot overtake this step.
  ++pending_;
  ++queued_->steps;
  queue_->async([this, step = std::move(step)] {
    {
      Owner owner(*this);
      runTask(step);
    }
    --queued_->steps;
    --pending_;
  });
}

// A delayed step is not counted in pending_, so waitUntilIdle does not wait for it to fall due.
void FirmwareUpdater::queueStepAfter(plat::Clock::duration delay, std::function<void()> step) {
  // Counted from the moment it falls due, as it joins the queue; the alarm
  // touches only what it holds, the updater may be gone by then.
  std::weak_ptr<plat::SerialQueue> weak = queue_;
  plat::clock().schedule(plat::clock().now() + delay, [this, weak, queued = queued_, step = std::move(step)] {
    // Holding the queue here keeps it alive while the step is added; if it is gone already, the
    // step is dropped without touching the updater.
    const std::shared_ptr<plat::SerialQueue> queue = weak.lock();
    if (!queue) return;
    ++queued->steps;
    queue->async([this, queued, step] {
      {
        Owner owner(*this);
        runTask(step);
      }
      --queued->steps;
    });
  });
}

// Binds the task to the update that is live at the call and does nothing if there is none; 0
// stands for no update. It reads liveUpdate_ instead of update_ because the caller need not hold
// the update.
void FirmwareUpdater::post(std::function<void()> task) {
  const std::uint64_t update = liveUpdate_.load();
  if (update == 0) return;
  ++pending_;
  ++queued_->steps;
  queue_->async([this, update, task = std::move(task)] {
    {
      Owner owner(*this);
      // The update may have ended while the task waited: one posted under update 3 is dropped when
      // update_ is 0 or 4 by now, or when update 3 is already ending.
      if (update_ == update && !terminating_) runTask(task);
    }
    --queued_->steps;
    --pending_;
  });
}

void FirmwareUpdater::postReply(std::span<const std::uint8_t> message, ReplyHandler handle) {
  const std::optional<ReplyBytes> reply = keepReply(message);
  if (!reply) return;
  const std::uint64_t update = liveUpdate_.load();
  if (update == 0) return;
  // fetch_add gives the count before this reply, so exactly kMaxWaitingReplies may wait. The reply
  // that finds the limit reached takes its own count back and is dropped.
  if (waitingReplies_.fetch_add(1) >= kMaxWaitingReplies) {
    --waitingReplies_;
    // Logged once per update; start clears the flag.
    if (!floodLogged_.exchange(true)) {
      updateLog("The instrument's messages come faster than the update takes them; dropping some");
    }
    return;
  }
  ++pending_;
  ++queued_->steps;
  queue_->async([this, update, reply = *reply, handle = std::move(handle)] {
    // Lowered before the reply is looked at, and also for a reply of an old update, so the limit
    // covers only replies still in the queue.
    --waitingReplies_;
    {
      Owner owner(*this);
      if (update_ == update && !terminating_) runTask([&] { handle(reply.view()); });
    }
    --queued_->steps;
    --pending_;
  });
}

// Tries to handle a message on the delivering thread, without a trip through the queue. False
// means nothing was done with it, because a step is running or waiting or the updater is shut
// down; true means it was handled or dropped here.
bool FirmwareUpdater::receiveHere(std::span<const std::uint8_t> message) {
  // A reply delivered from inside a step (a port whose send answers at
  // once) waits for the step to end, as it would on the queue.
  if (tlsOwned != nullptr || queued_->steps.load() != 0 || shutDown_.load()) return false;
  // Only tried, so the delivering thread is not held up behind a step.
  std::unique_lock lock(owner_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  // Checked again holding the update: a step queued meanwhile comes first.
  if (queued_->steps.load() != 0) return false;
  const std::optional<ReplyBytes> reply = keepReply(message);
  if (!reply) return true;  // nothing an update reads, dropped as postReply drops it
  ++pending_;
  tlsOwned = this;
  // While set, report collects into reportsHere_ instead of calling the host, and
  // terminateWithResult leaves the ending to the queue.
  stepHere_ = true;
  runTask([&] { handleReceived(reply->view()); });
  stepHere_ = false;
  tlsOwned = nullptr;
  if (!reportsHere_.empty()) {
    // To the host on the queue, in the order they were made; they hold the
    // callback of the update that made them.
    ++pending_;
    // The step takes no Owner, so the host's callback runs without the update held. It counts in
    // pending_ but not in queued_->steps: waitUntilIdle waits for these reports, yet the next
    // reply can still be handled on its own thread.
    queue_->async([this, callback = callback_, reports = std::move(reportsHere_)] {
      for (const StartReport& r : reports) {
        try {
          // Reports are kept as strings, so a missing text was stored as an empty one and becomes
          // a null pointer again here, as in a direct report.
          callback(r.type, r.value, r.message.empty() ? nullptr : r.message.c_str());
        } catch (...) {
          updateLog("A firmware-update callback threw an exception");
        }
      }
      --pending_;
    });
    reportsHere_.clear();
  }
  // Released before pending_ falls, so that this thread no longer holds the update once
  // waitUntilIdle sees the count at zero.
  lock.unlock();
  ++repliesHandledHere_;
  --pending_;
  return true;
}

// Like queueStepAfter, but bound to the current update and skipped once that one is ending. It
// reads update_ itself, so the caller has to hold the update.
void FirmwareUpdater::postAfter(plat::Clock::duration delay, std::function<void()> task) {
  const std::uint64_t update = update_;
  queueStepAfter(delay, [this, update, task = std::move(task)] {
    if (update_ == update && !terminating_) task();
  });
}

// Returns at once on the queue, where sync would wait for the very step that called it. Elsewhere
// it passes empty steps through the queue until pending_ is zero, since a step may queue further
// ones.
void FirmwareUpdater::waitUntilIdle() {
  if (queue_->isCurrent()) return;
  do {
    if (!queue_->sync([] {})) return;
  } while (pending_.load() > 0);
}

// --- Start and cancel -----------------------------------------------------------

namespace {

// The updater whose start reports the calling thread is making: a start
// from inside one of them would wait for a queue that waits for it.
thread_local const FirmwareUpdater* reportingStartOf = nullptr;

// The return after the switch serves a value that has no case of its own.
int startCodeOf(FirmwareFileCheck::Verdict verdict) {
  switch (verdict) {
    case FirmwareFileCheck::Verdict::Ok: return PRAXEN_START_OK;
    case FirmwareFileCheck::Verdict::CannotOpen: return PRAXEN_START_FILE_UNREADABLE;
    case FirmwareFileCheck::Verdict::NotRegular: return PRAXEN_START_NOT_A_FILE;
    case FirmwareFileCheck::Verdict::Empty: return PRAXEN_START_FILE_EMPTY;
    case FirmwareFileCheck::Verdict::Malformed: return PRAXEN_START_FILE_MALFORMED;
    case FirmwareFileCheck::Verdict::NothingToSend: return PRAXEN_START_NOTHING_TO_SEND;
  }
  return PRAXEN_START_FILE_MALFORMED;
}

}  // namespace

// Without an adopt function start has nothing to undo when it refuses.
int FirmwareUpdater::startWithFile(const char* path, int blocks, PraxenCallback callback) {
  return startWith(path, blocks, callback, nullptr);
}

// Runs start with the update held and gives back its start code. On the queue it runs in place;
// from another thread it goes through sync, and the reports it made are then delivered on the
// caller's thread before this returns.
int FirmwareUpdater::startWith(const char* path, int blocks, PraxenCallback callback,
                               const std::function<std::function<void()>()>& adopt) {
  if (reportingStartOf == this) return PRAXEN_START_ALREADY_RUNNING;
  int result = PRAXEN_START_ALREADY_RUNNING;
  auto run = [&] {
    try {
      result = start(path, blocks, callback, adopt);
    } catch (...) {
      logException("Starting a firmware update");
      // When an update runs already, start returns before it does anything that could throw, so a
      // non-zero state_ here belongs to the start that failed and may be reset.
      if (state_ != 0) initialize();
      result = PRAXEN_START_SEND_FAILED;
    }
  };
  if (queue_->isCurrent()) {
    // From a callback on the queue: that is the caller's thread. (A report
    // of a step on a delivering thread is made without the update held.)
    Owner owner(*this);
    run();
    return result;
  }
  // The start runs on the queue; its reports are kept and made here. The
  // queue waits behind a gate, queued before the first request left, until
  // they have been made.
  std::vector<StartReport> reports;
  auto gate = std::make_shared<std::promise<void>>();
  bool gated = false;
  const bool ran = queue_->sync([&] {
    Owner owner(*this);
    // From here report fills the local vector. The pointer is taken back before the step ends,
    // because the vector lives on the caller's stack.
    startReports_ = &reports;
    // Counted: no reply on a delivering thread overtakes the reports either.
    ++queued_->steps;
    queue_->async([queued = queued_, opened = gate->get_future().share()] {
      opened.wait();
      --queued->steps;
    });
    gated = true;
    run();
    startReports_ = nullptr;
  });
  if (ran && callback != nullptr && !reports.empty()) {
    reportingStartOf = this;
    for (const StartReport& r : reports) {
      try {
        callback(r.type, r.value, r.message.empty() ? nullptr : r.message.c_str());
      } catch (...) {
        updateLog("A firmware-update callback threw an exception");
      }
    }
    reportingStartOf = nullptr;
  }
  // Has to be reached whenever the gate step was queued, or the queue would stand still for good;
  // this is why the callback's exceptions are caught above.
  if (gated) gate->set_value();
  return ran ? result : PRAXEN_START_SEND_FAILED;
}

// The order of the checks matters: the refusals before adopt leave nothing to undo, and the file's
// headers are read only once a connection is known.
int FirmwareUpdater::start(const char* path, int blocks, PraxenCallback callback,
                           const std::function<std::function<void()>()>& adopt) {
  if (state_ != 0) return PRAXEN_START_ALREADY_RUNNING;
  if (path == nullptr || *path == '\0') return PRAXEN_START_NO_FILE;
  if (callback == nullptr || blocks == 0) return PRAXEN_START_INVALID_ARGUMENT;
  struct stat info {};
  if (::stat(path, &info) != 0) return PRAXEN_START_NO_FILE;
  // adopt gives back the function that reverses it. Every refusal from here on has to go through
  // refused, or what was adopted stays in place.
  std::function<void()> undo = adopt ? adopt() : nullptr;
  auto refused = [&](int code) {
    if (undo) undo();
    return code;
  };
  if (!isConnectedToDeviceAtBeginning()) return refused(PRAXEN_START_NOT_CONNECTED);
  // Every header once, before the instrument is touched.
  if (const FirmwareFileCheck check = checkFirmwareFile(path, blocks);
      check.verdict != FirmwareFileCheck::Verdict::Ok) {
    updateLog("The firmware file \"" + std::string(path) + "\" is refused: " + check.cause);
    return refused(startCodeOf(check.verdict));
  }

  // Comes first because it clears targetBlocks_, filePath_ and the update number, which are set
  // just below.
  initialize();
  settings_ = identitySettingsFromEnvironment();
  targetBlocks_ = blocks;
  callback_ = callback;
  // lastUpdate_ is not reset by initialize, so steps still waiting from earlier updates do not
  // match the new number.
  update_ = ++lastUpdate_;
  liveUpdate_.store(update_);
  floodLogged_.store(false);
  report(0, 0);

  // State 1 before the first request leaves, so that an answer that comes
  // at once finds the update waiting for it; reported once it has left.
  state_ = 1;
  publishedState_.store(1);
  filePath_ = path;
  // Here a request that cannot be sent refuses the start, with the code passed on to the caller.
  // Later identity requests ignore such a failure, as the timer repeats them.
  if (const int code = sendFirstIdentityRequest(); code != 0) {
    initialize();
    return refused(code);
  }
  setState(1);
  identityRequestTimerTotalInterval_ = 0;
  startTimer(TimerKind::Identity);
  return PRAXEN_START_OK;
}

// Only queues the ending, so it returns before the update is over; the host learns the result from
// report type 3. Without a live update nothing happens.
void FirmwareUpdater::cancel() {
  post([this] { terminateWithResult(PRAXEN_RESULT_CANCELLED); });
}

// --- Ending -----------------------------------------------------------------

void FirmwareUpdater::stopAllTimers() {
  for (std::size_t kind = 0; kind < timers_.size(); ++kind) {
    // Makes an expiry that timerFired has already queued void, which stopping the timer alone
    // would not do.
    ++timerEpoch_[kind];
    timers_[kind]->stop();
  }
}

// Back to idle, with the file closed and all timers off. callback_ and lastUpdate_ are left alone:
// finishTermination still reports through the one, and the other must keep rising.
void FirmwareUpdater::initialize() {
  stopAllTimers();
  responseCheck_ = 0;
  timerUpdate_.fill(0);
  update_ = 0;
  liveUpdate_.store(0);
  state_ = 0;
  publishedState_.store(0);
  terminating_ = false;
  identityRequestTimerTotalInterval_ = 0;
  previousTotalProgress_ = 0;
  previousBlockProgress_ = 0;
  targetBlocks_ = 0;
  totalBlockDataSize_ = 0;
  sentBlockDataSize_ = 0;
  totalPacketCount_ = 0;
  currentPacketIndex_ = 0;
  totalFileSize_ = 0;
  totalSentFileSize_ = 0;
  filePath_.clear();
  file_.close();
  nextHeader_.reset();
  nextPacket_.ready = false;
}

// May finish at once or in a later step. Callers should return right after it: the fields may have
// been reset, and the host may even have started a new update from its callback.
void FirmwareUpdater::terminateWithResult(int result, std::string errorText) {
  if (!running()) return;
  // Keeps posted tasks and waiting replies from running while the ending itself waits for its
  // step.
  terminating_ = true;
  stopAllTimers();
  responseCheck_ = 0;
  // In state 10, for example, the instrument is asked to boot normally and the end follows 100 ms
  // later; in state 2 or 21 no such request is sent.
  if (state_ >= 3 && state_ <= 14 && canReachInstrument()) {
    // Back to normal operation, with a moment for the request to leave.
    std::uint8_t request[kControlMessageWithDataSize];
    const std::size_t length = buildControlMessage(kCategoryMode, command::kRebootRequest, kBootNormal, request);
    // The outcome is not looked at, since the update ends either way and sendRequired would call
    // back into this method.
    sendMessage(std::span<const std::uint8_t>(request, length));
    const std::uint64_t update = update_;
    // Not postAfter, which skips its task while terminating_ is set; the update number is
    // therefore compared in the step itself.
    queueStepAfter(kGraceBeforeEnd, [this, update, result, errorText = std::move(errorText)] {
      if (update_ == update) finishTermination(result, errorText);
    });
    return;
  }
  if (stepHere_) {
    // A port cannot stop listening from inside its own delivery: the end
    // is finished on the queue, before anything that comes after it.
    const std::uint64_t update = update_;
    queueStep([this, update, result, errorText = std::move(errorText)] {
      if (update_ == update) finishTermination(result, errorText);
    });
    return;
  }
  finishTermination(result, errorText);
}

void FirmwareUpdater::finishTermination(int result, const std::string& errorText) {
  // Torn down first and idle, so that the host may start again from inside
  // its callback.
  initialize();
  if (!errorText.empty()) report(7, 0, errorText.c_str());
  report(3, result);
}

// --- Reports ----------------------------------------------------------------

void FirmwareUpdater::report(int type, int value, const char* message) {
  if (callback_ == nullptr) return;
  // A report goes to the list of a start made through sync, to the list of a reply handled on its
  // delivering thread, or straight to the host. The lists copy the text, because the pointer need
  // not outlive this call.
  if (startReports_ != nullptr) {
    startReports_->push_back(StartReport{type, value, message != nullptr ? message : ""});
    return;
  }
  if (stepHere_) {
    reportsHere_.push_back(StartReport{type, value, message != nullptr ? message : ""});
    return;
  }
  try {
    callback_(type, value, message);
  } catch (...) {
    updateLog("A firmware-update callback threw an exception");
  }
}

// Both copies of the state are set before the reports, so whatever the callback leads to meets the
// new state. One change makes two reports, type 1 with the number and type 6 with the text; state
// 0 makes none.
void FirmwareUpdater::setState(int state) {
  state_ = state;
  publishedState_.store(state);
  if (state == 0) return;
  report(1, state);
  report(6, 0, stateText(state));
}

// Reports a percentage only when its whole number changes, type 4 for the file and type 5 for the
// block. With 1000 of 3000 bytes sent the total is 33; at 1010 bytes it is 33.67, cut to 33 again,
// and no report is made. The checks for a size of zero keep the divisions valid.
void FirmwareUpdater::callbackProgress() {
  if (callback_ == nullptr || totalFileSize_ == 0) return;
  const int total = static_cast<int>(static_cast<double>(totalSentFileSize_) / static_cast<double>(totalFileSize_) * 100.0);
  if (total != previousTotalProgress_) {
    previousTotalProgress_ = total;
    report(4, total);
  }
  const int block = totalBlockDataSize_ == 0
                        ? 0
                        : static_cast<int>(static_cast<double>(sentBlockDataSize_) /
                                           static_cast<double>(totalBlockDataSize_) * 100.0);
  if (block != previousBlockProgress_) {
    previousBlockProgress_ = block;
    report(5, block);
  }
}

// --- Timers -------------------------------------------------------------------

void FirmwareUpdater::startTimer(TimerKind kind) {
  // A restart moves the epoch too, so an expiry of the previous run that still waits in the queue
  // no longer counts. timerUpdate_ records whose timer this is, for the check in onTimer.
  ++timerEpoch_[static_cast<int>(kind)];
  timerUpdate_[static_cast<int>(kind)] = update_;
  timers_[static_cast<int>(kind)]->restart();
}

void FirmwareUpdater::stopTimer(TimerKind kind) {
  ++timerEpoch_[static_cast<int>(kind)];
  timers_[static_cast<int>(kind)]->stop();
  timerUpdate_[static_cast<int>(kind)] = 0;
  if (kind == TimerKind::Identity) identityRequestTimerTotalInterval_ = 0;
}

// Restarted by every packet, so a restart only moves the deadline; one
// delayed check runs at a time and, when it finds the deadline moved, waits
// again for what is left.
void FirmwareUpdater::restartResponseTimer() {
  const plat::Clock::duration interval = isBlockState(state_) ? kLongResponse : kShortResponse;
  const plat::Clock::time_point deadline = plat::clock().now() + interval;
  // A check that falls due no later than the new deadline can stay, as it will wait again by
  // itself. One that comes too late is replaced: with a check due at 240 s, a restart at 10 s for
  // 15 s sets the deadline to 25 s and needs a new check.
  const bool armedInTime = responseCheck_ != 0 && responseCheckAt_ <= deadline;
  responseDeadline_ = deadline;
  if (!armedInTime) armResponseCheck(interval);
}

void FirmwareUpdater::armResponseCheck(plat::Clock::duration wait) {
  // A delayed step cannot be withdrawn, so a newer check replaces an older one by its number; the
  // older still runs, finds another number and returns.
  const std::uint64_t check = ++lastResponseCheck_;
  responseCheck_ = check;
  responseCheckAt_ = plat::clock().now() + wait;
  postAfter(wait, [this, check] {
    if (check != responseCheck_) return;
    const plat::Clock::time_point now = plat::clock().now();
    if (now < responseDeadline_) {
      // Armed at 0 s for 15 s, with a packet at 10 s moving the deadline to 25 s, the check wakes
      // at 15 s and waits 10 s more.
      armResponseCheck(responseDeadline_ - now);
      return;
    }
    responseCheck_ = 0;
    terminateWithResult(PRAXEN_RESULT_NO_ANSWER);
  });
}

// Check numbers start at 1, so with 0 here a check still on its way matches nothing and returns.
void FirmwareUpdater::stopResponseTimer() { responseCheck_ = 0; }

void FirmwareUpdater::onTimer(TimerKind kind) {
  // An expiry already on its way when its timer was stopped, or one of an
  // earlier update, does nothing.
  if (!running() || timerUpdate_[static_cast<int>(kind)] != update_) return;
  switch (kind) {
    case TimerKind::Identity:
      if (identityRequestTimerTotalInterval_ < kIdentityRetrySeconds) {
        identityRequestTimerTotalInterval_ += kIdentityIntervalSeconds;
        sendIdentityRequest();
      } else {
        terminateWithResult(PRAXEN_RESULT_IDENTITY_OR_REBOOT_TIMEOUT);
      }
      return;
    case TimerKind::Reboot:
      terminateWithResult(PRAXEN_RESULT_IDENTITY_OR_REBOOT_TIMEOUT);
      return;
  }
}

// --- Sending ------------------------------------------------------------------

bool FirmwareUpdater::sendRequired(std::span<const std::uint8_t> message) {
  // When this gives false the update is ending or has ended, and the caller must return without
  // going on with its state.
  if (sendMessage(message)) return true;
  updateLog("A message of the update could not be handed over; ending the update");
  terminateWithResult(PRAXEN_RESULT_NOT_HANDED_OVER);
  return false;
}

bool FirmwareUpdater::sendRequiredControl(std::uint8_t category, std::uint8_t command,
                                          std::optional<std::uint8_t> data) {
  const std::size_t length = buildControlMessage(category, command, data, messageBuffer_.data());
  return sendRequired(std::span<const std::uint8_t>(messageBuffer_.data(), length));
}

void FirmwareUpdater::sendIdentityRequest() {
  // While the instrument may be away (rebooting, re-enumerating) a refused
  // hand-over is no error: the timer's next tick repeats the request.
  sendMessage(kIdentityRequest);
}

void FirmwareUpdater::startSendingIdentityRequest() {
  sendIdentityRequest();
  // Stopping first is not redundant: stopTimer also sets the retry total back to 0, so the new
  // wait gets its full number of repeats.
  stopTimer(TimerKind::Identity);
  startTimer(TimerKind::Identity);
}

bool FirmwareUpdater::sendRebootRequest(std::uint8_t bootMode) {
  if (!sendRequiredControl(kCategoryMode, command::kRebootRequest, bootMode)) return false;
  // A reboot is not answered like a packet, so the response timer goes off; shouldStartRebootTimer
  // decides whether the 60 s limit takes its place.
  stopResponseTimer();
  if (shouldStartRebootTimer(bootMode)) {
    startTimer(TimerKind::Reboot);
  } else {
    stopTimer(TimerKind::Reboot);
  }
  return true;
}

void FirmwareUpdater::startUpdatingAsLoader() {
  stopTimer(TimerKind::Identity);
  // Set before the request leaves, since handleModeReply takes a reply only in states 6 and 14.
  setState(6);
  if (!sendRequiredControl(kCategoryMode, command::kModeChange, 1)) return;
  restartResponseTimer();
}

// Finds the next block to send, keeps its header in nextHeader_ and leaves the file at its data.
// None means the end of the file; Failed means the update is already being ended. The kept header
// makes a second call give the same block, which is needed because sendNextBlock looks first and
// sendBlockHeader asks again.
FirmwareUpdater::NextBlock FirmwareUpdater::skipToNextBlock() {
  if (nextHeader_) return NextBlock::Send;
  if (!file_.isOpen()) {
    terminateWithResult(PRAXEN_RESULT_FILE_UNREADABLE);
    return NextBlock::Failed;
  }
  // A loop, however many blocks are skipped.
  while (file_.remaining() > 0) {
    BlockHeader header;
    if (const auto status = file_.readHeader(header); status != FirmwareFileReader::Status::Ok) {
      updateLog("The firmware file \"" + filePath_ + "\" ends inside a block");
      terminateWithResult(resultOf(status));
      return NextBlock::Failed;
    }
    bool send = false;
    switch (header.kind()) {
      case BlockKind::Installer:
        send = true;
        break;
      case BlockKind::Program:
        // targetBlocks_ is a bit mask: 2 selects program blocks and 4 wave blocks. With 2 the wave
        // blocks are passed over, with 6 both kinds go out; installer blocks go out under either.
        send = (targetBlocks_ & 2) != 0;
        break;
      case BlockKind::Wave:
        send = (targetBlocks_ & 4) != 0;
        break;
      case BlockKind::Boot:
        break;  // never written to the instrument, whatever the mask says
      case BlockKind::Unknown:
        updateLog("The firmware file holds a block named \"" + header.name() + "\", which is not known");
        terminateWithResult(PRAXEN_RESULT_FILE_MALFORMED);
        return NextBlock::Failed;
    }
    if (send) {
      nextHeader_ = header;
      return NextBlock::Send;
    }
    if (file_.skip(header.dataLength()) != FirmwareFileReader::Status::Ok) {
      terminateWithResult(PRAXEN_RESULT_FILE_UNREADABLE);
      return NextBlock::Failed;
    }
    // A skipped block counts as sent, header included, because the total is measured against the
    // size of the whole file. The sum is made in 64 bits so that a large length cannot overflow
    // it.
    totalSentFileSize_ += std::uint64_t{header.dataLength()} + kBlockHeaderSize;
    callbackProgress();
  }
  return NextBlock::None;
}

void FirmwareUpdater::sendBlockHeader() {
  if (!running()) return;
  switch (skipToNextBlock()) {
    case NextBlock::Failed:
      return;
    case NextBlock::None:
      // sendNextBlock searches again, finds nothing as well and goes on to the closing mode
      // change.
      sendNextBlock();
      return;
    case NextBlock::Send:
      break;
  }
  const BlockHeader header = *nextHeader_;
  // Used up, so the next search reads a new header from the file; the data of this block must have
  // been read by then.
  nextHeader_.reset();
  nextPacket_.ready = false;
  // An installer block starts in state 8, a program block in 20 and a wave block in 25.
  int next = 8;
  if (header.kind() == BlockKind::Program) next = 20;
  if (header.kind() == BlockKind::Wave) next = 25;
  setState(next);
  const std::size_t length = setBlockHeader(header, messageBuffer_.data());
  if (!sendRequired(std::span<const std::uint8_t>(messageBuffer_.data(), length))) return;
  restartResponseTimer();
  totalSentFileSize_ += kBlockHeaderSize;
  callbackProgress();
  totalBlockDataSize_ = header.dataLength();
  sentBlockDataSize_ = 0;
  updateTotalPacketCount();
  currentPacketIndex_ = 0;
  // Last, because prepareBlockData works from the sizes and the packet index set just above.
  if (readsBlockDataAhead()) prepareBlockData();
}

// Moves 8 to 9, 20 to 21 and 25 to 26. In another state it does nothing, so a second call changes
// nothing.
void FirmwareUpdater::enterDataStateAfterHeader() {
  if (state_ == 8 || state_ == 20 || state_ == 25) setState(state_ + 1);
}

// Reads one packet from the file and builds its message in nextPacket_. ready stays false when
// there is nothing to read: no open file, an empty or finished block, or a size of zero or beyond
// the buffer.
void FirmwareUpdater::prepareBlockData() {
  nextPacket_.ready = false;
  if (!file_.isOpen() || totalBlockDataSize_ == 0 || sentBlockDataSize_ >= totalBlockDataSize_) return;
  const std::uint32_t size = sendingDataSize();
  std::array<std::uint8_t, kMessageBufferSize> data;
  if (size == 0 || size > data.size()) return;
  nextPacket_.ready = true;
  nextPacket_.size = size;
  nextPacket_.length = 0;
  // A failed read is reported when the packet is asked for, as if it had
  // been read then.
  nextPacket_.readFailed = file_.read(std::span<std::uint8_t>(data.data(), size)) != FirmwareFileReader::Status::Ok;
  if (nextPacket_.readFailed) return;
  nextPacket_.length = setBlockData(std::span<const std::uint8_t>(data.data(), size), nextPacket_.message.data());
}

void FirmwareUpdater::sendBlockData() {
  if (!running() || !file_.isOpen() || totalBlockDataSize_ == 0 || sentBlockDataSize_ >= totalBlockDataSize_) return;
  if (!nextPacket_.ready) prepareBlockData();
  if (!nextPacket_.ready) return;
  // Cleared before sending, so the same packet cannot go out twice.
  nextPacket_.ready = false;
  if (nextPacket_.readFailed) {
    updateLog("The firmware file \"" + filePath_ + "\" could not be read");
    terminateWithResult(PRAXEN_RESULT_FILE_UNREADABLE);
    return;
  }
  const std::uint32_t size = nextPacket_.size;
  if (!sendRequired(std::span<const std::uint8_t>(nextPacket_.message.data(), nextPacket_.length))) return;
  // The deadline and the counters move only after the packet was handed over.
  restartResponseTimer();
  totalSentFileSize_ += size;
  sentBlockDataSize_ += size;
  callbackProgress();
  // The index runs from 0 to the count less one: with a count of 4 it goes 0, 1, 2, 3 and back to
  // 0, where the count is worked out anew. Zero is tested before one is taken from the count.
  if (totalPacketCount_ == 0 || currentPacketIndex_ >= totalPacketCount_ - 1) {
    currentPacketIndex_ = 0;
    updateTotalPacketCount();
  } else {
    ++currentPacketIndex_;
  }
  // The next packet while this one's request travels (its count and index
  // are those just set).
  if (readsBlockDataAhead() && running()) prepareBlockData();
}

// Books block data that went out by another way than sendBlockData: it skips the bytes in the file
// and moves the same counters. The file has to stand just after the bytes counted as sent, so no
// packet may have been read ahead.
bool FirmwareUpdater::acceptSentBlockData(std::uint32_t size, std::uint32_t packetSize) {
  if (!running() || !file_.isOpen()) return false;
  // Comparing with what is left, instead of adding size to what was sent, keeps a huge size from
  // overflowing the sum. The file is moved only once the size fits.
  if (size == 0 || size > totalBlockDataSize_ - sentBlockDataSize_ ||
      file_.skip(size) != FirmwareFileReader::Status::Ok) {
    reportFileUnreadable();
    return false;
  }
  restartResponseTimer();
  totalSentFileSize_ += size;
  sentBlockDataSize_ += size;
  callbackProgress();
  // The packet index as if each packet had gone out by itself.
  for (std::uint32_t packets = (size + packetSize - 1) / packetSize; packets > 0; --packets) {
    // Runs once per packet, a short last one included: 1000 bytes in packets of 256 give (1000 +
    // 255) / 256 = 4 rounds. packetSize must not be 0.
    if (totalPacketCount_ == 0 || currentPacketIndex_ >= totalPacketCount_ - 1) {
      currentPacketIndex_ = 0;
      updateTotalPacketCount();
    } else {
      ++currentPacketIndex_;
    }
  }
  return true;
}

void FirmwareUpdater::reportFileUnreadable() {
  updateLog("The firmware file \"" + filePath_ + "\" could not be read");
  terminateWithResult(PRAXEN_RESULT_FILE_UNREADABLE);
}

void FirmwareUpdater::sendNextBlock() {
  // A start (WiFi) goes out only when a block follows it: the instrument
  // reads what follows a start as a block header.
  switch (skipToNextBlock()) {
    case NextBlock::Failed:
      return;
    case NextBlock::Send:
      startSendingBlocks(false);
      return;
    case NextBlock::None:
      break;
  }
  // No block is left. From here the wait is for the reboot, so the 60 s reboot timer takes over
  // from the response timer.
  if (!sendRequiredControl(kCategoryMode, command::kModeChange, 0)) return;
  setState(29);
  stopResponseTimer();
  startTimer(TimerKind::Reboot);
}

// --- Receiving ----------------------------------------------------------------

bool FirmwareUpdater::handleReceived(std::span<const std::uint8_t> message) {
  if (!running()) return false;
  // True is returned only for an identity reply that the current state made use of; a control
  // message gives false even when it was handled, and other messages are dropped.
  if (const auto reply = parseIdentityReply(message, settings_)) return handleIdentityReply(*reply);
  if (const auto control = parseControlMessage(message)) handleSysExMessage(*control);
  return false;
}

// An identity matters only in states 1, 5 and 13 and is passed over elsewhere. In those three, a
// revision or mode that does not fit breaks out of the switch and ends the update.
bool FirmwareUpdater::handleIdentityReply(const IdentityReply& reply) {
  switch (state_) {
    case 1:
      stopTimer(TimerKind::Identity);
      if (!reply.revisionFits) break;
      if (reply.mode == kModeLoader) {
        // The loader is running already, so the reboot is left out and state 1 leads straight to
        // 6.
        startUpdatingAsLoader();
      } else {
        setState(2);
        sendRebootRequest(loaderBootMode());
      }
      return true;
    case 5:
      if (!reply.revisionFits || reply.mode != kModeLoader) break;
      startUpdatingAsLoader();
      return true;
    case 13:
      if (!reply.revisionFits || reply.mode != kModeUpdater) break;
      stopTimer(TimerKind::Identity);
      setState(14);
      if (sendRequiredControl(kCategoryMode, command::kModeChange, 1)) restartResponseTimer();
      return true;
    default:
      return false;
  }
  updateLog("The instrument's Identity Reply (mode " + std::to_string(reply.mode) + ") does not fit state " +
            std::to_string(state_));
  terminateWithResult(PRAXEN_RESULT_UNEXPECTED_IDENTITY);
  return true;
}

void FirmwareUpdater::handleConnectionChange(bool reachable) {
  // Losing the connection does nothing here, as a rebooting instrument goes away for a while; a
  // running timer limits the wait.
  if (!reachable || !running()) return;
  stopTimer(TimerKind::Reboot);
  switch (state_) {
    case 3:
      sendIdentityRequestForLoader();
      return;
    case 12:
      setState(13);
      startSendingIdentityRequest();
      return;
    case 30:
      terminateWithResult(PRAXEN_RESULT_COMPLETED);
      return;
    default:
      return;
  }
}

void FirmwareUpdater::handleSysExMessage(const ControlMessage& message) {
  auto unexpected = [&] {
    updateLog("Unexpected message from the instrument: category " + std::to_string(message.category) +
              ", command " + std::to_string(message.command));
    terminateWithResult(PRAXEN_RESULT_UNEXPECTED_MESSAGE);
  };
  // Sorted out before the switch, where an echoed mode change or end of block data would count as
  // unexpected and end the update.
  if ((message.category == kCategoryMode &&
       (message.command == command::kModeChange || message.command == command::kRebootRequest)) ||
      (message.category == kCategoryBlock && message.command == command::kEndOfBlockData) ||
      (message.category == kCategoryFlow && message.command == command::kStart)) {
    // The instrument never sends these: an echo of the host's own message
    // (a MIDI thru, a merging interface).
    updateLog("Ignored an echo of the host's own message: category " + std::to_string(message.category) +
              ", command " + std::to_string(message.command));
    return;
  }
  switch (message.category) {
    case kCategoryFlow:
      // Accepted only in state 11, which handleCreateConfirm sets; it leads to state 13 and a new
      // identity request, as a connection regained in state 12 does.
      if (message.command == command::kUpdaterReady && state_ == 11) {
        setState(13);
        stopTimer(TimerKind::Reboot);
        startSendingIdentityRequest();
      }
      return;
    case kCategoryBlock:
      switch (message.command) {
        case command::kPacketRequest:
          handlePacketRequest();
          return;
        case command::kIgnored:
          return;
        case command::kCreateConfirm:
          handleCreateConfirm();
          return;
        case command::kErrorNotice:
          terminateWithResult(PRAXEN_RESULT_ERROR_NOTICE);
          return;
        default:
          unexpected();
          return;
      }
    case kCategoryMode:
      if (message.command == command::kModeReply) {
        handleModeReply(message);
      } else if (message.command == command::kRebootReply) {
        handleRebootReply(message);
      } else {
        unexpected();
      }
      return;
    default:
      return;
  }
}

void FirmwareUpdater::handleModeReply(const ControlMessage& message) {
  if (state_ != 6 && state_ != 14) return;
  if (!message.data) {
    updateLog("A mode reply without its result byte");
    terminateWithResult(PRAXEN_RESULT_UNEXPECTED_MESSAGE);
    return;
  }
  // A result byte of 0 means the mode change was refused; any other value accepts it.
  if (*message.data == 0) {
    terminateWithResult(PRAXEN_RESULT_MODE_CHANGE_REFUSED);
    return;
  }
  // Opened only in state 6. In state 14 the file is still open where the earlier blocks ended, so
  // sending goes on from there.
  if (state_ == 6) {
    if (file_.open(filePath_) != FirmwareFileReader::Status::Ok || file_.size() == 0) {
      updateLog("The firmware file \"" + filePath_ + "\" cannot be read or is empty");
      file_.close();
      terminateWithResult(PRAXEN_RESULT_FILE_UNREADABLE);
      return;
    }
    totalFileSize_ = file_.size();
    totalSentFileSize_ = 0;
  }
  sendNextBlock();
}

void FirmwareUpdater::handleRebootReply(const ControlMessage& message) {
  if (!message.data) {
    updateLog("A reboot reply without its result byte");
    terminateWithResult(PRAXEN_RESULT_UNEXPECTED_MESSAGE);
    return;
  }
  // A reply other than 0 needs no action, because sendRebootRequest has already set the timers.
  if (*message.data == 0) terminateWithResult(PRAXEN_RESULT_REBOOT_REFUSED);
}

void FirmwareUpdater::handleCreateConfirm() {
  switch (state_) {
    case 9:
    case 10:
      stopResponseTimer();
      startTimer(TimerKind::Reboot);
      // Set before the mode change leaves, so that a ready message that comes at once finds state
      // 11. If the sending fails, ending the update stops the reboot timer started above.
      setState(11);
      sendRequiredControl(kCategoryMode, command::kModeChange, 0);
      return;
    case 17:
    case 18:
    case 21:
    case 23:
    case 26:
    case 28:
      // In these states the confirmed block needs no restart of the instrument, so the next block
      // follows directly.
      sendNextBlock();
      return;
    default:
      return;
  }
}

}  // namespace praxen
