// FirmwareUpdater: one firmware update of the instrument from a firmware
// file, the same for every transport.
//
// It owns the protocol, the states, the timers, the firmware file and the
// progress arithmetic. What depends on the transport (how a message reaches
// the instrument, how replies and reconnections arrive, how block headers
// and data are packed and paced) is a virtual operation that
// MidiFirmwareUpdater and WiFiFirmwareUpdater implement.
//
// Threads. Every step of an update runs on the updater's serial queue: the
// start (the caller waits for it), every received message and connection
// change (the transports copy and hand them over), every timer expiry and
// delayed step, and the host callback, except the reports of a start
// (types 0, 1 and 6): those are collected while the start runs on the queue
// and made on the caller's thread once it is back, while the queue waits
// for them (so nothing of the update overtakes them). Each update has a
// number; work handed to the queue carries the number of the update it
// belongs to and does nothing for a later one, so a late reply, a timer
// expiry already on its way or a delayed step never reaches the next update.
//
// One exception saves a thread hop per packet: a transport may hand a reply
// to receiveHere on the port's delivering thread (the MIDI updater does so
// with packet requests over a MIDI-system connection). When nothing of the
// update is queued or running (reports to the host aside) the reply is
// handled there at once, the next packet sent from there. The update has
// one owner at a time: every step, on the queue or on the delivering
// thread, holds the updater's owner lock, which the delivering thread only
// tries, never waits for; a reply that finds it taken, or anything queued,
// goes through the queue behind what came first. So replies, host calls,
// timer expiries and delayed steps keep their order. Such a step's reports
// are queued to the host callback in the order they were made (the host
// hears of the step after it has run, as of any step), and an end it
// reaches is finished on the queue (where the port may stop listening). A
// timer expiry never waits for the owner lock either: one that finds it
// taken is queued behind the step and does nothing when the step stopped or
// restarted its timer.
//
// All timers and waits run on the runtime clock (ManualClock in tests). The
// waits that would block the queue (100 ms before the end, the transports'
// pauses) are delayed steps instead, so that replies keep arriving.
#pragma once

#include <praxen.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "firmware/engine/identity_settings.h"
#include "firmware/engine/protocol.h"
#include "firmware/file/firmware_file.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/timer.h"

namespace praxen {

inline constexpr std::size_t kMessageBufferSize = 5000;

class FirmwareUpdater {
 public:
  explicit FirmwareUpdater(std::string queueLabel);
  virtual ~FirmwareUpdater();
  FirmwareUpdater(const FirmwareUpdater&) = delete;
  FirmwareUpdater& operator=(const FirmwareUpdater&) = delete;

  // Any thread, also the update's own (a callback starting the next update).
  // The file is looked over whole first (checkFirmwareFile): a file the
  // update could not finish is refused before anything is sent.
  int startWithFile(const char* path, int blocks, PraxenCallback callback);
  // Ends a running update with result 11, later on the queue. Any thread.
  void cancel();

  // The current state as last published by the queue (any thread).
  int state() const { return publishedState_.load(); }

  // Waits until nothing is queued and no step runs on a delivering thread
  // (tests).
  void waitUntilIdle();
  // Replies handled on a delivering thread so far (tests).
  std::uint64_t repliesHandledHere() const { return repliesHandledHere_.load(); }
  // Replies from the ports waiting for the queue (tests).
  int waitingReplies() const { return waitingReplies_.load(); }
  // Ends any update quietly and stops the queue (destruction; tests).
  void shutdown();

 protected:
  // --- Transport operations (called in a step) -----------------------------
  virtual bool isConnectedToDeviceAtBeginning() = 0;
  // Sets up reception and the transport, sends the identity request; 0 or
  // a start return code.
  virtual int sendFirstIdentityRequest() = 0;
  virtual void sendIdentityRequestForLoader() = 0;
  virtual bool sendMessage(std::span<const std::uint8_t> message) = 0;
  virtual std::uint8_t loaderBootMode() const = 0;
  virtual bool shouldStartRebootTimer(std::uint8_t) const { return true; }
  virtual void startSendingBlocks(bool continuing) = 0;
  virtual void updateTotalPacketCount() = 0;
  virtual std::size_t setBlockHeader(const BlockHeader& header, std::uint8_t* buffer) = 0;
  virtual std::uint32_t sendingDataSize() = 0;
  virtual std::size_t setBlockData(std::span<const std::uint8_t> data, std::uint8_t* buffer) = 0;
  virtual void sendNextPacket() = 0;
  virtual void handlePacketRequest() = 0;
  // Whether a message handed over now can reach the instrument (false
  // while a WiFi link is closed for a reboot).
  virtual bool canReachInstrument() const { return true; }
  // Whether sendBlockData reads and packs the next packet as soon as the
  // current one has been handed over (and after a block header), so that
  // the instrument's request for it is answered by a send alone.
  virtual bool readsBlockDataAhead() const { return false; }
  // Ends everything of the update. Transports release their own resources
  // first (callbacks, link) and then call the base.
  virtual void initialize();

