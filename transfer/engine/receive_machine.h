// The receiver's state machine: a dump request (or a prepared push), the
// dump header, then every piece in protocol order, each written to the
// receive directory and acknowledged, and on success the finished
// directory moved to its final name; one end reported to the host.
//
// Messages from the instrument are outside input: every message's length
// is checked before a field is read, and a message that is malformed or
// breaks the protocol order is refused with an acknowledge and ends the
// receive. Files are written only inside the receive directory, under the
// fixed content file names.
//
// Single-threaded: every call comes from the transfer's queue (or a test).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transfer/content/receive_folder.h"
#include "transfer/engine/content_packer.h"
#include "transfer/engine/content_unpacker.h"
#include "transfer/engine/transfer_environment.h"
#include "transfer/engine/transfer_progress.h"
#include "transfer/framing/address.h"
#include "transfer/transfer_base.h"

namespace carrow {

class ReceiveMachine : public FileTransferBase {
 public:
  explicit ReceiveMachine(TransferEnvironment& environment);

  // Host request. Strings null are refused with 49. Returns 0 when the dump
  // request has been sent, else the refusing result (no report).
  int request(uint8_t fileType, uint16_t number, const std::optional<std::string>& destination,
              const std::optional<std::string>& projectUuid);

  // Arms (or disarms) the receiver for one push from the instrument.
  // Refused (false) while a receive runs, and for enable with no directory.
  bool prepare(bool enable, const std::optional<std::string>& directory);

  // Host cancel: reports 33 once. The instrument hears of it from the
  // refusing acknowledge to its next message (or the link is closed at
  // once, as the link prefers). Without a receive it still reports 33.
  void hostCancel();

  void onMessage(std::span<const uint8_t> message);
  void onTimeout();

  bool armed() const { return armed_; }
  bool hostCancelled() const { return hostCancelled_; }

 private:
  enum class Kind { Sample, Waveform, Element, Sound, Project };

  void handleHeader(std::span<const uint8_t> message);
  void handleCancelNotice(std::span<const uint8_t> message);
  // A packet of a sample or of the project (kind Sample or Project).
  void receiveSeries(std::span<const uint8_t> message, Kind kind);
  template <typename Unpack, typename Counter>
  void receiveItem(std::span<const uint8_t> message, Kind kind, uint8_t type, Unpack unpack, Counter& received);

  // How many pieces of a kind this receive takes, and whether every piece
  // that must come before one of kind has come.
  uint32_t expected(Kind kind) const;
  uint32_t received(Kind kind) const;
  bool earlierKindsComplete(Kind kind) const;
  // The piece may come now: kinds before it complete, fewer than expected
  // received, no packet series of another piece open.
  bool mayReceive(Kind kind) const;

  // Decodes one packet's data into the open series' data file; false
  // (refused, ended) when it does not follow on, overfills the announced
  // size or cannot be written.
  bool appendPacket(std::span<const uint8_t> message, uint16_t count, uint16_t index, size_t dataOffset);

  // Acknowledges message with result; false when the link refused it (the
  // receive has then ended with 51).
  bool acknowledge(std::span<const uint8_t> message, uint8_t result);
  bool sendAcknowledge(std::span<const uint8_t> message, uint8_t result);
  // Refuses message with acknowledge result and ends with end.
  void refuse(std::span<const uint8_t> message, uint8_t acknowledgeResult, int end);
  // Writes a description as the piece name in the receive folder.
  template <typename Description>
  Status writePiece(const std::string& name, const Description& description) const;
  // At an accepted header: what an earlier receive left in the receive
  // folder dealt with (requests), the folder opened. False (logged) when
  // it cannot be.
  bool prepareFolder();
  // Puts back or removes what a final move into targetUuid_ left set
  // aside on a file system without the exchange of names (logged).
  void settleEarlierCopies();
  // The last piece is written: move the directory, acknowledge, remove
  // what the move replaced, end; a last acknowledge the link refuses
  // undoes the move and ends with 51.
  void complete(std::span<const uint8_t> message);
  // What follows every acknowledge sent: the timeout restarted, progress.
  void acknowledged();
  void reportStart();

  void clear();
  // Ends the receive: link closed, state cleared, report (unless silent).
  void terminate(int result, bool report = true, bool abortive = false);

  TransferEnvironment& env_;

  bool armed_ = false;           // the link is open: prepared or requested
  bool push_ = false;            // armed for a push rather than by a request
  bool ignoresAddress_ = false;  // a push was prepared: headers of any address are taken (kept for good)
  bool headerAccepted_ = false;
  bool hostCancelled_ = false;   // reported 33, waiting for the instrument's next message
  bool startReported_ = false;   // state 0 has been reported for this receive

  // The receive folder: folderName_ inside destination_ ("tmp" inside the
  // requested destination; a prepared push's own directory inside its
  // parent), open from the accepted header on.
  std::string destination_;
  std::string folderName_;
  ReceiveFolder folder_;

  Address waitingHeaderAddress_;
  uint32_t allSampleCount_ = 0;
  uint16_t allSoundCount_ = 0;
  uint16_t allElementCount_ = 0;
  uint16_t allWaveformCount_ = 0;
  uint32_t receivedSampleCount_ = 0;
  uint16_t receivedSoundCount_ = 0;
  uint16_t receivedElementCount_ = 0;
  uint16_t receivedWaveformCount_ = 0;
  bool projectReceived_ = false;
  std::vector<uint32_t> sampleDataSizes_;

  // The packet series being collected (a sample or the project).
  std::optional<Kind> collecting_;
  uint16_t seriesPacketCount_ = 0;
  uint32_t seriesNextIndex_ = 0;
  uint64_t seriesExpectedSize_ = 0;  // encoded bytes announced
  uint64_t seriesReceivedSize_ = 0;  // encoded bytes taken so far
  // Decodes the series' packets as they come, straight into its data file
  // (open in folder_); a piece's data is never held whole.
  SevenBitStreamDecoder decoder_;

  std::string targetUuid_;
  TransferProgress progress_;

  std::array<uint8_t, 32> ackBuffer_{};
};

}  // namespace carrow
