/*
 * Runs a send as a chain in which the acknowledge of one message triggers the next. beginSend
 * sends the dump header and stores the plan; handleAcknowledge then goes on through beginStage or
 * sendNext to sendPiece, which sends one packet or one single-message piece. sendData records the
 * address and packet index of the message that went out, and handleAcknowledge accepts only a
 * success acknowledge that names both. A step that fails calls terminate, which clears the plan,
 * so the code after such a call must return without using plan_ or references into it.
 */
#include "transfer/engine/send_machine.h"

#include <carrow.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "transfer/engine/data_file.h"
#include "transfer/engine/transfer_log.h"
#include "transfer/framing/checksum.h"
#include "transfer/framing/fields.h"
#include "transfer/framing/messages.h"
#include "transfer/framing/protocol.h"

namespace carrow {

SendMachine::SendMachine(TransferEnvironment& environment) : env_(environment) {}

// ---- Starting ---------------------------------------------------------

int SendMachine::start(const std::optional<std::string>& directory, uint8_t fileType, uint16_t number,
                       int soundCount, int elementCount, int waveformCount, int sampleCount) {
  if (sending_) return CARROW_RESULT_ALREADY_RUNNING;
  if (!directory || directory->empty()) return CARROW_RESULT_EMPTY_PATH;
  std::error_code error;
  if (!std::filesystem::exists(*directory, error)) return CARROW_RESULT_DIRECTORY_MISSING;

  // Planning comes before the link is touched, so a refused plan leaves an earlier preparation
  // armed.
  PlanOutcome outcome =
      planSend(SendParameters{*directory, fileType, number, soundCount, elementCount, waveformCount, sampleCount});
  if (outcome.result != 0) {
    transferLog("Send refused: " + outcome.reason);
    return outcome.result;
  }
  if (!env_.linkConnected()) return CARROW_RESULT_NOT_SENT;

  // A preparation for a request from the instrument gives way to this send.
  if (armed_) env_.closeLink(false);
  armed_ = false;
  // Also forgets the directory of a preparation; beginSend sets the path again from the plan.
  clear();
  // Listen first: an instrument that answers the header at once is heard.
  if (!env_.openLink()) return CARROW_RESULT_NOT_SENT;
  armed_ = true;
  // On failure beginSend has not set sending_, so the link and state are put back here without a
  // report and the caller learns of it from the result alone.
  if (!beginSend(std::move(*outcome.plan))) {
    env_.closeLink(false);
    armed_ = false;
    clear();
    return CARROW_RESULT_NOT_SENT;
  }
  return CARROW_RESULT_SUCCESS;
}

bool SendMachine::prepare(bool enable, const std::optional<std::string>& directory) {
  if (sending_) {
    transferLog("Preparation ignored: a send is running");
    return false;
  }
  // A new preparation replaces an earlier one, and disabling takes the same path. The old one is
  // dropped before the directory is looked at, so a refusal below leaves the machine disarmed.
  if (armed_) env_.closeLink(false);
  armed_ = false;
  clear();
  if (!enable) return true;
  if (!directory) return false;
  if (!env_.openLink()) return false;
  armed_ = true;
  // Must follow clear(), which empties the path. handleRequest later reads the directory from
  // here.
  setDirectoryPath(*directory);
  return true;
}

bool SendMachine::beginSend(SendPlan plan) {
  // Nothing but the current buffer changes until the header has gone out. A running send whose
  // restart fails here still waits for its old acknowledge, and its packet packed ahead survives
  // in the other buffer.
  const size_t length = packDumpHeader(buffer(), plan);
  if (length == 0 || !env_.sendMessage(buffer().first(length))) return false;

  // From here on this is the running send. A request from the instrument
  // that interrupts a send restarts the sequence with its header; for the
  // host it stays one transfer: no second start, progress never lower.
  const bool restart = sending_;
  setFileType(plan.parameters.fileType);
  setContentNumber(plan.parameters.number);
  setDirectoryPath(plan.parameters.directory);
  // The header is waited for like a data message, with packet index 0.
  waitingAddress_ = dumpHeaderAddress(plan);
  waitingPacketIndex_ = 0;
  progress_.total = plan.totalFileSize;
  progress_.done = 0;
  contentIndex_ = 0;
  resetPiece();
  // The move comes after the last read of plan above.
  plan_ = std::move(plan);
  sending_ = true;
  env_.restartTimeout();
  if (!restart) {
    env_.report(0, 0, 0);
    progress_.reported = 0;
  }
  return true;
}

// ---- Messages ---------------------------------------------------------

void SendMachine::onMessage(std::span<const uint8_t> message) {
  if (!armed_) return;
  if (isAcknowledge(message)) {
    handleAcknowledge(message);
  } else if (isRequest(message)) {
    handleRequest(message);
  }
}

void SendMachine::handleRequest(std::span<const uint8_t> message) {
  const std::optional<Address> address = readRequest(message);
  if (!address) return;
  const std::optional<FileType> type = fileTypeOfHeaderKind(address->high);
  if (!type) return;
  const std::string directory = directoryPath();
  std::error_code error;
  if (directory.empty() || !std::filesystem::exists(directory, error)) return;

  const auto fileType = static_cast<uint8_t>(*type);
  // The request names only a type and a number, so the piece counts are taken from what the
  // directory holds.
  const PieceCounts counts = countPiecesInDirectory(directory, fileType);
  PlanOutcome outcome = planSend(SendParameters{directory, fileType, contentNumberOfHeaderAddress(*address),
                                                counts.sounds, counts.elements, counts.waveforms, counts.samples});
  // A request that cannot be planned changes no state: a prepared sender stays armed and a running
  // send goes on.
  if (outcome.result != 0) {
    transferLog("Request from the instrument not answered: " + outcome.reason);
    return;
  }
  if (!beginSend(std::move(*outcome.plan))) transferLog("Request from the instrument: header not sent");
}

void SendMachine::handleAcknowledge(std::span<const uint8_t> message) {
  if (!sending_) return;  // nothing is outstanding
  const std::optional<Acknowledge> ack = readAcknowledge(message);
  if (!ack) return;
  // Tested before the address, so a refusal ends the send whichever message it names.
  if (ack->result != 0) {
    terminate(ack->result == static_cast<uint8_t>(AcknowledgeResult::ReceiverCancels)
                  ? CARROW_RESULT_CANCELLED_BY_RECEIVER
                  : ack->result);
    return;
  }
  // Drops late and repeated acknowledges without restarting the timeout. With packet 3
  // outstanding, a second acknowledge of packet 2 would otherwise make sendNext send packet 3
  // again. Past this line ack->packetIndex is the index sent last, which sendNext relies on.
  if (ack->acknowledgedAddress != waitingAddress_ || ack->packetIndex != waitingPacketIndex_) return;
  if (!hasValidChecksum(message)) {
    terminate(CARROW_RESULT_CHECKSUM_ERROR);
    return;
  }

  switch (static_cast<MessageKind>(ack->acknowledgedAddress.high)) {
    case MessageKind::ProjectHeader:
    case MessageKind::SoundHeader:
    case MessageKind::ElementHeader:
    case MessageKind::WaveformHeader:
      beginStage(0);
      break;
    case MessageKind::SampleData:
    case MessageKind::WaveformData:
    case MessageKind::ElementData:
    case MessageKind::SoundData:
    case MessageKind::ProjectData:
      sendNext(*ack);
      break;
    default:
      break;
  }
}

// ---- Stages -----------------------------------------------------------

// The single-message kinds: what differs between them is data.
struct SendMachine::ItemKind {
  // A pointer to member, applied to *plan_ in piecesOf and sendItem to pick the list of this kind.
  std::vector<PlannedItem> SendPlan::*items;
  uint64_t readLimit;  // bytes of the data file read (a waveform: one more than fits, to see it is too long)
  size_t (*pack)(std::span<uint8_t>, const PlannedItem&, std::span<const uint8_t>);
  Address (*address)(uint16_t number);
  uint64_t decodedBytes;  // counted for progress
};

// Any stage other than Waveforms and Elements yields the sound entry, so callers must handle
// Samples and Project themselves first.
const SendMachine::ItemKind& SendMachine::itemKind(Stage stage) {
  static const ItemKind kWaveform{&SendPlan::waveforms, kMaxWaveformDataSize + 1, &packWaveform,
                                  &waveformDataAddress, kWaveformDataSize};
  static const ItemKind kElement{&SendPlan::elements, kElementDataSize, &packElement, &elementDataAddress,
                                 kElementDataSize};
  static const ItemKind kSound{&SendPlan::sounds, kSoundDataSize, &packSound, &soundDataAddress, kSoundDataSize};
  return stage == Stage::Waveforms ? kWaveform : stage == Stage::Elements ? kElement : kSound;
}

// The stages of a send of each file type, in protocol order (after the
// dump header). A sound send has no element stage.
std::span<const SendMachine::Stage> SendMachine::stagesOf(FileType type) {
  // The arrays are static because the returned span does not own them and outlives the call.
  static constexpr Stage kProject[] = {Stage::Samples, Stage::Waveforms, Stage::Elements, Stage::Sounds,
                                       Stage::Project};
  static constexpr Stage kSound[] = {Stage::Samples, Stage::Waveforms, Stage::Sounds};
  static constexpr Stage kElement[] = {Stage::Samples, Stage::Waveforms, Stage::Elements};
  static constexpr Stage kWaveform[] = {Stage::Samples, Stage::Waveforms};
  switch (type) {
    case FileType::Project:
      return kProject;
    case FileType::Sound:
      return kSound;
    case FileType::Element:
      return kElement;
    case FileType::Waveform:
      break;
  }
  return kWaveform;
}

// Needs a stored plan, as plan_ is dereferenced unchecked.
size_t SendMachine::piecesOf(Stage stage) const {
  switch (stage) {
    case Stage::Samples:
      return plan_->samples.size();
    case Stage::Project:
      return plan_->project ? 1 : 0;
    default:
      return ((*plan_).*itemKind(stage).items).size();
  }
}

void SendMachine::beginStage(size_t stage) {
  stage_ = stage;
  contentIndex_ = 0;
  resetPiece();
  const std::span<const Stage> stages = stagesOf(static_cast<FileType>(fileType()));
  // A stage with nothing to send is skipped; after the last the send is done.
  while (stage_ < stages.size() && piecesOf(stages[stage_]) == 0) ++stage_;
  // Reached when the remaining stages are all empty. A waveform send has two stages: with no
  // samples stage_ moves from 0 to 1, and with no waveforms either it reaches 2 and the send ends
  // with content number 0.
  if (stage_ == stages.size()) {
    terminate(CARROW_RESULT_SUCCESS);
    return;
  }
  sendPiece(0);
}

void SendMachine::sendPiece(uint16_t packetIndex) {
  const Stage stage = stagesOf(static_cast<FileType>(fileType()))[stage_];
  switch (stage) {
    case Stage::Samples:
      sendSamplePacket(packetIndex);
      break;
    case Stage::Project:
      sendProjectPacket(packetIndex);
      break;
    default:
      sendItem(stage);
      break;
  }
}

void SendMachine::sendNext(const Acknowledge& ack) {
  const std::span<const Stage> stages = stagesOf(static_cast<FileType>(fileType()));
  const Stage stage = stages[stage_];
  const bool packets = stage == Stage::Samples || stage == Stage::Project;
  // With packetCount_ 3, the acknowledges of packets 0 and 1 lead to packets 1 and 2, and that of
  // packet 2 falls through to the next piece. The sum is 32 bits wide, so index 65535 does not
  // wrap to 0.
  if (packets && uint32_t{ack.packetIndex} + 1 < packetCount_) {
    sendPiece(static_cast<uint16_t>(ack.packetIndex + 1));
  } else if (contentIndex_ + 1 < piecesOf(stage)) {
    ++contentIndex_;
    // Must come before sendPiece: the open file marks a piece as begun, so without the close the
    // next sample would be sent from the previous sample's file.
    resetPiece();
    sendPiece(0);
  } else if (stage_ + 1 < stages.size()) {
    beginStage(stage_ + 1);
  } else {
    // The instrument names where it stored the last element or sound.
    const bool numbered = stage == Stage::Elements || stage == Stage::Sounds;
    terminate(CARROW_RESULT_SUCCESS, numbered ? ack.contentNumber : 0);
  }
}

void SendMachine::sendSamplePacket(uint16_t packetIndex) {
  // True only for a piece's first packet; later packets find the file open and packetCount_ set.
  if (!fileData_.isOpen()) {
    const PlannedSample& sample = plan_->samples[contentIndex_];
    if (!openDataFile(sample.dataPath, sample.dataSize)) return;
    packetCount_ = sample.packetCount;
  }
  sendPacket(packetIndex);
}

void SendMachine::sendItem(Stage stage) {
  const ItemKind& kind = itemKind(stage);
  const PlannedItem& item = ((*plan_).*kind.items)[contentIndex_];
  Result<std::vector<uint8_t>> data = readDataFilePrefix(item.dataPath, kind.readLimit);
  if (!data) {
    transferLog("Send ended: " + data.message());
    // Ending the send destroys the plan, so item is dangling from here on.
    terminate(CARROW_RESULT_INVALID_CONTENT);
    return;
  }
  const size_t length = kind.pack(buffer(), item, data.value());
  if (length == 0) {
    terminate(CARROW_RESULT_OUT_OF_RANGE);  // e.g. a waveform grown beyond the format since the start
    return;
  }
  // Single-message pieces use packet index 0, which their acknowledge must carry too.
  sendData(length, kind.address(item.number), 0, kind.decodedBytes);
}

void SendMachine::sendProjectPacket(uint16_t packetIndex) {
  if (!fileData_.isOpen()) {
    if (!openDataFile(plan_->project->dataPath, kProjectDataSize)) return;
    packetCount_ = kProjectPacketCount;
  }
  sendPacket(packetIndex);
}

// Never ends the send itself, because it may run ahead of time. A failure is left as length 0 with
// a result and reason, for sendPacket to act on when the packet is due.
SendMachine::PackedPacket SendMachine::packPacket(uint16_t packetIndex, std::span<uint8_t> out) {
  PackedPacket packet;
  packet.packetIndex = packetIndex;
  const bool project = stagesOf(static_cast<FileType>(fileType()))[stage_] == Stage::Project;
  // Null for the project; each use below sits on the sample side of the same test.
  const PlannedSample* sample = project ? nullptr : &plan_->samples[contentIndex_];
  const PacketSlice slice = project ? packetSlice(kProjectDataEncodedSize, fields::kProjectFirstPacketExtra, packetIndex)
                                    : packetSlice(sample->encodedSize, fields::kSampleFirstPacketExtra, packetIndex);
  const Result<std::span<const uint8_t>> chunk = fileData_.slice(slice.dataOffset, slice.dataSize);
  if (!chunk) {
    packet.result = CARROW_RESULT_INVALID_CONTENT;
    packet.reason = chunk.message();
    return packet;
  }
  packet.length = project ? packProjectPacket(out, *plan_->project, contentNumber(), packetIndex, chunk.value())
                          : packSamplePacket(out, *sample, packetIndex, chunk.value());
  if (packet.length == 0) {
    packet.result = CARROW_RESULT_OUT_OF_RANGE;
    return packet;
  }
  // The project number's low seven bits, as in the header: a full low byte
  // would not be a valid data byte for numbers above 127.
  packet.address = project ? projectDataAddress(contentNumber()) : sampleDataAddress(sample->waveformNumber);
  // The slice is measured in encoded bytes while progress counts decoded ones.
  packet.decodedBytes = getDecodedByteCount(slice.dataSize);
  return packet;
}

void SendMachine::sendPacket(uint16_t packetIndex) {
  PackedPacket packet;
  if (nextPacket_ && nextPacket_->packetIndex == packetIndex) {
    packet = std::move(*nextPacket_);
    // The buffers swap roles for each packet packed ahead: packet 0 goes out of one while packet 1
    // is packed into the other, then packet 2 is packed into the first again.
    current_ ^= 1;  // it sits in the other buffer
  } else {
    packet = packPacket(packetIndex, buffer());
  }
  // Moving from the optional's value leaves it engaged, so it has to be emptied explicitly.
  nextPacket_.reset();
  if (packet.length == 0) {
    if (!packet.reason.empty()) transferLog("Send ended: " + packet.reason);
    terminate(packet.result);
    return;
  }
  // On failure the plan is already gone, and packing ahead would dereference it.
  if (!sendData(packet.length, packet.address, packetIndex, packet.decodedBytes)) return;
  // The link has taken the message: its buffer may be reused from here on.
  if (uint32_t{packetIndex} + 1 < packetCount_) {
    nextPacket_ = packPacket(static_cast<uint16_t>(packetIndex + 1), otherBuffer());
  }
}

bool SendMachine::openDataFile(const std::string& path, uint32_t decodedSize) {
  const Status opened = fileData_.open(path, decodedSize);
  if (!opened) {
    transferLog("Send ended: " + opened.message());
    terminate(CARROW_RESULT_INVALID_CONTENT);
    return false;
  }
  return true;
}

bool SendMachine::sendData(size_t length, Address address, uint16_t packetIndex, uint64_t decodedBytes) {
  if (!env_.sendMessage(buffer().first(length))) {
    terminate(CARROW_RESULT_NOT_SENT);
    return false;
  }
  // Progress counts a piece when the link takes it, not when it is acknowledged. A refused message
  // changes neither progress nor the awaited address.
  progress_.done += decodedBytes;
  waitingAddress_ = address;
  waitingPacketIndex_ = packetIndex;
  env_.restartTimeout();
  progress_.reportTo(env_);
  return true;
}

// ---- Cancel, timeout, end ---------------------------------------------

bool SendMachine::sendCancel() {
  // True here means the caller may go on to end the send, though no message went out.
  if (!env_.sendsCancelRequest()) return true;
  const size_t length = buildCancelRequest(buffer());
  if (!env_.sendMessage(buffer().first(length))) {
    terminate(CARROW_RESULT_NOT_SENT);
    return false;
  }
  return true;
}

void SendMachine::cancel() {
  // When the request is refused, sendCancel has already ended the send, and the host sees
  // CARROW_RESULT_NOT_SENT instead of the cancel.
  if (sending_ && !sendCancel()) return;
  terminate(CARROW_RESULT_CANCELLED_BY_SENDER);
}

void SendMachine::onTimeout() {
  if (!sending_) return;
  if (!sendCancel()) return;
  terminate(CARROW_RESULT_TIMEOUT);
}

// These three belong together: a packet left over from the previous piece could match the next
// piece's index and be sent in its place.
void SendMachine::resetPiece() {
  packetCount_ = 0;
  nextPacket_.reset();
  fileData_.close();
}

void SendMachine::clear() {
  env_.stopTimeout();
  sending_ = false;
  setDirectoryPath({});
  plan_.reset();
  stage_ = 0;
  contentIndex_ = 0;
  resetPiece();
  waitingAddress_ = Address{};
  waitingPacketIndex_ = 0;
  progress_.total = 0;
  progress_.done = 0;
  progress_.reported = 0;
}

void SendMachine::terminate(int result, uint16_t contentNumber) {
  // Remembered because clear() resets sending_; a machine that was only prepared ends without a
  // report.
  const bool wasSending = sending_;
  if (armed_) {
    env_.closeLink(result == CARROW_RESULT_CANCELLED_BY_SENDER || result == CARROW_RESULT_TIMEOUT);
  }
  armed_ = false;
  clear();
  // Reported last, when the machine is idle again, so a host that starts a new send from within
  // the report is not refused as already running.
  if (wasSending) env_.report(2, result & 0xFF, contentNumber);
}

}  // namespace carrow