  enum class TimerKind { Identity, Reboot };
  void stopTimer(TimerKind kind);

  // --- Base operations for the transports (in a step) ----------------------
  // A received message: the instrument's Identity Reply or a protocol
  // message; anything else is ignored. Answers whether it was an Identity
  // Reply acted on in the current state.
  bool handleReceived(std::span<const std::uint8_t> message);
  // A message as a port delivers it (any thread): only what may be a reply
  // of the instrument is kept (keepReply: at most 15 bytes), and only while
  // fewer than kMaxWaitingReplies wait for the queue; handle runs with it
  // on the queue.
  using ReplyHandler = std::function<void(std::span<const std::uint8_t>)>;
  void postReply(std::span<const std::uint8_t> message, ReplyHandler handle);
  static constexpr int kMaxWaitingReplies = 256;
  // A message as a port delivers it, on the port's delivering thread:
  // handled there by handleReceived (kept as postReply keeps it) when
  // nothing of the update is queued or running and the update is free.
  // False when it must go through postReply instead. Only for a port whose
  // sends never wait for that thread.
  bool receiveHere(std::span<const std::uint8_t> message);

  // A start with work of the transport's own: adopt runs on the queue once
  // no update runs, before the start goes on, and answers what undoes it
  // when the start is then refused.
  int startWith(const char* path, int blocks, PraxenCallback callback,
                const std::function<std::function<void()>()>& adopt);
  void handleConnectionChange(bool reachable);
  virtual void sendBlockHeader();
  // A header state moves to its block's data state: 8 → 9, 20 → 21, 25 → 26.
  void enterDataStateAfterHeader();
  // Sends the next packet of block data: the one read and packed ahead, or
  // one read and packed now.
  void sendBlockData();
  // For block data that went out without sendBlockData (read from the file
  // elsewhere at blockDataPosition()): moves past size bytes of it and counts
  // them as sent, as sendBlockData does after a send (response timer,
  // progress, packet index). False, the update ended with result 16, when
  // the file cannot be moved on.
  bool acceptSentBlockData(std::uint32_t size, std::uint32_t packetSize);
  // The file position of the block data to send next, and the open file's
  // descriptor (-1 when none is open).
  std::uint64_t blockDataPosition() const { return file_.position(); }
  int firmwareFileDescriptor() const { return file_.descriptor(); }
  void reportFileUnreadable();
  // Hands a control message over; a refusal ends the update (result 15).
  bool sendRequiredControl(std::uint8_t category, std::uint8_t command, std::optional<std::uint8_t> data);
  // Hands a message the instrument must receive over; a refusal ends the
  // update (result 15).
  bool sendRequired(std::span<const std::uint8_t> message);
  void startSendingIdentityRequest();
  // A transport that bounds a reboot by a waiting time of its own takes
  // over from the reboot timer.
  void stopRebootTimer() { stopTimer(TimerKind::Reboot); }
  void setState(int state);
  void report(int type, int value, const char* message = nullptr);
  void terminateWithResult(int result, std::string errorText = {});

  // Work for the running update from any thread; dropped when that update
  // has ended by the time it runs.
  void post(std::function<void()> task);
  // The same after a delay on the runtime clock (a step only).
  void postAfter(plat::Clock::duration delay, std::function<void()> task);
  // True while an update runs and has not begun to end (a step only).
  bool running() const { return state_ != 0 && !terminating_; }
  plat::SerialQueue& queue() { return *queue_; }

  // Fields of the update (a step only: the owner lock's holder).
  std::array<std::uint8_t, kMessageBufferSize> messageBuffer_{};
  int state_ = 0;
  std::uint32_t totalBlockDataSize_ = 0;
  std::uint32_t sentBlockDataSize_ = 0;
  std::uint32_t totalPacketCount_ = 0;
  std::uint32_t currentPacketIndex_ = 0;
  int targetBlocks_ = 0;
  IdentitySettings settings_;

 private:
  int start(const char* path, int blocks, PraxenCallback callback,
            const std::function<std::function<void()>()>& adopt);
  struct StartReport {
    int type;
    int value;
    std::string message;
  };
  // Holds the update for one step of the calling thread (at once on a thread
  // that holds it already: a host callback calling back in).
  class Owner {
   public:
    explicit Owner(FirmwareUpdater& updater);
    ~Owner();
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;

