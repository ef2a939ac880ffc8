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
  clear();
  // Listen first: an instrument that answers the header at once is heard.
  if (!env_.openLink()) return CARROW_RESULT_NOT_SENT;
  armed_ = true;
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
  if (armed_) env_.closeLink(false);
  armed_ = false;
  clear();
  if (!enable) return true;
  if (!directory) return false;
  if (!env_.openLink()) return false;
  armed_ = true;
  setDirectoryPath(*directory);
  return true;
}

bool SendMachine::beginSend(SendPlan plan) {
  const size_t length = packDumpHeader(buffer_, plan);
  if (length == 0 || !env_.sendMessage(std::span(buffer_).first(length))) return false;

  // From here on this is the running send. A request from the instrument
  // that interrupts a send restarts the sequence with its header; for the
  // host it stays one transfer: no second start, progress never lower.
  const bool restart = sending_;
  setFileType(plan.parameters.fileType);
  setContentNumber(plan.parameters.number);
  setDirectoryPath(plan.parameters.directory);
  waitingAddress_ = dumpHeaderAddress(plan);
  waitingPacketIndex_ = 0;
  totalFileSize_ = plan.totalFileSize;
  totalSentFileSize_ = 0;
  contentIndex_ = 0;
  resetPiece();
  plan_ = std::move(plan);
  sending_ = true;
  env_.restartTimeout();
  if (!restart) {
    env_.report(0, 0, 0);
    previousProgress_ = 0;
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
  const PieceCounts counts = countPiecesInDirectory(directory, fileType);
  PlanOutcome outcome = planSend(SendParameters{directory, fileType, contentNumberOfHeaderAddress(*address),
                                                counts.sounds, counts.elements, counts.waveforms, counts.samples});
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
  if (ack->result != 0) {
    terminate(ack->result == static_cast<uint8_t>(AcknowledgeResult::ReceiverCancels)
                  ? CARROW_RESULT_CANCELLED_BY_RECEIVER
                  : ack->result);
    return;
  }
  if (ack->acknowledgedAddress != waitingAddress_ || ack->packetIndex != waitingPacketIndex_) return;
  if (!hasValidChecksum(message)) {
    terminate(CARROW_RESULT_CHECKSUM_ERROR);
    return;
  }

  const auto type = static_cast<FileType>(fileType());
  switch (static_cast<MessageKind>(ack->acknowledgedAddress.high)) {
    case MessageKind::ProjectHeader:
    case MessageKind::SoundHeader:
    case MessageKind::ElementHeader:
    case MessageKind::WaveformHeader:
      contentIndex_ = 0;
      resetPiece();
      sendSamplePacket(0);
      break;
    case MessageKind::SampleData: {
      const uint32_t next = uint32_t{ack->packetIndex} + 1;
      if (next < packetCount_) {
        sendSamplePacket(static_cast<uint16_t>(next));
      } else if (contentIndex_ + 1 < plan_->samples.size()) {
        ++contentIndex_;
        resetPiece();
        sendSamplePacket(0);
      } else {
        contentIndex_ = 0;
        resetPiece();
        sendWaveform();
      }
      break;
    }
    case MessageKind::WaveformData:
      if (contentIndex_ + 1 < plan_->waveforms.size()) {
        ++contentIndex_;
        sendWaveform();
      } else if (type == FileType::Waveform) {
        terminate(CARROW_RESULT_SUCCESS);
      } else {
        contentIndex_ = 0;
        resetPiece();
        if (type == FileType::Sound) {
          sendSound();
        } else {
          sendElement();
        }
      }
      break;
    case MessageKind::ElementData:
      if (contentIndex_ + 1 < plan_->elements.size()) {
        ++contentIndex_;
        sendElement();
      } else if (type != FileType::Element) {
        contentIndex_ = 0;
        resetPiece();
        sendSound();
      } else {
        terminate(CARROW_RESULT_SUCCESS, ack->contentNumber);
      }
      break;
    case MessageKind::SoundData:
      if (contentIndex_ + 1 < plan_->sounds.size()) {
        ++contentIndex_;
        sendSound();
      } else if (type != FileType::Sound) {
        contentIndex_ = 0;
        resetPiece();
        sendProjectPacket(0);
      } else {
        terminate(CARROW_RESULT_SUCCESS, ack->contentNumber);
      }
      break;
    case MessageKind::ProjectData: {
      const uint32_t next = uint32_t{ack->packetIndex} + 1;
      if (next >= packetCount_) {
        terminate(CARROW_RESULT_SUCCESS);
      } else {
        sendProjectPacket(static_cast<uint16_t>(next));
      }
      break;
    }
    default:
      break;
  }
}

// ---- Stages -----------------------------------------------------------

void SendMachine::sendSamplePacket(uint16_t packetIndex) {
  if (contentIndex_ == 0 && plan_->samples.empty()) {
    sendWaveform();
    return;
  }
  const PlannedSample& sample = plan_->samples[contentIndex_];
  if (!fileDataLoaded_) {
    if (!loadEncodedData(sample.dataPath, sample.dataSize)) return;
    packetCount_ = sample.packetCount;
  }
  const PacketSlice slice = packetSlice(sample.encodedSize, fields::kSampleFirstPacketExtra, packetIndex);
  const size_t length = packSamplePacket(buffer_, sample, packetIndex,
                                         std::span(fileData_).subspan(slice.dataOffset, slice.dataSize));
  if (length == 0) {
    terminate(CARROW_RESULT_OUT_OF_RANGE);
    return;
  }
  sendData(length, sampleDataAddress(sample.waveformNumber), packetIndex, getDecodedByteCount(slice.dataSize));
}

void SendMachine::sendWaveform() {
  const auto type = static_cast<FileType>(fileType());
  if (contentIndex_ == 0 && plan_->waveforms.empty()) {
    if (type == FileType::Waveform) {
      terminate(CARROW_RESULT_SUCCESS);
    } else if (type == FileType::Sound) {
      sendSound();
    } else {
      sendElement();
    }
    return;
  }
  const PlannedItem& waveform = plan_->waveforms[contentIndex_];
  Result<std::vector<uint8_t>> data = readDataFilePrefix(waveform.dataPath, kMaxWaveformDataSize + 1);
  if (!data) {
    transferLog("Send ended: " + data.message());
    terminate(CARROW_RESULT_INVALID_CONTENT);
    return;
  }
  const size_t length = packWaveform(buffer_, waveform, data.value());
  if (length == 0) {
    terminate(CARROW_RESULT_OUT_OF_RANGE);  // grew beyond the format since the start
    return;
  }
  sendData(length, waveformDataAddress(waveform.number), 0, kWaveformDataSize);
}

void SendMachine::sendElement() {
  if (contentIndex_ == 0 && plan_->elements.empty()) {
    if (fileType() == static_cast<uint8_t>(FileType::Element)) {
      terminate(CARROW_RESULT_SUCCESS);
    } else {
      sendSound();
    }
    return;
  }
  const PlannedItem& element = plan_->elements[contentIndex_];
  Result<std::vector<uint8_t>> data = readDataFilePrefix(element.dataPath, kElementDataSize);
  if (!data) {
    transferLog("Send ended: " + data.message());
    terminate(CARROW_RESULT_INVALID_CONTENT);
    return;
  }
  const size_t length = packElement(buffer_, element, data.value());
  if (length == 0) {
    terminate(CARROW_RESULT_OUT_OF_RANGE);
    return;
  }
  sendData(length, elementDataAddress(element.number), 0, kElementDataSize);
}

void SendMachine::sendSound() {
  if (contentIndex_ == 0 && plan_->sounds.empty()) {
    if (fileType() == static_cast<uint8_t>(FileType::Sound)) {
      terminate(CARROW_RESULT_SUCCESS);
    } else {
      sendProjectPacket(0);
    }
    return;
  }
  const PlannedItem& sound = plan_->sounds[contentIndex_];
  Result<std::vector<uint8_t>> data = readDataFilePrefix(sound.dataPath, kSoundDataSize);
  if (!data) {
    transferLog("Send ended: " + data.message());
    terminate(CARROW_RESULT_INVALID_CONTENT);
    return;
  }
  const size_t length = packSound(buffer_, sound, data.value());
  if (length == 0) {
    terminate(CARROW_RESULT_OUT_OF_RANGE);
    return;
  }
  sendData(length, soundDataAddress(sound.number), 0, kSoundDataSize);
}

void SendMachine::sendProjectPacket(uint16_t packetIndex) {
  if (!plan_->project) {  // only a project send has a project stage
    terminate(CARROW_RESULT_SUCCESS);
    return;
  }
  const PlannedProject& project = *plan_->project;
  if (!fileDataLoaded_) {
    if (!loadEncodedData(project.dataPath, kProjectDataSize)) return;
    packetCount_ = kProjectPacketCount;
  }
  const PacketSlice slice = packetSlice(kProjectDataEncodedSize, fields::kProjectFirstPacketExtra, packetIndex);
  const size_t length = packProjectPacket(buffer_, project, contentNumber(), packetIndex,
                                          std::span(fileData_).subspan(slice.dataOffset, slice.dataSize));
  if (length == 0) {
    terminate(CARROW_RESULT_OUT_OF_RANGE);
    return;
  }
  // The project number's low seven bits, as in the header: a full low byte
  // would not be a valid data byte for numbers above 127.
  sendData(length, projectDataAddress(contentNumber()), packetIndex, getDecodedByteCount(slice.dataSize));
}

bool SendMachine::loadEncodedData(const std::string& path, uint32_t decodedSize) {
  Result<std::vector<uint8_t>> data = readDataFilePrefix(path, decodedSize);
  if (!data) {
    transferLog("Send ended: " + data.message());
    terminate(CARROW_RESULT_INVALID_CONTENT);
    return false;
  }
  if (data->size() < decodedSize) {
    transferLog("Send ended: " + path + " is shorter than its description announces");
    terminate(CARROW_RESULT_INVALID_CONTENT);
    return false;
  }
  fileData_ = encodeSevenBit(data.value());
  fileDataLoaded_ = true;
  return true;
}

bool SendMachine::sendData(size_t length, Address address, uint16_t packetIndex, uint64_t decodedBytes) {
  if (!env_.sendMessage(std::span(buffer_).first(length))) {
    terminate(CARROW_RESULT_NOT_SENT);
    return false;
  }
  totalSentFileSize_ += decodedBytes;
  waitingAddress_ = address;
  waitingPacketIndex_ = packetIndex;
  env_.restartTimeout();
  progress();
  return true;
}

void SendMachine::progress() {
  if (totalFileSize_ == 0) return;
  const double ratio = static_cast<double>(totalSentFileSize_) / static_cast<double>(totalFileSize_) * 100.0;
  const int percent = std::min(100, static_cast<int>(static_cast<unsigned>(std::min(ratio, 100.0))));
  if (percent <= previousProgress_) return;
  env_.report(1, percent, 0);
  previousProgress_ = percent;
}

// ---- Cancel, timeout, end ---------------------------------------------

bool SendMachine::sendCancel() {
  if (!env_.sendsCancelRequest()) return true;
  const size_t length = buildCancelRequest(buffer_);
  if (!env_.sendMessage(std::span(buffer_).first(length))) {
    terminate(CARROW_RESULT_NOT_SENT);
    return false;
  }
  return true;
}

void SendMachine::cancel() {
  if (sending_ && !sendCancel()) return;
  terminate(CARROW_RESULT_CANCELLED_BY_SENDER);
}

void SendMachine::onTimeout() {
  if (!sending_) return;
  if (!sendCancel()) return;
  terminate(CARROW_RESULT_TIMEOUT);
}

void SendMachine::resetPiece() {
  packetCount_ = 0;
  fileData_.clear();
  fileData_.shrink_to_fit();
  fileDataLoaded_ = false;
}

void SendMachine::clear() {
  env_.stopTimeout();
  sending_ = false;
  setDirectoryPath({});
  plan_.reset();
  contentIndex_ = 0;
  resetPiece();
  waitingAddress_ = Address{};
  waitingPacketIndex_ = 0;
  totalFileSize_ = 0;
  totalSentFileSize_ = 0;
  previousProgress_ = 0;
}

void SendMachine::terminate(int result, uint16_t contentNumber) {
  const bool wasSending = sending_;
  if (armed_) {
    env_.closeLink(result == CARROW_RESULT_CANCELLED_BY_SENDER || result == CARROW_RESULT_TIMEOUT);
  }
  armed_ = false;
  clear();
  if (wasSending) env_.report(2, result & 0xFF, contentNumber);
}

}  // namespace carrow
