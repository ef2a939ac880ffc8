#include "firmware/wifi/wifi_firmware_updater.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "firmware/engine/update_log.h"
#include "wifi/wifi_sysex_reassembler.h"
#include "wifi/wifi_link.h"

namespace praxen {
namespace {

using namespace std::chrono_literals;

constexpr plat::Clock::duration kHeaderPause = 2s;
constexpr plat::Clock::duration kCloseAfterSent = 2s;
constexpr plat::Clock::duration kWaitAsLoader = 50s;
constexpr plat::Clock::duration kWaitAsUpdater = 20s;
constexpr plat::Clock::duration kWaitAsNormal = 50s;
// The longest reply of the protocol is the 15-byte Identity Reply; nothing
// near this long is a reply.
constexpr std::size_t kLongestReply = 64;

// Three runs of states, each from a block's header (8, 20, 25) to the end of its data (10, 23,
// 28). State 24 lies between blocks and is left out.
bool isStreamingBlockState(int state) {
  switch (state) {
    case 8: case 9: case 10: case 20: case 21: case 22: case 23: case 25: case 26: case 27: case 28:
      return true;
    default:
      return false;
  }
}

std::string errorText(const char* what, int error) {
  char text[256];
  // Longer text is cut to 255 characters and still terminated.
  std::snprintf(text, sizeof text, "%s (%d) : %s", what, error, std::strerror(error));
  return text;
}

}  // namespace

WiFiFirmwareUpdater::WiFiFirmwareUpdater(std::unique_ptr<LinkPort> link, std::unique_ptr<MidiPort> midi)
    : FirmwareUpdater("rav.uzovid.praxen.WiFiFirmwareUpdater"),
      link_(std::move(link)),
      midi_(std::move(midi)),
      waiting_(kMessageBufferSize, [this] { link_->wake(); }) {}

WiFiFirmwareUpdater::~WiFiFirmwareUpdater() {
  // Both sources of events are closed on the queue, so this cannot run in the middle of another
  // task there; only then is the queue shut down.
  queue().sync([this] {
    if (midi_) midi_->stopListening();
    stopReceivingAndSending();
  });
  shutdown();
}

int WiFiFirmwareUpdater::startWithAddress(const char* path, int blocks, const char* ipAddress, int port, int mode,
                                          PraxenCallback callback) {
  if (ipAddress == nullptr || *ipAddress == '\0') return PRAXEN_START_INVALID_ARGUMENT;
  // The target is taken over on the queue and only when the start goes on:
  // a refused second start leaves the running update's target alone.
  Target candidate{ipAddress, port, mode != 0};
  return startWith(path, blocks, callback, [this, &candidate]() -> std::function<void()> {
    Target previous = std::exchange(target_, candidate);
    return [this, previous] { target_ = previous; };
  });
}

// The link is opened only during the start, so there is nothing to ask yet; a failure to reach the
// instrument shows later as a link error.
bool WiFiFirmwareUpdater::isConnectedToDeviceAtBeginning() { return true; }

void WiFiFirmwareUpdater::initialize() {
  if (midi_) midi_->stopListening();
  stopRebootWaitingTimer();
  stopReceivingAndSending();
  waiting_.clear();
  run_->disarm();
  runActive_ = false;
  headerPause_ = false;
  sentDuringPause_ = false;
  FirmwareUpdater::initialize();
}

int WiFiFirmwareUpdater::sendFirstIdentityRequest() {
  if (!sendMessage(kIdentityRequest)) return PRAXEN_START_SEND_FAILED;
  if (midi_) {
    midi_->listen(
        [this](std::span<const std::uint8_t> message) {
          postReply(message, [this](std::span<const std::uint8_t> reply) { onReceived(reply); });
        },
        nullptr);
  }
  startReceivingAndSending();
  return 0;
}

void WiFiFirmwareUpdater::startReceivingAndSending() {
  stopReceivingAndSending();
  const std::uint64_t generation = ++linkGeneration_;
  // The reassembler belongs to this link's handler alone: only its worker
  // feeds it.
  auto reassembler = std::make_shared<WiFiSysExReassembler>(kControlMessageSize, kLongestReply);
  const std::shared_ptr<DataRun> run = run_;
  linkId_ = link_->start(target_.ipAddress, target_.port,
                         [this, generation, reassembler, run](int state, unsigned char* data, unsigned long* length) {
    switch (static_cast<ThreadState>(state)) {
      case ThreadState::ReadyToSend:
        if (data == nullptr || length == nullptr) return;
        // A waiting message first; otherwise the next batch of a run.
        waiting_.copyForSending(data, length);
        if (*length == 0 && run->fill(data, kLinkSendBufferSize, length) == DataRun::Fill::ReadFailed) {
          post([this, generation] {
            if (generation == linkGeneration_ && linkOpen_ && running()) reportFileUnreadable();
          });
        }
        return;
      case ThreadState::Sent: {
        // Only the Sent of a write's last byte counts; the link raises one
        // after every write call, with the bytes still to be written.
        if (length != nullptr && *length != 0) return;
        if (const auto batch = run->sent()) {
          post([this, generation, bytes = batch->bytes, ended = batch->endedRun] {
            if (generation == linkGeneration_ && linkOpen_) onDataSent(bytes, ended);
          });
          return;
        }
        const bool mine = waiting_.sent();
        post([this, generation, mine] {
          if (generation == linkGeneration_ && linkOpen_) onSent(mine);
        });
        return;
      }
      case ThreadState::Received:
        if (data == nullptr || length == nullptr) return;
        reassembler->feed(std::span<const std::uint8_t>(data, *length), [&](std::span<const std::uint8_t> message) {
          postReply(message, [this, generation](std::span<const std::uint8_t> reply) {
            if (generation == linkGeneration_ && linkOpen_) onReceived(reply);
          });
        });
        return;
      case ThreadState::SetupError:
      case ThreadState::SendingError:
      case ThreadState::ReceivingError: {
        const int error = length != nullptr && *length != 0 && data != nullptr ? data[0] : 0;
        post([this, generation, state, error] {
          if (generation == linkGeneration_ && linkOpen_) onLinkError(state, error);
        });
        return;
      }
      case ThreadState::Connected:
      case ThreadState::Disconnected:
        return;
    }
  });
  linkOpen_ = true;
  if (linkId_ == 0) updateLog("The WiFi link to " + target_.ipAddress + " could not be started: another link is open");
}

void WiFiFirmwareUpdater::stopReceivingAndSending() {
  // From here on nothing of this link reaches the update.
  ++linkGeneration_;
  linkOpen_ = false;
  if (linkId_ != 0) link_->stop(std::exchange(linkId_, 0));
  // A run belongs to its link: what it had not written is written again
  // only by a new run.
  run_->disarm();
  runActive_ = false;
}

bool WiFiFirmwareUpdater::sendMessage(std::span<const std::uint8_t> message) {
  switch (waiting_.place(message.data(), message.size())) {
    case WiFiWaitingMessage::Placed::TooLong:
      return false;
    case WiFiWaitingMessage::Placed::Replaced:
      // Replacing an unsent message counts as success. In states 12 and 13 it is not worth a log
      // line; elsewhere it means a message was placed before the Sent of the last one.
      if (state_ != 12 && state_ != 13) {
        updateLog("Trying to send a message though the previous message is not sent yet");
      }
      return true;
    case WiFiWaitingMessage::Placed::Placed:
      return true;
  }
  return false;
}

// In 2, 11 and 29 the message that causes the reboot still waits for its Sent; 3, 12 and 30 follow
// once it has been sent.
bool WiFiFirmwareUpdater::isRebooting() const {
  return state_ == 2 || state_ == 3 || state_ == 11 || state_ == 12 || state_ == 29 || state_ == 30;
}

// The states in which a Sent releases the block's header instead of a data packet.
bool WiFiFirmwareUpdater::isSendingStart() const {
  return state_ == 7 || state_ == 15 || state_ == 19 || state_ == 24;
}

void WiFiFirmwareUpdater::onSent(bool wasWaitingMessage) {
  if (!running()) return;
  if (!wasWaitingMessage) {
    // The link resent its last message after a reset. Fine for a request
    // that is repeated anyway; inside a block's data it is a duplicate.
    if (isStreamingBlockState(state_)) {
      terminateWithResult(PRAXEN_RESULT_SEND_ERROR, errorText("Sending Error", ECONNRESET));
    }
    return;
  }
  if (isRebooting()) {
    if (state_ == 2) {
      setState(3);
    } else if (state_ == 11) {
      setState(12);
    } else if (state_ == 29) {
      setState(30);
    } else {
      return;
    }
    // The link closes for the reboot; nothing it reports from now on counts.
    const std::uint64_t generation = ++linkGeneration_;
    linkOpen_ = false;
    postAfter(kCloseAfterSent, [this, generation] {
      if (generation != linkGeneration_) return;  // resumed meanwhile: a new link runs
      stopReceivingAndSending();
      startRebootWaitingTimer();
    });
    return;
  }
  if (headerPause_) {
    sentDuringPause_ = true;
    return;
  }
  if (runActive_) return;  // a message between a run's writes: the run goes on
  if (isSendingStart()) {
    sendBlockHeader();
  } else {
    sendNextPacket();
  }
}

void WiFiFirmwareUpdater::onDataSent(std::uint32_t bytes, bool endedRun) {
  if (!running() || !runActive_) return;
  if (!acceptSentBlockData(bytes, kWiFiPacketSize)) return;
  if (!endedRun) return;
  runActive_ = false;
  sendNextPacket();
}

void WiFiFirmwareUpdater::armDataRun() {
  if (!running() || runActive_ || sentBlockDataSize_ >= totalBlockDataSize_) return;
  std::uint64_t length = totalBlockDataSize_ - sentBlockDataSize_;
  if (state_ == 21 || state_ == 26) {
    // Up to the next pause point, where the instrument asks for more.
    const std::uint64_t toPause = kWiFiPauseEvery - sentBlockDataSize_ % kWiFiPauseEvery;
    length = std::min(length, toPause);
  }
  auto file = std::make_shared<const DataRun::File>(firmwareFileDescriptor());
  if (!file->valid()) {
    reportFileUnreadable();
    return;
  }
  run_->arm(std::move(file), blockDataPosition(), length);
  runActive_ = true;
  waiting_.clear();
  link_->wake();
}

// Each of the three link errors ends the update with a result of its own. Errors of a link closing
// for a reboot do not get here, as onSent has already changed the generation.
void WiFiFirmwareUpdater::onLinkError(int state, int error) {
  if (!running()) return;
  switch (static_cast<ThreadState>(state)) {
    case ThreadState::SetupError:
      terminateWithResult(PRAXEN_RESULT_LINK_SETUP_FAILED, errorText("Setup Error", error));
      return;
    case ThreadState::SendingError:
      terminateWithResult(PRAXEN_RESULT_SEND_ERROR, errorText("Sending Error", error));
      return;
    case ThreadState::ReceivingError:
      terminateWithResult(PRAXEN_RESULT_RECEIVE_ERROR, errorText("Receiving Error", error));
      return;
    default:
      return;
  }
}

// Replies over MIDI carry no link generation, so they can arrive here while the link is closed for
// a reboot.
void WiFiFirmwareUpdater::onReceived(std::span<const std::uint8_t> message) {
  if (!running()) return;
  if (const auto control = parseControlMessage(message);
      control && control->category == 2 && control->command == command::kUpdaterReady) {
    return;  // the link's return shows the updater, not this message
  }
  // A reply the engine accepts shows that the instrument is back, so the waiting time must not
  // fire afterwards.
  if (handleReceived(message)) stopRebootWaitingTimer();
}

void WiFiFirmwareUpdater::startRebootWaitingTimer() {
  stopRebootWaitingTimer();
  // The waiting time bounds the reboot from here on; the reboot timer must
  // not end the update while it runs.
  stopRebootTimer();
  const plat::Clock::duration wait = state_ == 3 ? kWaitAsLoader : state_ == 12 ? kWaitAsUpdater : kWaitAsNormal;
  // Any later start or stop of the waiting time changes rebootWaiting_. A task holding 5 does
  // nothing once a reply has made it 6.
  const std::uint64_t token = rebootWaiting_;
  postAfter(wait, [this, token] {
    if (token == rebootWaiting_) rebootWaitingTimedOut();
  });
}

void WiFiFirmwareUpdater::rebootWaitingTimedOut() {
  if (!isRebooting()) return;
  // Nothing reports the end of the final reboot, so the time running out counts as completion.
  if (state_ == 30) {
    terminateWithResult(PRAXEN_RESULT_COMPLETED);
  } else if (state_ == 3 && target_.apMode) {
    // The state stays 3 and the link closed, which is what resume looks for.
    report(2, 0);
  } else {
    // Opened first, so that canReachInstrument already answers true when the engine goes on.
    startReceivingAndSending();
    handleConnectionChange(true);
  }
}

void WiFiFirmwareUpdater::resume() {
  post([this] {
    // A call before the reboot request is sent, or a second call after the link has been reopened,
    // does nothing.
    if (state_ != 3 || linkOpen_) return;
    stopRebootWaitingTimer();
    startReceivingAndSending();
    handleConnectionChange(true);
  });
}

void WiFiFirmwareUpdater::sendIdentityRequestForLoader() {
  // Goes straight to 5, without the 10-second pause in state 4 that the MIDI updater makes; the
  // waiting time has already passed or the host has resumed.
  setState(5);
  startSendingIdentityRequest();
}

bool WiFiFirmwareUpdater::shouldStartRebootTimer(std::uint8_t bootMode) const {
  // With boot mode 2, the one loaderBootMode answers, access-point mode waits for the host for as
  // long as it takes, so no timer may end the update.
  return !(target_.apMode && bootMode == 2);
}

// First moves to a start state, then sends either the header at once or the start command. The
// Sent of that command reaches onSent, where isSendingStart makes the header follow.
void WiFiFirmwareUpdater::startSendingBlocks(bool continuing) {
  switch (state_) {
    case 6: setState(7); break;
    case 14: setState(15); break;
    // After a block's create confirm, before the next block.
    case 21: case 23: case 26: case 28: setState(24); break;
    default: break;
  }
  if (continuing) {
    sendBlockHeader();
  } else {
    sendRequiredControl(2, command::kStart, std::nullopt);
  }
}

void WiFiFirmwareUpdater::sendBlockHeader() {
  FirmwareUpdater::sendBlockHeader();
  // The base call may have ended the update or left the state elsewhere; then no header is on its
  // way and no pause is needed.
  if (!running() || (state_ != 8 && state_ != 20 && state_ != 25)) return;
  // The instrument prepares the block: data follows 2 seconds after the
  // header at the earliest.
  headerPause_ = true;
  sentDuringPause_ = false;
  postAfter(kHeaderPause, [this] {
    headerPause_ = false;
    // Makes up for a Sent noted during the pause. If none came, the header is still unsent and its
    // Sent will release the first packet through onSent.
    if (std::exchange(sentDuringPause_, false)) sendNextPacket();
  });
}

void WiFiFirmwareUpdater::updateTotalPacketCount() {
  // Counts the whole block, rounded up: 2500 bytes give 3523 / 1024, so 3 packets, the last one of
  // 452 bytes.
  totalPacketCount_ = (totalBlockDataSize_ + kWiFiPacketSize - 1) / kWiFiPacketSize;
}

std::size_t WiFiFirmwareUpdater::setBlockHeader(const BlockHeader& header, std::uint8_t* buffer) {
  std::copy(header.bytes.begin(), header.bytes.end(), buffer);
  return header.bytes.size();
}

std::uint32_t WiFiFirmwareUpdater::sendingDataSize() {
  return std::min(kWiFiPacketSize, totalBlockDataSize_ - sentBlockDataSize_);
}

std::size_t WiFiFirmwareUpdater::setBlockData(std::span<const std::uint8_t> data, std::uint8_t* buffer) {
  std::copy(data.begin(), data.end(), buffer);
  return data.size();
}

void WiFiFirmwareUpdater::sendNextPacket() {
  enterDataStateAfterHeader();
  if (state_ != 9 && state_ != 21 && state_ != 26) return;
  if (sentBlockDataSize_ < totalBlockDataSize_) {
    if ((state_ == 21 || state_ == 26) && sentBlockDataSize_ != 0 && sentBlockDataSize_ % kWiFiPauseEvery == 0) {
      setState(state_ == 21 ? 22 : 27);
      return;
    }
    armDataRun();
    return;
  }
  setState(state_ == 9 ? 10 : state_ == 21 ? 23 : 28);
}

void WiFiFirmwareUpdater::handlePacketRequest() {
  if (state_ == 22) {
    setState(21);
  } else if (state_ == 27) {
    setState(26);
  } else {
    return;
  }
  armDataRun();
}

}  // namespace praxen
