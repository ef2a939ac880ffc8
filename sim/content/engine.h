// The instrument's side of the content-transfer protocol, as a plain state
// machine: complete messages from the host go in, the messages the
// instrument answers with come out. It knows nothing of MIDI, sockets,
// threads or time, so any transport can carry it (the virtual MIDI link of
// midi_link.h, a TCP server) and tests can drive it message by message.
//
// What it does:
//  - receives content the host sends (dump header, then samples, waveforms,
//    elements, sounds, project packets), checking every message against its
//    layout and the protocol order; acknowledges each one and stores the
//    finished content in its slot. The last acknowledge of a sound or an
//    element carries the slot number it was stored under.
//  - answers a request with a dump header and the pieces in protocol order,
//    one per acknowledge (stop-and-wait); an empty slot is answered with the
//    "nothing to send" header.
//  - starts transfers itself: a request to a host prepared to send, and a
//    push of a slot to a host prepared to receive.
//  - makes the faults of faults.h when told to.
//
// A message the simulator refuses is acknowledged with 7 (checksum), 127
// (out of protocol order) or kResultMalformed (wrong length or fields), and
// the transfer ends on the instrument's side; every end is recorded with its
// reason in words (transfers()).
//
// Not thread-aware: one owner calls it, one call at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sim/content/content.h"
#include "sim/content/faults.h"
#include "sim/content/slot_store.h"
#include "sim/content/wire.h"

namespace sim::content {

enum class Direction { FromHost, ToHost };

enum class Outcome {
  Completed,         // content stored (from host) or every piece acknowledged (to host)
  NothingToSend,     // an empty slot was asked for and the header acknowledged
  Refused,           // the simulator refused a message (result says how) or injected an error
  HostRefused,       // the host acknowledged with a non-zero result (result holds it)
  HostCancelled,     // the host sent its cancel request
  CancelNoticeSent,  // a cancel notice was injected
  HostChecksumError, // an acknowledge from the host had a wrong checksum
  Replaced,          // a new header or request began before this transfer ended
};
const char* outcomeName(Outcome outcome);

struct TransferRecord {
  Direction direction = Direction::FromHost;
  FileType type = FileType::Sound;
  std::uint16_t number = 0;
  Outcome outcome = Outcome::Completed;
  std::uint8_t result = 0;  // acknowledge result involved, when there is one
  std::string detail;       // in words
};

// One message through the engine, in either direction.
struct MessageRecord {
  Direction direction = Direction::FromHost;
  Address address;            // offsets 8-10 (6-8 of a request)
  std::uint16_t packetIndex = 0;  // of bulk messages with packets
  std::size_t size = 0;
  std::optional<std::uint8_t> acknowledgeResult;  // for acknowledges
  Bytes bytes;  // the whole message, while recordBytes is on (else empty)
};

class ContentEngine {
 public:
  using Messages = std::vector<Bytes>;

  explicit ContentEngine(SlotStore& store);

  // One complete message from the host (F0 … F7). Answers what the
  // instrument sends back, in order (often one message, sometimes none).
  Messages onMessage(ByteView message);

  // Asks a host that is prepared to send for content; what it sends is
  // stored in the slot (type, number). Ends any transfer in progress.
  Messages startRequest(FileType type, std::uint16_t number);
  // Pushes a slot to a host that is prepared to receive (a host completes a
  // push as a project). Empty when the slot is empty; ends any transfer in
  // progress otherwise.
  Messages startPush(FileType type, std::uint16_t number);

  // Faults: armed here, each fires once (see faults.h).
  FaultPlan& faults() { return faults_; }

  // The slot number answered in the last acknowledge of a sound or element,
  // and used to store it, instead of the number the host addressed.
  void setStoredNumberOverride(std::optional<std::uint16_t> number) { storedNumberOverride_ = number; }

  // True while a transfer is in progress on the instrument's side.
  bool busy() const { return receiving_.has_value() || sending_.has_value(); }
  const std::vector<TransferRecord>& transfers() const { return transfers_; }
  // Every message since the last clearRecords (a record is a few dozen
  // bytes; clear them between runs of a long session).
  const std::deque<MessageRecord>& messages() const { return messages_; }
  void clearRecords();
  // Records also keep the messages' bytes (replays of a run).
  void setRecordBytes(bool on) { recordBytes_ = on; }

  SlotStore& store() { return store_; }

 private:
  struct PlanStep {
    Ah kind;
    std::size_t item = 0;        // index within its kind
    std::uint16_t packet = 0;    // samples and project
  };
  // Messages counted per kind (index = AH) and in all (index 0), for triggers.
  using Counts = std::vector<std::uint32_t>;

  // Content coming from the host.
  struct ReceiveSession {
    FileType type = FileType::Sound;
    std::uint16_t number = 0;
    Address headerAddress;
    bool awaitingHeader = false;  // a request of ours waits for its header
    std::vector<std::uint32_t> sampleSizes;
    std::size_t expectWaveforms = 0, expectElements = 0, expectSounds = 0;
    bool expectProject = false;
    Bundle bundle;
    // The sample or project being collected packet by packet.
    bool collecting = false;
    Address collectAddress;
    std::uint16_t packetCount = 0, nextPacket = 0;
    Bytes collected;
    SamplePiece sample;
    ProjectPiece project;
    Counts counts = Counts(16, 0);
  };

  // Content going to the host.
  struct SendSession {
    Bundle bundle;
    Address headerAddress;
    bool nothingToSend = false;
    std::vector<PlanStep> plan;
    std::size_t next = 0;
    Address waitAddress;
    std::uint16_t waitPacket = 0;
    // Encoded data of the sample (index) or project (SIZE_MAX) being sent.
    std::optional<std::size_t> encodedOf;
    Bytes encoded;
    Counts counts = Counts(16, 0);
  };

  Messages bulkFromHost(ByteView m);
  Messages acknowledgeFromHost(ByteView m);
  Messages headerFromHost(ByteView m);
  Messages pieceFromHost(ByteView m);
  Messages requestFromHost(Address address);
  // Acknowledges an accepted message (with the faults that apply to it).
  Messages acceptWith(ByteView m, Ah kind, Counts& counts, std::uint16_t contentNumber);
  Messages refuse(ByteView m, std::uint8_t result, std::string why);
  // Takes one data message into the session; an error result and its
  // reason when the message is refused.
  struct Refusal {
    std::uint8_t result;
    std::string why;
  };
  std::optional<Refusal> takePiece(ByteView m, Ah kind);
  std::optional<Ah> nextExpected() const;
  std::optional<Refusal> commit(std::uint16_t& storedNumber);
  Messages beginSend(const Bundle& bundle, Address headerAddress, bool nothingToSend);
  Messages sendNext();
  Bytes buildStep(const PlanStep& step);
  void endReceive(Outcome outcome, std::uint8_t result, std::string detail);
  void endSend(Outcome outcome, std::uint8_t result, std::string detail);
  void endAll(const std::string& why);
  void record(Direction d, ByteView m);
  Messages sent(Messages messages);
  std::optional<Messages> injectedError(ByteView m, Ah kind, const Counts& counts);
  static bool matches(const Trigger& trigger, Ah kind, const Counts& counts);
  static bool fires(std::optional<Trigger>& trigger, Ah kind, const Counts& counts);

  SlotStore& store_;
  FaultPlan faults_;
  std::optional<std::uint16_t> storedNumberOverride_;
  std::vector<TransferRecord> transfers_;
  std::deque<MessageRecord> messages_;
  bool recordBytes_ = false;
  std::optional<ReceiveSession> receiving_;
  std::optional<SendSession> sending_;
};

}  // namespace sim::content