   private:
    FirmwareUpdater& updater_;
    const FirmwareUpdater* outer_;
    bool took_;
  };
  // Work queued for the update and not yet run: what a reply on a
  // delivering thread must not overtake. Shared with the clock's alarms of
  // delayed steps, which count a step once it falls due.
  struct Queued {
    std::atomic<int> steps{0};
  };
  // Queues a step that holds the update, counted in queued_ until it has
  // run.
  void queueStep(std::function<void()> step);
  // The same once delay has passed on the runtime clock.
  void queueStepAfter(plat::Clock::duration delay, std::function<void()> step);
  std::unique_ptr<plat::Timer> makeTimer(TimerKind kind, plat::Clock::duration interval, bool repeats);
  void timerFired(TimerKind kind);
  void stopAllTimers();
  void startTimer(TimerKind kind);
  void restartResponseTimer();
  void stopResponseTimer();
  void armResponseCheck(plat::Clock::duration wait);
  void onTimer(TimerKind kind);

  bool handleIdentityReply(const IdentityReply& reply);
  void handleSysExMessage(const ControlMessage& message);
  void handleModeReply(const ControlMessage& message);
  void handleRebootReply(const ControlMessage& message);
  void handleCreateConfirm();
  void startUpdatingAsLoader();
  bool sendRebootRequest(std::uint8_t bootMode);
  // Skips the blocks this update does not send, in a loop, up to the next
  // one it sends (its header kept in nextHeader_).
  enum class NextBlock { Send, None, Failed };
  NextBlock skipToNextBlock();
  // After a mode reply or a block's create confirm: the next block, or the
  // final mode change when none is left.
  void sendNextBlock();
  void sendIdentityRequest();
  void callbackProgress();
  // Reads the packet of block data that follows what has been sent and
  // packs it into nextPacket_ (marked ready, with a failed read remembered
  // for the send to report). Nothing when the block's data has all gone.
  void prepareBlockData();
  void finishTermination(int result, const std::string& errorText);
  void runTask(const std::function<void()>& task);

  std::shared_ptr<plat::SerialQueue> queue_;
  std::array<std::unique_ptr<plat::Timer>, 2> timers_;
  std::array<std::uint64_t, 2> timerUpdate_{};  // the update each timer was started for
  // Bumped by every start and stop of a timer, so that an expiry queued
  // behind a step that stopped or restarted the timer is known to be stale.
  std::array<std::atomic<std::uint64_t>, 2> timerEpoch_{};
  // The response timer: its deadline and the one delayed check that waits
  // for it (0: stopped).
  plat::Clock::time_point responseDeadline_{};
  plat::Clock::time_point responseCheckAt_{};
  std::uint64_t responseCheck_ = 0;
  std::uint64_t lastResponseCheck_ = 0;

  PraxenCallback callback_ = nullptr;
  std::string filePath_;
  FirmwareFileReader file_;
  std::optional<BlockHeader> nextHeader_;  // read by skipToNextBlock, not yet sent
  // The next packet of block data, read and packed before it is asked for.
  struct NextPacket {
    bool ready = false;
    bool readFailed = false;
    std::uint32_t size = 0;    // bytes of block data
    std::size_t length = 0;    // bytes of the packed message
    std::array<std::uint8_t, kMessageBufferSize> message{};
  };
  NextPacket nextPacket_;
  // Set while a start runs on the queue for a caller on another thread: its
  // reports are collected here.
  std::vector<StartReport>* startReports_ = nullptr;
  std::uint64_t totalFileSize_ = 0;
  std::uint64_t totalSentFileSize_ = 0;
  int identityRequestTimerTotalInterval_ = 0;
  int previousTotalProgress_ = 0;
  int previousBlockProgress_ = 0;
  bool terminating_ = false;
  std::uint64_t update_ = 0;      // the running update's number, 0 when idle
  std::uint64_t lastUpdate_ = 0;

  // The owner lock, and whether its holder is a delivering thread (whose
  // reports are queued to the host, and whose end is finished on the queue).
  std::mutex owner_;
  bool stepHere_ = false;                 // the owner only
  std::vector<StartReport> reportsHere_;  // the owner only: made by a step on a delivering thread
  std::shared_ptr<Queued> queued_ = std::make_shared<Queued>();
  std::atomic<std::uint64_t> repliesHandledHere_{0};

  std::atomic<std::uint64_t> liveUpdate_{0};  // update_, for other threads
  std::atomic<int> publishedState_{0};
  std::atomic<int> pending_{0};
  std::atomic<int> waitingReplies_{0};
  std::atomic<bool> floodLogged_{false};
  std::atomic<bool> shutDown_{false};
};

}  // namespace praxen
