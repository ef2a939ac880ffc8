/*
 * Plays the instrument's part in a firmware update and notes where the host departs from the
 * expected sequence. Over TCP, receiveStream cuts the byte stream into control messages, block
 * headers and block data; over MIDI, receiveMessage gets whole messages and passes block messages
 * to midiBlockMessage. Both paths meet in beginBlock, blockData and endOfBlock, which work on the
 * last entry of stored_, while control moves the mode on and triggers reboots. An update runs in
 * this order: reboot request into the loader, mode change 1, header and data of the Installer,
 * mode change 0 into the updater, then the other blocks in the same way.
 */
#include "sim/firmware/firmware_engine.h"

#include "sevenbit/sevenbit.h"

#include <algorithm>
#include <array>
#include <utility>

namespace sim::firmware {
namespace {

constexpr std::uint8_t kStart = 0xF0;
constexpr std::uint8_t kEnd = 0xF7;
constexpr std::array<std::uint8_t, 7> kControl{0xF0, 0x43, 0x10, 0x7F, 0x1C, 0x0C, 0x64};
constexpr std::array<std::uint8_t, 6> kIdentityRequest{0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};
constexpr std::array<std::uint8_t, 5> kBlockStart{0xF0, 0x43, 0x00, 0x7F, 0x1C};
constexpr std::size_t kHeaderSize = 128;
constexpr std::uint32_t kGroup = 262144;
constexpr std::uint32_t kPacket = 3500;
constexpr std::uint64_t kTcpPause = std::uint64_t{1} << 26;
constexpr std::size_t kLongestControl = 64;
constexpr std::size_t kMaxProblems = 8;
constexpr plat::Clock::duration kStabilization = std::chrono::seconds(10);
constexpr plat::Clock::duration kHeaderPause = std::chrono::seconds(2);
// Taken off kHeaderPause, so data is reported only when it comes less than 2 - 1 = 1 second after
// its header.
constexpr plat::Clock::duration kClockSlack = std::chrono::seconds(1);

template <std::size_t N>
bool startsWith(ByteView bytes, const std::array<std::uint8_t, N>& prefix) {
  // The size test comes first so that std::equal does not read past the end of a message shorter
  // than the prefix.
  return bytes.size() >= N && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Number of packets the next group must announce, given the bytes still due. A full group takes
// 75, since 74 packets carry 259000 bytes and the 75th the last 3144. A shorter rest is rounded
// up: 7001 bytes give (7001 + 3499) / 3500 = 3.
std::uint32_t expectedGroupCount(std::uint64_t remaining) {
  if (remaining == 0) return 0;
  if (remaining >= kGroup) return 75;
  return static_cast<std::uint32_t>((remaining + kPacket - 1) / kPacket);
}

}  // namespace

// file_ is built from the member firmwarePath_, because the parameter has been moved from by then.
// This relies on firmwarePath_ being declared before file_ in the class.
FirmwareEngine::FirmwareEngine(Transport transport, std::string firmwarePath, Identity identity, Actions actions)
    : transport_(transport),
      firmwarePath_(std::move(firmwarePath)),
      settings_(identity),
      actions_(std::move(actions)),
      file_(firmwarePath_) {}

// Mode, writing state and stream position stay as they are. Call it between blocks: over TCP,
// arriving data is booked on stored_.back(), which has to exist. Resetting packetsAnswered_ makes
// errorNoticeAfterPackets count from the start again.
void FirmwareEngine::clearRecords() {
  stored_.clear();
  counts_ = Counts{};
  rebootModes_.clear();
  packetsAnswered_ = 0;
}

// Books a fault of the host on the latest block. A placeholder entry takes faults found before any
// block, so that stored_.back() exists. Texts stop at kMaxProblems, but counts_.faults goes on
// counting.
void FirmwareEngine::problem(const std::string& text) {
  if (stored_.empty()) {
    StoredBlock none;
    none.name = "(none)";
    stored_.push_back(none);
  }
  if (stored_.back().problems.size() < kMaxProblems) stored_.back().problems.push_back(text);
  ++counts_.faults;
  // The instrument answers what it cannot take with an error notice, once
  // a block, and the host's update fails on it.
  if (!noticeSent_) {
    noticeSent_ = true;
    sendControl(1, 5, std::nullopt);
  }
}

void FirmwareEngine::backFromReboot() { backAt_ = plat::clock().now(); }

// Builds a message of 10 bytes without data and 11 with it, the lengths receiveMessage also goes
// by when it reads the host's control messages. longReplies lengthens just those with data, to 12.
void FirmwareEngine::sendControl(std::uint8_t category, std::uint8_t command, std::optional<std::uint8_t> data) {
  Bytes message(kControl.begin(), kControl.end());
  message.push_back(category);
  message.push_back(command);
  if (data) message.push_back(*data);
  if (data && faults_.longReplies) message.push_back(0x00);
  message.push_back(kEnd);
  if (actions_.send) actions_.send(message);
}

void FirmwareEngine::sayUpdaterReady() {
  if (updaterReadyDue_ && mode_ == Mode::Updater) sendControl(2, 0, std::nullopt);
}

// Drops a half-read message or header of the former connection. Mode, writing_ and stored blocks
// outlive the connection.
void FirmwareEngine::connectionOpened() {
  part_ = StreamPart::Messages;
  pending_.clear();
}

void FirmwareEngine::receiveMessage(ByteView message) {
  ++counts_.received;
  // With equal sizes the prefix test compares the whole message, its closing F7 included.
  if (message.size() == kIdentityRequest.size() && startsWith(message, kIdentityRequest)) {
    ++counts_.identityRequests;
    // Cleared before the checks below, so a request that gets no reply also ends the repeated
    // updater-ready message.
    updaterReadyDue_ = false;
    if (transport_ == Transport::Midi && mode_ == Mode::Loader && backAt_ &&
        plat::clock().now() - *backAt_ < kStabilization) {
      // The loader needs its 10 seconds after it is back before it answers.
      const double after = std::chrono::duration<double>(plat::clock().now() - *backAt_).count();
      problem("identity asked " + std::to_string(after) + " s after the loader came back, before its 10 s");
      return;
    }
    if (faults_.silent) return;
    std::uint8_t mode = faults_.identityMode.value_or(static_cast<std::uint8_t>(mode_));
    // Applied after identityMode, so it wins while the updater runs.
    if (mode_ == Mode::Updater && faults_.updaterIdentityMode) mode = *faults_.updaterIdentityMode;
    // Flipping the lowest bit gives a revision that surely differs and still fits in seven bits if
    // the original did.
    const std::uint8_t revision11 = static_cast<std::uint8_t>(settings_.revision[0] ^ (faults_.wrongRevision ? 1 : 0));
    Bytes reply{0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x43, settings_.family[0], settings_.family[1], settings_.model[0],
                settings_.model[1], 0x00, revision11, mode, settings_.revision[1], kEnd};
    if (actions_.send) actions_.send(reply);
    return;
  }
  // Ten bytes are the seven of kControl, category, command and F7. Only a message of exactly 11
  // bytes carries a data byte; a longer one is passed on without data, so a mode change or reboot
  // request of 12 bytes ends up among the unknown messages.
  if (startsWith(message, kControl) && message.size() >= 10 && message.back() == kEnd) {
    std::optional<std::uint8_t> data;
    if (message.size() == 11) data = message[9];
    control(message[7], message[8], data);
    return;
  }
  if (transport_ == Transport::Midi && startsWith(message, kBlockStart)) {
    midiBlockMessage(message);
    return;
  }
  ++counts_.unknownMessages;
}

// Changes of mode_ and the other state are made before actions_.reboot is called, and replies are
// sent before it, because the transport takes the link away on that call.
void FirmwareEngine::control(std::uint8_t category, std::uint8_t command, std::optional<std::uint8_t> data) {
  if (category == 0 && command == 0 && data) {  // mode change
    ++counts_.modeChanges;
    if (*data == 1) {
      // Returns before writing_ is set, so a block header sent after this is reported as coming
      // before the mode change.
      if (faults_.noModeReply) return;
      if (mode_ == Mode::Normal) {
        // The normal firmware takes no mode change: only the loader and the
        // updater write blocks.
        problem("mode change to writing while running the normal firmware");
        sendControl(0, 2, 0);
        return;
      }
      if (faults_.shortModeReply) {
        sendControl(0, 2, std::nullopt);
      } else if (faults_.refuseModeChange) {
        sendControl(0, 2, 0);
      } else {
        writing_ = true;
        sendControl(0, 2, 1);
      }
      return;
    }
    // Any data value other than 1 lands here and ends writing. No reply goes out; the reboot is
    // what the host notices. In normal mode nothing further happens.
    writing_ = false;
    if (mode_ == Mode::Loader && !installerConfirmed_) {
      // Without a stored Installer the loader restarts as the loader.
      problem("mode change 0 in the loader without a confirmed Installer");
      if (actions_.reboot) actions_.reboot(mode_);
    } else if (mode_ == Mode::Loader) {
      // The Installer is in: the instrument restarts as updater.
      mode_ = Mode::Updater;
      if (transport_ == Transport::Midi) {
        // The device goes away and comes back as the updater, which then
        // says it is ready.
        updaterReadyDue_ = !faults_.noUpdaterReady;
        if (actions_.reboot) actions_.reboot(mode_);
      } else {
        if (faults_.sendUpdaterReadyOverTcp) sendControl(2, 0, std::nullopt);
        if (actions_.reboot) actions_.reboot(mode_);
      }
    } else if (mode_ == Mode::Updater) {
      mode_ = Mode::Normal;
      if (actions_.reboot) actions_.reboot(mode_);
    }
    return;
  }
  if (category == 0 && command == 6 && data) {  // reboot request
    // rebootRequests has entries for 0 to 2 only; larger values are still kept in rebootModes_.
    if (*data < 3) ++counts_.rebootRequests[*data];
    rebootModes_.push_back(*data);
    const std::uint8_t loaderMode = transport_ == Transport::Midi ? 1 : 2;
    if (*data != 0 && *data != loaderMode) {
      // Boot mode 1 is the loader over MIDI, 2 the loader over TCP.
      problem("reboot request with boot mode " + std::to_string(*data) + " over " +
              (transport_ == Transport::Midi ? "MIDI" : "TCP"));
      sendControl(0, 7, 0);
      return;
    }
    if (faults_.refuseReboot) {
      sendControl(0, 7, 0);
      return;
    }
    sendControl(0, 7, 1);
    mode_ = *data == 0 ? Mode::Normal : Mode::Loader;
    writing_ = false;
    // Each reboot request makes the loader want the Installer anew, whatever an earlier update
    // stored.
    installerConfirmed_ = false;
    noticeSent_ = false;
    updaterReadyDue_ = false;
    part_ = StreamPart::Messages;
    if (actions_.reboot) actions_.reboot(mode_);
    return;
  }
  if (category == 1 && command == 2) {  // end of block data (MIDI)
    ++counts_.endsOfBlock;
    // Taking the flag back lets one request cover one packet or one end of block. The last packet
    // is answered with a request too, and that one permits the end message. An empty block uses
    // the request sent for its header.
    if (transport_ == Transport::Midi && !std::exchange(packetRequested_, false)) {
      problem("end of block data before the instrument asked for it");
    }
    endOfBlock();
    return;
  }
  if (category == 2 && command == 3) {  // start (TCP)
    ++counts_.starts;
    if (transport_ == Transport::Tcp) {
      part_ = StreamPart::Header;
      pending_.clear();
    }
    return;
  }
  ++counts_.unknownMessages;
}

// Reached by the host's end message, and over TCP also by receiveStream or beginBlock as soon as
// the announced length is in.
void FirmwareEngine::endOfBlock() {
  if (stored_.empty()) {
    problem("end of block data without a block");
    return;
  }
  StoredBlock& block = stored_.back();
  if (block.received != block.dataLength) {
    problem("block ended after " + std::to_string(block.received) + " of " + std::to_string(block.dataLength) +
            " bytes");
  }
  // Leaves installerConfirmed_ unset as well, so the mode change 0 that follows restarts the
  // loader instead of the updater.
  if (faults_.noCreateConfirm) return;
  block.confirmed = true;
  if (block.name == "Installer" && mode_ == Mode::Loader) installerConfirmed_ = true;
  sendControl(1, 3, std::nullopt);
}

void FirmwareEngine::midiBlockMessage(ByteView message) {
  // F0 43 00 7F 1C, count (2), 0C 64 02, kind, packets (2), index (2),
  // payload, checksum, F7.
  if (message.size() < 17 || message.back() != kEnd || message[7] != 0x0C || message[8] != 0x64 ||
      message[9] != 0x02) {
    problem("malformed block message");
    return;
  }
  const std::size_t n = message.size();
  const std::uint32_t byteCount = (std::uint32_t{message[5]} << 7) | message[6];
  // The count leaves out nine bytes: the five of kBlockStart, the two count bytes, the checksum
  // and F7. A message of 4017 bytes must say 4008, sent as 31 and 40 (31 * 128 + 40).
  if (byteCount != n - 9) problem("block message byte count " + std::to_string(byteCount) + " for " + std::to_string(n));
  unsigned sum = 0;
  for (std::size_t i = 7; i < n - 2; ++i) sum += message[i];
  // Brings the sum from byte 7 through the payload up to a multiple of 128. A sum of 300 leaves
  // 44, so the checksum is 84, and 384 = 3 * 128. A remainder of 0 needs its own case, as 128 does
  // not fit in seven bits.
  const std::uint8_t checksum = static_cast<std::uint8_t>((sum & 0x7F) == 0 ? 0 : 128 - (sum & 0x7F));
  if (message[n - 2] != checksum) problem("block message with a wrong checksum");
  const std::uint32_t count = (std::uint32_t{message[11]} << 7) | message[12];
  const std::uint32_t index = (std::uint32_t{message[13]} << 7) | message[14];
  // 15 bytes stand before the payload and 2 after it; the size check above keeps this from going
  // below zero.
  const std::size_t encoded = n - 17;
  Bytes payload(encoded);
  const std::uint16_t decoded = decode7BitArrayToBinary(message.data() + 15, static_cast<std::uint16_t>(encoded),
                                                        payload.data());
  payload.resize(decoded);

  if (message[10] == 1) {
    if (payload.size() != kHeaderSize || count != 1 || index != 0) problem("malformed block header message");
    HeaderBytes header{};
    // A payload of the wrong size still starts a block: a short one is filled up with zeros, a
    // long one cut at 128 bytes.
    std::copy_n(payload.begin(), std::min(payload.size(), kHeaderSize), header.begin());
    beginBlock(header);
    return;
  }
  if (message[10] != 2 || stored_.empty()) {
    problem("block data without a header");
    return;
  }
  const StoredBlock& block = stored_.back();
  if (!std::exchange(packetRequested_, false)) problem("a data packet before the instrument asked for it");
  // At most 3500 bytes, never across a 262144-byte group boundary, never
  // past the block's end.
  const std::uint64_t expectedSize =
      std::min<std::uint64_t>({kPacket, kGroup - block.received % kGroup, block.dataLength - block.received});
  if (payload.size() != expectedSize) {
    problem("a data packet of " + std::to_string(payload.size()) + " bytes at byte " + std::to_string(block.received) +
            " where " + std::to_string(expectedSize) + " were due");
  }
  // Must run before blockData raises received. A block of 300000 bytes announces 75 packets in its
  // first group; 37856 bytes then remain, so the second announces 11.
  if (groupIndex_ == 0) groupCount_ = expectedGroupCount(block.dataLength - block.received);
  if (count != groupCount_ || index != groupIndex_) {
    problem("packet " + std::to_string(index) + "/" + std::to_string(count) + " where " +
            std::to_string(groupIndex_) + "/" + std::to_string(groupCount_) + " was due");
  }
  groupIndex_ = groupIndex_ + 1 >= groupCount_ ? 0 : groupIndex_ + 1;
  ++stored_.back().packets;
  blockData(payload);
  answerPacket();
}

// Over MIDI the header is answered here too, so errorNoticeAfterPackets = 1 hits the header and 2
// the first data packet. Over TCP one answer falls due at each 64 MiB pause. The count runs on
// across blocks.
void FirmwareEngine::answerPacket() {
  ++packetsAnswered_;
  if (faults_.errorNoticeAfterPackets && packetsAnswered_ == *faults_.errorNoticeAfterPackets) {
    sendControl(1, 5, std::nullopt);
    return;
  }
  packetRequested_ = true;
  sendControl(1, 0, std::nullopt);
}

void FirmwareEngine::beginBlock(const HeaderBytes& header) {
  StoredBlock block;
  block.name = headerName(header);
  block.dataLength = headerDataLength(header);
  const auto& blocks = file_.blocks();
  const auto found = std::find_if(blocks.begin(), blocks.end(), [&](const FileBlock& f) { return f.header == header; });
  block.foundInFile = found != blocks.end();
  const bool installer = block.name == "Installer";
  // The loader takes nothing but the Installer; the updater takes every block except Installer and
  // Boot.
  const bool takenHere = installer ? mode_ == Mode::Loader : (mode_ == Mode::Updater && block.name != "Boot");
  // Added before the checks, and noticeSent_ cleared, so that the problems found below belong to
  // this block and it gets an error notice of its own.
  stored_.push_back(block);
  noticeSent_ = false;
  // Over TCP the time of the read counts, not the time of handling, so a wait in a queue does not
  // distort the measured pause.
  headerAt_ = transport_ == Transport::Tcp ? arrived_ : plat::clock().now();
  if (!writing_) problem("block header before the mode change");
  if (!takenHere) problem("block \"" + block.name + "\" where the instrument does not take it");
  // Without a firmware file (a served instrument started without one) there
  // is nothing to look the header up in: the bytes are taken unchecked.
  if (!block.foundInFile && !blocks.empty()) problem("header not found in the firmware file");
  groupIndex_ = 0;
  groupCount_ = 0;
  sincePause_ = 0;
  dataAt_.reset();
  if (block.foundInFile) dataAt_ = found->offset + kHeaderSize;
  if (transport_ == Transport::Midi) {
    answerPacket();
    return;
  }
  part_ = block.dataLength == 0 ? StreamPart::Messages : StreamPart::Data;
  // No data will follow to end an empty block in receiveStream, so it is ended here.
  if (block.dataLength == 0) endOfBlock();
}

void FirmwareEngine::blockData(ByteView data) {
  StoredBlock& block = stored_.back();
  if (block.received + data.size() > block.dataLength) {
    problem("more data than the header announced");
  }
  // Compare with the file in pieces.
  std::array<std::uint8_t, 4096> expected;
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t n = std::min(expected.size(), data.size() - done);
    const bool read = dataAt_ && file_.read(*dataAt_, expected.data(), n);
    if (!read) {
      // Without a file position, or when the file cannot be read, all the bytes left in this piece
      // of data count as mismatches.
      block.mismatches += data.size() - done;
      break;
    }
    for (std::size_t i = 0; i < n; ++i) block.mismatches += expected[i] != data[done + i];
    *dataAt_ += n;
    done += n;
  }
  block.received += data.size();
}

void FirmwareEngine::receiveStream(ByteView bytes, std::optional<plat::Clock::time_point> arrived) {
  ++counts_.received;
  arrived_ = arrived.value_or(plat::clock().now());
  // The flag holds within one read only; bytes of a later read may have been sent after the host
  // heard the request.
  awaitingRequest_ = false;
  std::size_t at = 0;
  // Each pass looks at part_ again, because one read can hold the end of a start message, a header
  // and data, and each can also be spread over several reads.
  while (at < bytes.size()) {
    switch (part_) {
      case StreamPart::Messages: {
        if (pending_.empty()) {
          const auto start = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(), kStart);
          if (start == bytes.end()) return;
          at = static_cast<std::size_t>(start - bytes.begin());
        }
        const std::uint8_t b = bytes[at++];
        // A new F0 drops an unfinished message and starts over.
        if (b == kStart) pending_.clear();
        pending_.push_back(b);
        if (b == kEnd) {
          Bytes message;
          // Moved out first: handling a start message clears pending_, which would otherwise pull
          // the bytes from under the view receiveMessage works on.
          message.swap(pending_);
          receiveMessage(message);
        } else if (pending_.size() > kLongestControl) {
          ++counts_.unknownMessages;
          pending_.clear();
        }
        break;
      }
      case StreamPart::Header: {
        const std::size_t n = std::min(kHeaderSize - pending_.size(), bytes.size() - at);
        pending_.insert(pending_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        if (pending_.size() == kHeaderSize) {
          HeaderBytes header{};
          std::copy(pending_.begin(), pending_.end(), header.begin());
          // Emptied before beginBlock, since an empty block returns the stream to Messages, where
          // pending_ collects control messages.
          pending_.clear();
          beginBlock(header);
        }
        break;
      }
      case StreamPart::Data: {
        if (awaitingRequest_) problem("block data past a 64 MiB boundary before the packet request");
        if (checkHeaderPause_ && arrived_ - headerAt_ < kHeaderPause - kClockSlack) {
          problem("block data " + std::to_string(std::chrono::duration<double>(arrived_ - headerAt_).count()) +
                  " s after its header, not 2");
          headerAt_ = {};  // once
        }
        StoredBlock& block = stored_.back();
        const std::uint64_t left = block.dataLength - block.received;
        // Stops at the block's end, the read's end or the next pause point, whichever is nearest,
        // so a pause point always falls exactly on the end of a piece.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({left, bytes.size() - at, kTcpPause - sincePause_}));
        blockData(bytes.subspan(at, n));
        at += n;
        sincePause_ += n;
        // Tested before the pause, so a block of exactly 67108864 bytes ends with its confirmation
        // and no packet request.
        if (block.received == block.dataLength) {
          part_ = StreamPart::Messages;
          endOfBlock();
        } else if (sincePause_ >= kTcpPause) {
          sincePause_ = 0;
          ++block.packets;
          answerPacket();
          // What follows in this read left the host before it could have
          // heard the request.
          awaitingRequest_ = true;
          if (at == bytes.size()) awaitingRequest_ = false;
        }
        break;
      }
    }
  }
}

}  // namespace sim::firmware
