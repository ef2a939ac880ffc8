// The sender's state machine: a dump header, then every piece in protocol
// order (samples in packets, waveforms, elements, sounds, project packets),
// each sent when the previous message has been acknowledged, and one end
// reported to the host. Started by the host, or by a request from the
// instrument after a preparation.
//
// A piece of several packets has its next packet read, encoded and packed
// as soon as the current one has gone out, in a second buffer, so that the
// acknowledge finds it ready: the work of a packet overlaps the round trip
// of the one before. What that packing finds wrong (a data file that has
// shrunk) ends the send only when the acknowledge it waited for arrives,
// as if the packet had been packed then. A piece's first message is always
// packed when it is due: its data file is opened then.
//
// Single-threaded: every call comes from the transfer's queue (or a test).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transfer/engine/content_packer.h"
#include "transfer/engine/data_file.h"
#include "transfer/engine/send_plan.h"
#include "transfer/engine/transfer_environment.h"
#include "transfer/engine/transfer_progress.h"
#include "transfer/framing/messages.h"
#include "transfer/framing/protocol.h"
#include "transfer/transfer_base.h"

namespace carrow {

class SendMachine : public FileTransferBase {
 public:
  explicit SendMachine(TransferEnvironment& environment);

  // Host start. directory null reads as empty. Returns 0 when the header
  // has been sent, else the refusing result (nothing sent, no report).
  int start(const std::optional<std::string>& directory, uint8_t fileType, uint16_t number, int soundCount,
            int elementCount, int waveformCount, int sampleCount);

  // Arms (or disarms) the sender for one request from the instrument.
  // Refused (false) while a send runs, and for enable with no directory.
  bool prepare(bool enable, const std::optional<std::string>& directory);

  // Host cancel: a running send sends the cancel request and ends with 32;
  // otherwise a prepared sender is disarmed without a report.
  void cancel();

  // A message from the link (an acknowledge or a request; others ignored).
  void onMessage(std::span<const uint8_t> message);

  void onTimeout();

  bool sending() const { return sending_; }
  bool armed() const { return armed_; }

 private:
  enum class Outcome { Sent, Ended };

  void handleAcknowledge(std::span<const uint8_t> message);
  void handleRequest(std::span<const uint8_t> message);

  // Sends the header of plan and, on success, makes it the running send.
  bool beginSend(SendPlan plan);

  // The stages of a send, in the order stagesOf gives for its file type.
  enum class Stage { Samples, Waveforms, Elements, Sounds, Project };
  struct ItemKind;
  static std::span<const Stage> stagesOf(FileType type);
  static const ItemKind& itemKind(Stage stage);  // waveforms, elements, sounds
  size_t piecesOf(Stage stage) const;

  // Starts stage (an index into stagesOf), skipping stages with nothing to
  // send; past the last one the send ends with success.
  void beginStage(size_t stage);
  // After the acknowledge of the message sent last: its next packet, the
  // next piece of the stage, the next stage, or the end.
  void sendNext(const Acknowledge& ack);
  void sendPiece(uint16_t packetIndex);
  void sendSamplePacket(uint16_t packetIndex);
  void sendItem(Stage stage);
  void sendProjectPacket(uint16_t packetIndex);

  // A packet of the sample or project being sent, packed into a buffer.
  struct PackedPacket {
    uint16_t packetIndex = 0;
    size_t length = 0;  // 0 when it could not be packed
    Address address;
    uint64_t decodedBytes = 0;  // counted for progress
    int result = 0;             // when not packed: the result the send ends with
    std::string reason;         // when not packed: why, for the log (may be empty)
  };
  PackedPacket packPacket(uint16_t packetIndex, std::span<uint8_t> out);
  // Sends packet packetIndex of the open data file's piece (the one packed
  // ahead when it is that one), then packs the piece's next packet ahead.
  void sendPacket(uint16_t packetIndex);

  // Hands the message in the buffer to the link and records what it waits
  // for; on a refusal ends with 51.
  bool sendData(size_t length, Address address, uint16_t packetIndex, uint64_t decodedBytes);
  // Opens the data file of the piece being sent; on failure ends the send.
  bool openDataFile(const std::string& path, uint32_t decodedSize);
  // The cancel request, when the link carries one; false when it was not
  // accepted (the send has then ended with 51).
  bool sendCancel();
  void resetPiece();
  // The send state back to idle (the link is left as it is).
  void clear();
  void terminate(int result, uint16_t contentNumber = 0);

  // The buffer of the message sent last, and the other one, which holds
  // the packet packed ahead (nextPacket_).
  std::span<uint8_t> buffer() { return buffers_[current_]; }
  std::span<uint8_t> otherBuffer() { return buffers_[current_ ^ 1]; }

  TransferEnvironment& env_;
  std::array<std::array<uint8_t, kMessageBufferSize>, 2> buffers_{};
  size_t current_ = 0;

  bool armed_ = false;    // the link is open: prepared or sending
  bool sending_ = false;  // a send runs

  std::optional<SendPlan> plan_;
  size_t stage_ = 0;  // into stagesOf(fileType)
  size_t contentIndex_ = 0;
  uint16_t packetCount_ = 0;
  EncodedDataFile fileData_;  // the data file of the sample or project being sent
  std::optional<PackedPacket> nextPacket_;  // packed ahead, in otherBuffer()
  Address waitingAddress_;
  uint16_t waitingPacketIndex_ = 0;

  TransferProgress progress_;
};

}  // namespace carrow
