#include "firmware/midi/midi_firmware_updater.h"

#include "firmware/engine/update_log.h"
#include "firmware/engine/update_results.h"

#include <algorithm>
#include <vector>

namespace praxen {
namespace {

using namespace std::chrono_literals;

constexpr plat::Clock::duration kStabilization = 10s;
constexpr std::uint8_t kKindHeader = 1;
constexpr std::uint8_t kKindData = 2;
// 15 bytes before the payload, then the checksum and F7.
constexpr std::size_t kBlockMessageOverhead = 17;  // all but the encoded payload

bool isPacketRequest(std::span<const std::uint8_t> message) {
  const std::optional<ControlMessage> control = parseControlMessage(message);
  return control && control->category == 1 && control->command == command::kPacketRequest;
}

}  // namespace

MidiFirmwareUpdater::MidiFirmwareUpdater(std::unique_ptr<MidiPort> port)
    : FirmwareUpdater("rav.uzovid.praxen.MidiFirmwareUpdater"), port_(std::move(port)) {}

MidiFirmwareUpdater::~MidiFirmwareUpdater() {
  // The port's handlers post to the queue, so they end before it is shut down.
  port_->stopListening();
  shutdown();
}

bool MidiFirmwareUpdater::isConnectedToDeviceAtBeginning() { return port_->isConnected(); }

void MidiFirmwareUpdater::initialize() {
  port_->stopListening();
  answerHere_.store(false);
  deviceConnected_ = true;
  FirmwareUpdater::initialize();
}

int MidiFirmwareUpdater::sendFirstIdentityRequest() {
  // Listening before the request leaves: the answer may come at once.
  port_->listen(
      [this](std::span<const std::uint8_t> message) {
        if (answerHere_.load(std::memory_order_relaxed) && isPacketRequest(message) && receiveHere(message)) return;
        // Classified here: only what may be a reply is copied and queued.
        postReply(message, [this](std::span<const std::uint8_t> reply) { handleReceived(reply); });
      },
      [this](bool connected) {
        post([this, connected] {
          if (connected) {
            handleMidiDeviceConnection();
          } else {
            handleMidiDeviceDisconnection();
          }
        });
      });
  if (!sendMessage(kIdentityRequest)) return PRAXEN_START_SEND_FAILED;
  return 0;
}

void MidiFirmwareUpdater::handleMidiDeviceDisconnection() {
  if (!deviceConnected_) return;
  deviceConnected_ = false;
  if (state_ == 2) {
    setState(3);
  } else if (state_ == 29) {
    setState(30);
  } else if (isBlockState(state_)) {
    // The instrument reboots only when asked; gone in the middle of a block
    // (a pulled cable), it cannot answer the message that is on its way, so
    // the update ends now rather than at the end of the answer timeout.
    updateLog("The instrument went away while a block was being sent; ending the update");
    terminateWithResult(PRAXEN_RESULT_NOT_HANDED_OVER);
  }
}

void MidiFirmwareUpdater::handleMidiDeviceConnection() {
  if (deviceConnected_) return;
  deviceConnected_ = true;
  if (state_ == 3 || state_ == 30) handleConnectionChange(true);
}

void MidiFirmwareUpdater::sendIdentityRequestForLoader() {
  setState(4);
  postAfter(kStabilization, [this] {
    // Another state means the update went on or ended during the pause.
    if (state_ != 4) return;
    setState(5);
    startSendingIdentityRequest();
  });
}

bool MidiFirmwareUpdater::sendMessage(std::span<const std::uint8_t> message) { return port_->send(message); }

void MidiFirmwareUpdater::startSendingBlocks(bool) {
  // The connection may have changed at a reboot since the last block.
  answerHere_.store(port_->answersOnDeliveringThread());
  sendBlockHeader();
}

void MidiFirmwareUpdater::updateTotalPacketCount() {
  const std::uint32_t remaining = totalBlockDataSize_ - sentBlockDataSize_;
  if (remaining == 0) {
    totalPacketCount_ = 0;
  } else if (remaining >= kMidiGroupSize) {
    // 74 full packets make 259000 bytes, and a 75th carries the other 3144.
    totalPacketCount_ = kMidiGroupPackets;
  } else {
    // Rounded up: 10000 bytes left give 13499 / 3500, so 3 packets.
    totalPacketCount_ = (remaining + kMidiPacketSize - 1) / kMidiPacketSize;
  }
}

std::uint32_t MidiFirmwareUpdater::sendingDataSize() {
  // To the next group boundary, measured from what has been sent: at a
  // boundary a whole group lies ahead, never an empty packet.
  const std::uint32_t toBoundary = kMidiGroupSize - sentBlockDataSize_ % kMidiGroupSize;
  // With 259000 bytes sent the boundary is 3144 away, so that packet is shorter than 3500 even if
  // the block goes on.
  return std::min({kMidiPacketSize, toBoundary, totalBlockDataSize_ - sentBlockDataSize_});
}

std::size_t MidiFirmwareUpdater::packBlockMessage(std::uint8_t kind, std::span<const std::uint8_t> payload,
                                                  std::uint8_t* buffer) const {
  const std::uint32_t encoded = getEncodedByteCount(static_cast<std::uint32_t>(payload.size()));
  const std::size_t length = encoded + kBlockMessageOverhead;
  // Nothing has been written at this point, and 0 tells the caller that the message does not fit.
  if (length > kMessageBufferSize) return 0;
  const std::uint8_t start[] = {0xF0, 0x43, 0x00, 0x7F, 0x1C};
  std::copy(std::begin(start), std::end(start), buffer);
  // The 8 are bytes 7 to 14, from 0C to the packet index; the checksum and F7 are not counted.
  encode16BitIntegerTo7BitArray(static_cast<std::uint16_t>(encoded + 8), buffer + 5);
  buffer[7] = 0x0C;
  buffer[8] = 0x64;
  buffer[9] = 0x02;
  buffer[10] = kind;
  const bool header = kind == kKindHeader;
  encode16BitIntegerTo7BitArray(static_cast<std::uint16_t>(header ? 1 : totalPacketCount_), buffer + 11);
  encode16BitIntegerTo7BitArray(static_cast<std::uint16_t>(header ? 0 : currentPacketIndex_), buffer + 13);
  encodeBinaryTo7BitArray(payload.data(), static_cast<std::uint32_t>(payload.size()), buffer + 15,
                          static_cast<std::uint16_t>(encoded));
  buffer[length - 1] = kSysExEnd;
  // Comes last because blockChecksum is given the whole message.
  buffer[length - 2] = blockChecksum(std::span<const std::uint8_t>(buffer, length));
  return length;
}

std::size_t MidiFirmwareUpdater::setBlockHeader(const BlockHeader& header, std::uint8_t* buffer) {
  return packBlockMessage(kKindHeader, header.bytes, buffer);
}

std::size_t MidiFirmwareUpdater::setBlockData(std::span<const std::uint8_t> data, std::uint8_t* buffer) {
  return packBlockMessage(kKindData, data, buffer);
}

void MidiFirmwareUpdater::sendNextPacket() {
  if (state_ != 9 && state_ != 17 && state_ != 21 && state_ != 26) return;
  if (sentBlockDataSize_ >= totalBlockDataSize_) {
    sendRequiredControl(1, command::kEndOfBlockData, std::nullopt);
  } else {
    sendBlockData();
  }
}

void MidiFirmwareUpdater::handlePacketRequest() {
  // Has to come first, as sendNextPacket sends nothing outside its four data states.
  enterDataStateAfterHeader();
  sendNextPacket();
}

}  // namespace praxen
