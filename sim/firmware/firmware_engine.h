// The simulated instrument's side of the firmware update, without a
// transport: it takes what the host sends and answers what the instrument
// would, and tells its transport when the instrument reboots.
//
// Its reading of the host's messages is its own, written from the message
// tables, and so are its reading of the firmware file and of the identity
// settings (firmware_file_view.h; only the seven-bit codec is shared), so
// that a fault of the library cannot hide behind the same fault here. It checks every block header and every data byte it gets
// against the firmware file and keeps what it stored.
//
// Over MIDI every message is a complete SysEx message (block headers and
// data seven-bit encoded in block messages). Over TCP the bytes come as a
// stream: control messages are framed F0 … F7; after a start message the
// next 128 bytes are a block header as it stands in the file, followed by
// its data.
//
// Not thread-safe: one owner (a queue, or a test) drives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"
#include "sim/firmware/firmware_file_view.h"

namespace sim::firmware {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class Transport { Midi, Tcp };

// The instrument's modes (byte 12 of its Identity Reply).
enum class Mode : std::uint8_t { Normal = 0, Loader = 1, Updater = 2 };

// Misbehaviour on request; each stays set until changed.
struct FirmwareFaults {
  bool silent = false;                    // never answers an identity request
  std::optional<std::uint8_t> identityMode;  // reports this mode instead of its own
  bool wrongRevision = false;             // revision bytes of the reply differ
  bool refuseReboot = false;              // reboot reply with result 0, no reboot
  bool refuseModeChange = false;          // mode reply with result 0
  bool shortModeReply = false;            // mode reply without its result byte (10 bytes)
  std::optional<std::uint64_t> errorNoticeAfterPackets;  // error notice instead of the n-th packet's answer
  bool sendUpdaterReadyOverTcp = false;   // TCP: updater-ready message before closing as updater
  bool noCreateConfirm = false;           // never confirms a block
  bool noUpdaterReady = false;            // MIDI: no updater-ready message after the Installer
  bool noModeReply = false;               // a mode change with data 1 goes unanswered
  bool longReplies = false;               // mode and reboot replies one byte longer (12 bytes)
  std::optional<std::uint8_t> updaterIdentityMode;  // reports this mode while it is the updater
};

// One block as the instrument received it.
struct StoredBlock {
  std::string name;
  std::uint32_t dataLength = 0;   // from its header
  std::uint64_t received = 0;     // data bytes received
  std::uint64_t mismatches = 0;   // header or data bytes that differ from the file
  bool foundInFile = false;       // its header is one of the file's
  bool confirmed = false;         // create confirm sent
  std::uint64_t packets = 0;      // data messages (MIDI) or packet requests answered
  std::vector<std::string> problems;  // what was wrong, in words (first few)

  bool intact() const { return foundInFile && mismatches == 0 && received == dataLength && problems.empty(); }
};

class FirmwareEngine {
 public:
  struct Actions {
    std::function<void(const Bytes&)> send;  // a message to the host
    // The instrument reboots into mode: the transport takes it away (MIDI
    // device gone, TCP connection closed) and brings it back later.
    std::function<void(Mode)> reboot;
  };

  FirmwareEngine(Transport transport, std::string firmwarePath, Identity identity, Actions actions);

  // A complete message (MIDI).
  void receiveMessage(ByteView message);
  // Bytes of the TCP stream as they came, and when they came (now when not
  // given): data must come 2 seconds after its header, which the engine
  // holds to within a second (the clock may move while bytes are on
  // their way to it).
  void receiveStream(ByteView bytes, std::optional<plat::Clock::time_point> arrived = std::nullopt);
  // A new TCP connection: the stream starts anew.
  void connectionOpened();
  // After a reboot as updater over MIDI the updater says it is ready once
  // it is back; it says so again until the host asks for its identity.
  bool updaterReadyDue() const { return updaterReadyDue_; }
  // Sends the updater-ready message when it is due.
  void sayUpdaterReady();
  // The transport has brought the instrument back after a reboot: the
  // loader wants 10 seconds from here before it is asked for its identity
  // (MIDI).
  void backFromReboot();

  // Whether the 2-second pause after a header is checked (on by default).
  // Off for a test that moves a manual clock on while real sockets carry
  // the bytes: there a header may be read after the clock has run on.
  void checkHeaderPause(bool check) { checkHeaderPause_ = check; }
  Mode mode() const { return mode_; }
  // An instrument put in a mode this way has been in it for long: no
  // stabilisation pause is owed after an earlier reboot.
  void setMode(Mode mode) {
    mode_ = mode;
    backAt_.reset();
  }
  FirmwareFaults& faults() { return faults_; }
  const std::vector<StoredBlock>& stored() const { return stored_; }
  // Messages of each kind received (for tests): identity requests, reboot
  // requests by boot mode, mode changes, start messages.
  struct Counts {
    std::uint64_t received = 0;  // messages (MIDI) and stream reads (TCP) of any kind
    std::uint64_t identityRequests = 0;
    std::uint64_t rebootRequests[3] = {0, 0, 0};
    std::uint64_t modeChanges = 0;
    std::uint64_t starts = 0;
    std::uint64_t endsOfBlock = 0;
    std::uint64_t unknownMessages = 0;
    std::uint64_t faults = 0;  // the host's faults found (each answered with an error notice, once a block)
  };
  const Counts& counts() const { return counts_; }
  std::vector<std::uint8_t> lastRebootModes() const { return rebootModes_; }
  void clearRecords();

  // Where the file's blocks start, and their headers.
  using FileBlock = FirmwareFileView::Block;
  const std::vector<FileBlock>& fileBlocks() const { return file_.blocks(); }

 private:
  void control(std::uint8_t category, std::uint8_t command, std::optional<std::uint8_t> data);
  void sendControl(std::uint8_t category, std::uint8_t command, std::optional<std::uint8_t> data);
  void midiBlockMessage(ByteView message);
  void beginBlock(const HeaderBytes& header);
  void blockData(ByteView data);
  void problem(const std::string& text);
  void answerPacket();
  void endOfBlock();

  Transport transport_;
  std::string firmwarePath_;
  Identity settings_;
  Actions actions_;
  FirmwareFaults faults_;
  Mode mode_ = Mode::Normal;
  bool writing_ = false;  // a mode change with data 1 was accepted
  FirmwareFileView file_;
  std::optional<std::uint64_t> dataAt_;  // where the current block's next data byte lies in the file
  std::vector<StoredBlock> stored_;
  std::uint64_t packetsAnswered_ = 0;
  bool updaterReadyDue_ = false;  // MIDI: rebooted as updater, ready message at the return
  bool installerConfirmed_ = false;  // since the last reboot request
  bool noticeSent_ = false;          // an error notice for the current block
  bool packetRequested_ = false;     // MIDI: a packet request waits for its packet
  bool awaitingRequest_ = false;     // TCP: a pause point passed in the current read
  std::optional<plat::Clock::time_point> backAt_;
  plat::Clock::time_point headerAt_{};
  plat::Clock::time_point arrived_{};  // of the read being handled (TCP)
  bool checkHeaderPause_ = true;
  Counts counts_;
  std::vector<std::uint8_t> rebootModes_;

  // The TCP stream.
  enum class StreamPart { Messages, Header, Data };
  StreamPart part_ = StreamPart::Messages;
  Bytes pending_;  // an unfinished control message, or header bytes
  std::uint64_t sincePause_ = 0;
  // MIDI packet groups: what the next data message must carry.
  std::uint32_t groupCount_ = 0;
  std::uint32_t groupIndex_ = 0;
};

}  // namespace sim::firmware
