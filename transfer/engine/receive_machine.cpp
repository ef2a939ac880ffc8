/*
 * Runs the receiving side of a transfer, from a request or an armed wait for a push to the
 * received folder under its final name. A request or preparation arms the machine; messages then
 * pass the common checks and go by kind to the header, single-message or packet-series handling,
 * which writes into the receive folder and answers the instrument. Pieces count only after an
 * accepted header, with samples first, then waveforms, then elements and sounds, then the project.
 * Counters, the open series and the folder are shared by these steps. Once terminate has run, that
 * state is cleared, so a handler must return without using it again.
 */
#include "transfer/engine/receive_machine.h"

#include <carrow.h>

#include <sys/stat.h>

#include <climits>
#include <algorithm>

#include "transfer/content/descriptions.h"
#include "transfer/content/files.h"
#include "transfer/content/uuid.h"
#include "transfer/engine/content_unpacker.h"
#include "transfer/engine/transfer_log.h"
#include "transfer/framing/checksum.h"
#include "transfer/framing/fields.h"
#include "transfer/framing/file_names.h"
#include "transfer/framing/messages.h"
#include "transfer/framing/protocol.h"

namespace carrow {
namespace {

constexpr std::string_view kRequestSubdirectory = "tmp";
constexpr uint8_t kAckAccepted = static_cast<uint8_t>(AcknowledgeResult::Accepted);
constexpr uint8_t kAckCancel = static_cast<uint8_t>(AcknowledgeResult::ReceiverCancels);
constexpr uint8_t kAckChecksum = static_cast<uint8_t>(AcknowledgeResult::ChecksumError);
constexpr uint8_t kAckSequence = static_cast<uint8_t>(AcknowledgeResult::SequenceError);

// The directory that holds path and the last name in it (trailing slashes
// ignored); nothing for a path without a last name ("", "/").
std::optional<std::pair<std::string, std::string>> splitFolderPath(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The loop leaves at least one character, so "///" ends as "/" and is refused here, while
  // "a/b//" goes on as "a/b".
  if (path.empty() || path == "/") return std::nullopt;
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::pair<std::string, std::string>(".", path);
  // A slash at index 0 means the parent is the root, which substr(0, 0) would turn into an empty
  // string. "/x/y" gives "/x" and "y", "/y" gives "/" and "y", and a bare "y" was given "." above.
  return std::pair<std::string, std::string>(slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1));
}

// A project UUID names the final folder beside the receive folder: one
// plain name a file system takes, and not the receive folder's own.
bool isFinalFolderName(const std::string& name) {
  return isPlainFileName(name) && name.size() <= NAME_MAX && name != kRequestSubdirectory;
}

}  // namespace

ReceiveMachine::ReceiveMachine(TransferEnvironment& environment) : env_(environment) {}

// ---- Starting ---------------------------------------------------------

int ReceiveMachine::request(uint8_t fileType, uint16_t number, const std::optional<std::string>& destination,
                            const std::optional<std::string>& projectUuid) {
  const bool project = fileType == static_cast<uint8_t>(FileType::Project);
  // A project without a UUID shares the result of a missing path: its final folder would have no
  // name.
  if (!destination || destination->empty() || (project && !projectUuid)) return CARROW_RESULT_EMPTY_PATH;
  // A receive the host has cancelled no longer counts as running, although it stays armed until
  // the instrument is told.
  if (armed_ && !hostCancelled_) return CARROW_RESULT_ALREADY_RUNNING;
  // The dereference of headerAddress further down relies on this check of type and number. A
  // project's number is not held to 14 bits.
  if (fileType >= kFileTypeCount || (!project && !fits14Bits(number))) return CARROW_RESULT_OUT_OF_RANGE;
  if (project && !isFinalFolderName(*projectUuid)) return CARROW_RESULT_INVALID_PROJECT_UUID;
  // Up to this check nothing has been changed, so a refused request leaves a cancelled receive
  // that still waits as it was.
  if (!env_.linkConnected()) return CARROW_RESULT_NOT_SENT;

  // A cancelled receive still waiting for the instrument gives way; it has
  // reported its end already.
  if (armed_) terminate(CARROW_RESULT_CANCELLED_BY_RECEIVER, false);
  // Must come before the setters below, because it empties the paths and the target name that they
  // fill.
  clear();
  setFileType(fileType);
  setContentNumber(number);
  setDirectoryPath(joinPath(*destination, kRequestSubdirectory));
  destination_ = *destination;
  folderName_ = kRequestSubdirectory;
  // For the other types the name stays empty for now: receiveItem takes it from the description of
  // the item that ends the receive.
  if (project) targetUuid_ = *projectUuid;

  // What an earlier receive left in "tmp" is dealt with once the instrument
  // has answered (the header); a destination that cannot hold it is
  // refused now, with nothing changed.
  struct stat status;
  // A path that stat cannot find passes, since ReceiveFolder::open creates a missing destination
  // once the header has come.
  if (::stat(destination_.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
    transferLog("Request refused: " + destination_ + " is not a directory");
    clear();
    return CARROW_RESULT_WRITE_FAILED;
  }

  // Listen first: an instrument that answers the request at once is heard.
  if (!env_.openLink()) {
    // The machine is not armed yet, so the fields are simply emptied; the caller learns of the
    // failure from the result and no start or end is reported.
    clear();
    return CARROW_RESULT_NOT_SENT;
  }
  armed_ = true;
  waitingHeaderAddress_ = *headerAddress(fileType, number);
  // The buffer for acknowledges serves for the request too. The request carries the same address
  // that is kept for comparison with the answering header.
  const size_t length = buildRequest(ackBuffer_, waitingHeaderAddress_);
  if (!env_.sendMessage(std::span(ackBuffer_).first(length))) {
    // Undone by hand rather than through terminate, which would report an end to a host that gets
    // the refusal as the return value.
    env_.closeLink(false);
    armed_ = false;
    clear();
    return CARROW_RESULT_NOT_SENT;
  }
  env_.restartTimeout();
  reportStart();
  return CARROW_RESULT_SUCCESS;
}

bool ReceiveMachine::prepare(bool enable, const std::optional<std::string>& directory) {
  // A push still waiting for its header may be replaced or switched off; a request, or a push
  // whose header was accepted, may not. A receive already cancelled by the host never stands in
  // the way.
  if (armed_ && !hostCancelled_ && (!push_ || headerAccepted_)) {
    transferLog("Preparation ignored: a receive is running");
    return false;
  }
  // Ends silently: a push without an accepted header has reported no start, and a cancelled
  // receive has reported its end already.
  if (armed_) terminate(CARROW_RESULT_CANCELLED_BY_RECEIVER, false);
  clear();
  // Switching off needs nothing more, as the lines above have closed the link and emptied the
  // state.
  if (!enable) return true;
  if (!directory) return false;
  setFileType(static_cast<uint8_t>(FileType::Project));  // a push ends with the project
  setContentNumber(0);
  setDirectoryPath(*directory);
  if (const auto split = splitFolderPath(*directory)) {
    destination_ = split->first;
    folderName_ = split->second;
  }
  // The UUID field in the project's packet is not read, so this random name serves both as the
  // final folder's name and as the UUID in the stored description.
  targetUuid_ = randomUuidString();
  ignoresAddress_ = true;
  if (!env_.openLink()) {
    clear();
    return false;
  }
  armed_ = true;
  push_ = true;
  return true;  // no timeout until the instrument has begun
}

void ReceiveMachine::hostCancel() {
  if (!armed_) {
    // A cancel with nothing running is still answered with an end.
    env_.report(2, CARROW_RESULT_CANCELLED_BY_RECEIVER, 0);
    return;
  }
  if (hostCancelled_) return;  // told already
  // On such a link the cancel reaches the instrument as the answer to its next message. The host
  // is told now, while the machine stays armed and the link open until that message, a timeout, a
  // new request or a preparation ends it without a second report.
  if (env_.refusesNextMessageAfterHostCancel()) {
    hostCancelled_ = true;
    // A push that has not begun has reported no start yet; this keeps the end below from coming
    // without one.
    if (!startReported_) reportStart();
    env_.report(2, CARROW_RESULT_CANCELLED_BY_RECEIVER, 0);
    return;
  }
  // Other links are closed abortively at once, without waiting for a message to answer.
  terminate(CARROW_RESULT_CANCELLED_BY_RECEIVER, true, true);
}

// ---- Messages ---------------------------------------------------------

void ReceiveMachine::onMessage(std::span<const uint8_t> message) {
  if (!armed_) return;
  // The size test stands first because the others read fixed offsets and the last byte. What fails
  // here is dropped without an answer and does not restart the timeout.
  if (message.size() < kMinCancelNoticeSize || !isBulkMessage(message) ||
      message[kChecksumStartOffset] != 0x0C || message.back() != kSysExEnd) {
    return;
  }
  // Tested before the checksum, so that even a damaged message is answered with the cancel.
  // Whether the answer could be sent makes no difference, as the receive ends either way.
  if (hostCancelled_) {
    // The instrument learns of the host's cancel now; the host was told.
    sendAcknowledge(message, kAckCancel);
    terminate(CARROW_RESULT_CANCELLED_BY_RECEIVER, false);
    return;
  }
  if (!hasValidChecksum(message)) {
    // A damaged message is not asked for again: refuse answers it and ends the whole receive.
    refuse(message, kAckChecksum, CARROW_RESULT_CHECKSUM_ERROR);
    return;
  }
  switch (message[kAddressOffset]) {
    case static_cast<uint8_t>(MessageKind::Control):
      handleCancelNotice(message);
      break;
    case static_cast<uint8_t>(MessageKind::ProjectHeader):
    case static_cast<uint8_t>(MessageKind::SoundHeader):
    case static_cast<uint8_t>(MessageKind::ElementHeader):
    case static_cast<uint8_t>(MessageKind::WaveformHeader):
      handleHeader(message);
      break;
    case static_cast<uint8_t>(MessageKind::ProjectData):
      receiveSeries(message, Kind::Project);
      break;
    case static_cast<uint8_t>(MessageKind::SoundData):
      // The counter goes in by reference, so the one template advances the count that belongs to
      // the kind.
      receiveItem(message, Kind::Sound, static_cast<uint8_t>(FileType::Sound), unpackSound, receivedSoundCount_);
      break;
    case static_cast<uint8_t>(MessageKind::ElementData):
      receiveItem(message, Kind::Element, static_cast<uint8_t>(FileType::Element), unpackElement,
                  receivedElementCount_);
      break;
    case static_cast<uint8_t>(MessageKind::WaveformData):
      receiveItem(message, Kind::Waveform, static_cast<uint8_t>(FileType::Waveform), unpackWaveform,
                  receivedWaveformCount_);
      break;
    case static_cast<uint8_t>(MessageKind::SampleData):
      receiveSeries(message, Kind::Sample);
      break;
    default:
      break;
  }
}

void ReceiveMachine::handleCancelNotice(std::span<const uint8_t> message) {
  const std::optional<uint8_t> reason = readCancelNoticeReason(message);
  // A notice without a readable reason, or with reason 0, is ignored and the receive goes on.
  if (!reason || *reason == 0) return;
  // Every reason ends the receive as the instrument gave it; only the
  // host's own cancel takes the waiting path.
  terminate(*reason == kCancelNoticeReasonSender ? CARROW_RESULT_CANCELLED_BY_SENDER : *reason);
}

void ReceiveMachine::handleHeader(std::span<const uint8_t> message) {
  // A header repeated before the first piece is taken afresh: the counts start again and the
  // folder is prepared again.
  if (headerAccepted_ && (collecting_ || receivedSampleCount_ || receivedWaveformCount_ ||
                          receivedElementCount_ || receivedSoundCount_)) {
    refuse(message, kAckSequence, CARROW_RESULT_PROTOCOL_ERROR);  // a new header amid the pieces
    return;
  }
  if (!ignoresAddress_ && Address::fromBytes(&message[kAddressOffset]) != waitingHeaderAddress_) return;
  const std::optional<DumpHeader> header = readDumpHeader(message);
  if (!header) {
    refuse(message, kAckSequence, CARROW_RESULT_PROTOCOL_ERROR);
    return;
  }
  if (header->nothingToSend()) {
    // Answered before the folder is prepared, so nothing on disk changes. When the acknowledge
    // fails, acknowledge has already terminated, and a second terminate would report a second end.
    if (!acknowledge(message, kAckAccepted)) return;
    terminate(CARROW_RESULT_NOTHING_TO_SEND);
    return;
  }
  // One message, listing every announced sample's size in full.
  if (header->packetCount != 1 || header->packetIndex != 0 || header->sampleSizes.size() < header->sampleCount) {
    refuse(message, kAckSequence, CARROW_RESULT_PROTOCOL_ERROR);
    return;
  }

  allSoundCount_ = header->soundCount;
  allElementCount_ = header->elementCount;
  allWaveformCount_ = header->waveformCount;
  allSampleCount_ = header->sampleCount;
  receivedSampleCount_ = 0;
  receivedSoundCount_ = 0;
  receivedElementCount_ = 0;
  receivedWaveformCount_ = 0;
  projectReceived_ = false;
  // Sizes listed beyond the announced count are dropped. The check above ensures there are enough,
  // which lets receiveSeries index this list by the number of samples received.
  sampleDataSizes_.assign(header->sampleSizes.begin(), header->sampleSizes.begin() + header->sampleCount);
  progress_.done = 0;
  progress_.total = 0;
  // Progress is counted in seven-bit encoded bytes, eight for each seven decoded: a sample of 700
  // bytes adds 800.
  for (uint32_t size : sampleDataSizes_) progress_.total += getEncodedByteCount(size);
  const uint32_t waveforms = getEncodedByteCount(uint32_t{allWaveformCount_} * kWaveformDataSize);
  // The header writes the count of the top-level item's own kind as 0, so that one item is added
  // here. A sound with two waveforms totals its samples, the two waveforms and one sound.
  switch (static_cast<FileType>(fileType())) {
    case FileType::Sound:
      progress_.total += waveforms + kSoundDataEncodedSize;
      break;
    case FileType::Element:
      progress_.total += waveforms + kElementDataEncodedSize;
      break;
    case FileType::Waveform:
      progress_.total += kWaveformDataEncodedSize;
      break;
    case FileType::Project:
      // Widening the first term makes the whole sum run in 64 bits, so adding several 32-bit sizes
      // cannot wrap.
      progress_.total += uint64_t{waveforms} + getEncodedByteCount(uint32_t{allElementCount_} * kElementDataSize) +
                        getEncodedByteCount(uint32_t{allSoundCount_} * kSoundDataSize) + kProjectDataEncodedSize;
      break;
  }

  if (!prepareFolder()) {
    refuse(message, kAckCancel, CARROW_RESULT_WRITE_FAILED);
    return;
  }
  // Set only once the folder is open: receiveItem and receiveSeries test this flag before they
  // write into it.
  headerAccepted_ = true;
  if (!startReported_) reportStart();  // a push begins here
  acknowledge(message, kAckAccepted);
}

// ---- Pieces -----------------------------------------------------------

uint32_t ReceiveMachine::expected(Kind kind) const {
  // The item the receive is for counts as one whatever the header says, because its own count
  // there is 0.
  const auto type = static_cast<FileType>(fileType());
  switch (kind) {
    case Kind::Sample:
      return allSampleCount_;
    case Kind::Waveform:
      return type == FileType::Waveform ? 1 : allWaveformCount_;
    case Kind::Element:
      return type == FileType::Element ? 1 : allElementCount_;
    case Kind::Sound:
      return type == FileType::Sound ? 1 : allSoundCount_;
    case Kind::Project:
      // With 0 for the other types, mayReceive turns project data away in the receive of a single
      // sound, element or waveform.
      return type == FileType::Project ? 1 : 0;
  }
  return 0;
}

uint32_t ReceiveMachine::received(Kind kind) const {
  switch (kind) {
    case Kind::Sample:
      return receivedSampleCount_;
    case Kind::Waveform:
      return receivedWaveformCount_;
    case Kind::Element:
      return receivedElementCount_;
    case Kind::Sound:
      return receivedSoundCount_;
    case Kind::Project:
      return projectReceived_ ? 1 : 0;
  }
  return 0;
}

bool ReceiveMachine::earlierKindsComplete(Kind kind) const {
  // An empty collecting_ equals no kind, so the second test matters only while a series is open.
  auto complete = [&](Kind k) { return received(k) >= expected(k) && collecting_ != k; };
  switch (kind) {
    case Kind::Sample:
      return true;
    case Kind::Waveform:
      return complete(Kind::Sample);
    case Kind::Element:
    // Elements and sounds do not wait for each other; both need just the samples and waveforms
    // before them.
    case Kind::Sound:
      return complete(Kind::Sample) && complete(Kind::Waveform);
    case Kind::Project:
      return complete(Kind::Sample) && complete(Kind::Waveform) && complete(Kind::Element) &&
             complete(Kind::Sound);
  }
  return false;
}

bool ReceiveMachine::mayReceive(Kind kind) const {
  // An open series shuts out the other kinds until its last packet. Within its own kind the count
  // decides: with three samples announced and three received, a fourth is refused.
  if (collecting_ && *collecting_ != kind) return false;
  return earlierKindsComplete(kind) && received(kind) < expected(kind);
}

template <typename Unpack, typename Counter>
void ReceiveMachine::receiveItem(std::span<const uint8_t> message, Kind kind, uint8_t type, Unpack unpack,
                                 Counter& receivedCount) {
  // Dropped without an answer, so the timeout is not restarted by it.
  if (!headerAccepted_) return;  // not part of this transfer yet
  const std::optional<PacketHeader> packet = readPacketHeader(message);
  if (!packet || packet->packetCount != 1 || packet->packetIndex != 0 || !mayReceive(kind)) {
    refuse(message, kAckSequence, CARROW_RESULT_PROTOCOL_ERROR);
    return;
  }
  auto piece = unpack(message);
  if (!piece) {
    refuse(message, kAckSequence, CARROW_RESULT_PROTOCOL_ERROR);
    return;
  }
  // Taken before the count goes up: the first item of a kind gets index 0 in its file names.
  const int index = receivedCount;
  // The description goes first and the data second. ReceiveFolder::clearLeftover takes the data
  // file of the item that ends a receive as the mark of complete content, so in the other order a
  // receive broken off between the two would pass for complete.
  Status written = writePiece(*contentFileName(fileType(), type, index, kDescriptionExtension), piece->description);
  if (written) written = folder_.write(*contentFileName(fileType(), type, index, kDataExtension), piece->data);
  if (!written) {
    transferLog("Receive ended: " + written.message());
    refuse(message, kAckCancel, CARROW_RESULT_WRITE_FAILED);
    return;
  }
  // Counts the fixed encoded size of the kind, whatever length of data the message carried.
  switch (kind) {
    case Kind::Sound:
      progress_.done += kSoundDataEncodedSize;
      break;
    case Kind::Element:
      progress_.done += kElementDataEncodedSize;
      break;
    default:
      progress_.done += kWaveformDataEncodedSize;
      break;
  }
  ++receivedCount;
  // In a project receive this never holds, as the project's own series ends it. Otherwise the last
  // item's UUID becomes the final folder's name, and complete sends the acknowledge after the
  // move.
  if (fileType() == type && receivedCount == expected(kind)) {
    targetUuid_ = piece->description.uuid;
    complete(message);
    return;
  }
  acknowledge(message, kAckAccepted);
}

bool ReceiveMachine::appendPacket(std::span<const uint8_t> message, uint16_t count, uint16_t index,
                                  size_t dataOffset) {
  // Packets must follow one another without gap or repeat. After packets 0 and 1 of 5 only index 2
  // with count 5 is taken; a second packet 1 ends the receive.
  if (index != seriesNextIndex_ || count != seriesPacketCount_) {
    refuse(message, kAckSequence, CARROW_RESULT_SAMPLE_SEQUENCE_ERROR);
    return false;
  }
  const std::optional<std::span<const uint8_t>> data = packetData(message, dataOffset);
  if (!data) {
    refuse(message, kAckSequence, CARROW_RESULT_PROTOCOL_ERROR);
    return false;
  }
  // Checked before writing, so that no more than the announced data reaches the file. Both sides
  // are encoded bytes.
  if (seriesReceivedSize_ + data->size() > seriesExpectedSize_) {
    refuse(message, kAckSequence, CARROW_RESULT_SAMPLE_SEQUENCE_ERROR);
    return false;
  }
  // A series of one packet is written whole at its end, without a working
  // file.
  const Status written = seriesPacketCount_ == 1 ? Status() : folder_.appendToPiece(decoder_.push(*data));
  if (!written) {
    transferLog("Receive ended: " + written.message());
    refuse(message, kAckCancel, CARROW_RESULT_WRITE_FAILED);
    return false;
  }
  seriesReceivedSize_ += data->size();
  progress_.done += data->size();
  ++seriesNextIndex_;
  return true;
}

// Samples and the project arrive as packet series; only the kind differs:
// the description in packet 0, the files, the size announced and what
// completing the series means.
void ReceiveMachine::receiveSeries(std::span<const uint8_t> message, Kind kind) {
  if (!headerAccepted_) return;
  const bool sample = kind == Kind::Sample;
  const std::optional<PacketHeader> packet = readPacketHeader(message);
  // Also rules out a count of 0, which would leave the series without a last packet.
  if (!packet || packet->packetCount == 0 || packet->packetIndex >= packet->packetCount) {
    refuse(message, kAckSequence, CARROW_RESULT_PROTOCOL_ERROR);
    return;
  }
  const bool first = packet->packetIndex == 0;
  if (first && collecting_ == kind) {
    refuse(message, kAckSequence, CARROW_RESULT_SAMPLE_SEQUENCE_ERROR);  // the previous series is incomplete
    return;
  }
  if (!mayReceive(kind)) {
    refuse(message, kAckSequence, CARROW_RESULT_PROTOCOL_ERROR);  // beyond what was announced, or late
    return;
  }
  if (!first && collecting_ != kind) {
    refuse(message, kAckSequence, CARROW_RESULT_SAMPLE_SEQUENCE_ERROR);  // no packet 0 before it
    return;
  }
  // mayReceive has just ensured that fewer samples were received than announced, so for a sample
  // this is a valid index into sampleDataSizes_. It stays fixed for the file names when the
  // counter goes up below.
  const uint32_t i = receivedSampleCount_;
  auto nameOf = [&](std::string_view extension) {
    return sample ? sampleFileName(static_cast<int>(i), extension) : *contentFileName(fileType(), 0, 0, extension);
  };
  if (first) {
    Status written;
    if (sample) {
      const std::optional<SampleDescription> description = unpackSampleDescription(message, sampleDataSizes_[i]);
      if (!description) {
        refuse(message, kAckSequence, CARROW_RESULT_PROTOCOL_ERROR);
        return;
      }
      written = writePiece(nameOf(kDescriptionExtension), *description);
    } else {
      const std::optional<ProjectDescription> description = unpackProjectDescription(message, targetUuid_);
      if (!description) {
        refuse(message, kAckSequence, CARROW_RESULT_PROTOCOL_ERROR);
        return;
      }
      written = writePiece(nameOf(kDescriptionExtension), *description);
    }
    if (written && packet->packetCount > 1) written = folder_.beginPiece(nameOf(kDataExtension));
    if (!written) {
      transferLog("Receive ended: " + written.message());
      refuse(message, kAckCancel, CARROW_RESULT_WRITE_FAILED);
      return;
    }
    // The series opens only after its files could be started, and before appendPacket, which
    // checks the packet against these fields.
    collecting_ = kind;
    seriesPacketCount_ = packet->packetCount;
    seriesNextIndex_ = 0;
    // A sample of 700 decoded bytes must bring exactly 800 encoded bytes over all its packets.
    seriesExpectedSize_ = sample ? getEncodedByteCount(sampleDataSizes_[i]) : kProjectDataEncodedSize;
    seriesReceivedSize_ = 0;
  }
  // In packet 0 the data starts later than in the others, because the description stands before
  // it.
  const size_t firstData = sample ? fields::kFirstSamplePacketData : fields::kFirstProjectPacketData;
  if (!appendPacket(message, packet->packetCount, packet->packetIndex, first ? firstData : kPacketDataOffset)) {
    return;
  }
  if (packet->packetIndex + 1 < packet->packetCount) {
    acknowledge(message, kAckAccepted);
    return;
  }
  // The piece counts only when all its announced bytes came; short, its
  // unfinished file goes with the receive's end.
  if (seriesReceivedSize_ != seriesExpectedSize_) {
    refuse(message, kAckSequence, CARROW_RESULT_SAMPLE_SEQUENCE_ERROR);
    return;
  }
  Status written;
  if (seriesPacketCount_ == 1) {
    // The only packet is packet 0, still at hand in message. appendPacket has already read its
    // data successfully, so the dereference holds.
    written = folder_.write(nameOf(kDataExtension), decodeSevenBit(*packetData(message, firstData)));
  } else {
    // The decoder holds back a short last group until finish: of 702 decoded bytes, the last 2
    // come here. They must be appended before finishPiece closes and renames the file, and finish
    // leaves the decoder ready for the next sample.
    written = folder_.appendToPiece(decoder_.finish());
    if (written) written = folder_.finishPiece();
  }
  if (!written) {
    transferLog("Receive ended: " + written.message());
    refuse(message, kAckCancel, CARROW_RESULT_WRITE_FAILED);
    return;
  }
  // Without this the next sample's packet 0 would be taken for a restart of an incomplete series,
  // and other kinds would stay shut out.
  collecting_.reset();
  if (sample) {
    ++receivedSampleCount_;
    acknowledge(message, kAckAccepted);
  } else {
    projectReceived_ = true;
    complete(message);
  }
}

template <typename Description>
Status ReceiveMachine::writePiece(const std::string& name, const Description& description) const {
  Result<std::string> text = serializeDescription(description);
  // A description that cannot be serialized fails before a file is touched; the callers treat it
  // like a failed write.
  if (!text) return text.status();
  return folder_.write(name, std::string_view(text.value()));
}

bool ReceiveMachine::prepareFolder() {
  // A push goes into the folder the host named, which may hold content already; its pieces replace
  // files of the same name and the rest stays.
  if (!push_) {
    // Files left by an earlier receive must not end up in this one; what
    // may be worth keeping is moved aside, never removed.
    const Result<std::string> cleared = ReceiveFolder::clearLeftover(destination_, folderName_);
    if (!cleared) {
      transferLog("Receive ended: cannot empty " + directoryPath() + ": " + cleared.message());
      return false;
    }
    if (!cleared->empty()) {
      transferLog("What " + directoryPath() + " held is kept as " + joinPath(destination_, cleared.value()));
    }
  }
  Result<ReceiveFolder> opened = ReceiveFolder::open(destination_, folderName_);
  if (!opened) {
    transferLog("Receive ended: " + opened.message());
    return false;
  }
  folder_ = std::move(opened.value());
  // A project's final name is known now: an earlier copy that a final
  // move on a file system without the exchange of names left set aside
  // gets its name back before anything else happens.
  if (!targetUuid_.empty()) settleEarlierCopies();
  return true;
}

void ReceiveMachine::settleEarlierCopies() {
  // A failure is only logged and does not end the receive. complete calls this as well, because
  // the name for a single item is not known before its description has come.
  const Result<std::string> settled = folder_.settleEarlierCopies(targetUuid_);
  if (!settled) {
    transferLog("Earlier copies of " + targetUuid_ + " left as they are: " + settled.message());
  } else if (!settled->empty()) {
    transferLog("Earlier copies of " + targetUuid_ + " in " + destination_ + ": " + settled.value());
  }
}

void ReceiveMachine::complete(std::span<const uint8_t> message) {
  // The move comes before the last acknowledge, so that the instrument
  // hears of a receive that could not be kept; the earlier copy of the
  // final folder stays, under another name, until that acknowledge has
  // left.
  settleEarlierCopies();
  const Status moved = folder_.moveTo(targetUuid_);
  if (!moved) {
    transferLog("Receive ended: " + moved.message());
    refuse(message, kAckCancel, CARROW_RESULT_MOVE_FAILED);
    return;
  }
  // Uses sendAcknowledge because acknowledge would terminate on failure and so clear the names
  // that the undo's log message needs.
  if (!sendAcknowledge(message, kAckAccepted)) {
    // Not a success: the final folder is put back as it was, the received
    // content back in the receive folder.
    const Status undone = folder_.undoMove();
    transferLog(undone ? "Last acknowledge not sent: " + targetUuid_ + " is as it was, the content stays in " +
                             directoryPath()
                       : "Last acknowledge not sent, and the final move cannot be undone: " + undone.message());
    terminate(CARROW_RESULT_NOT_SENT);
    return;
  }
  acknowledged();
  // Must run before terminate: clear closes the folder, and closing undoes a move that was not
  // confirmed. A failure here leaves the success standing.
  if (const Status removed = folder_.removeReplaced(); !removed) {
    transferLog("The earlier copy of " + targetUuid_ + " stays: " + removed.message());
  }
  terminate(CARROW_RESULT_SUCCESS);
}

// ---- Acknowledges, progress, end --------------------------------------

bool ReceiveMachine::sendAcknowledge(std::span<const uint8_t> message, uint8_t result) {
  Acknowledge ack;
  ack.result = result;
  // The echoed address bytes are cut to seven bits, as data bytes inside a SysEx message must have
  // the top bit clear.
  ack.acknowledgedAddress = Address{static_cast<uint8_t>(message[kAddressOffset] & 0x7F),
                                    static_cast<uint8_t>(message[kAddressOffset + 1] & 0x7F),
                                    static_cast<uint8_t>(message[kAddressOffset + 2] & 0x7F)};
  ack.packetIndex = decode7BitArrayTo16BitInteger(&message[kPacketIndexOffset]);
  ack.contentNumber = 0;
  const size_t length = buildAcknowledge(ackBuffer_, ack);
  // A length of 0 means no message was built and counts as not sent.
  return length != 0 && env_.sendMessage(std::span(ackBuffer_).first(length));
}

bool ReceiveMachine::acknowledge(std::span<const uint8_t> message, uint8_t result) {
  // False tells the caller that the receive is over and its state cleared, so it must return at
  // once.
  if (!sendAcknowledge(message, result)) {
    terminate(CARROW_RESULT_NOT_SENT);
    return false;
  }
  acknowledged();
  return true;
}

void ReceiveMachine::acknowledged() {
  // Each answer gives the instrument a full period again. For a push the answer to its header is
  // what first starts the timeout, since prepare leaves it off.
  env_.restartTimeout();
  progress_.reportTo(env_);
}

void ReceiveMachine::refuse(std::span<const uint8_t> message, uint8_t acknowledgeResult, int end) {
  // When the answer cannot be sent, the receive has already ended as not sent, and the intended
  // result is not reported on top of it.
  if (!acknowledge(message, acknowledgeResult)) return;
  terminate(end);
}

void ReceiveMachine::reportStart() {
  env_.report(0, 0, 0);
  startReported_ = true;
  progress_.reported = 0;
}

void ReceiveMachine::onTimeout() {
  // A timeout that fires after the end finds the machine disarmed and does nothing.
  if (!armed_) return;
  // After a host cancel the end was reported at that time, so the waiting receive closes silently;
  // otherwise the timeout is reported.
  terminate(hostCancelled_ ? CARROW_RESULT_CANCELLED_BY_RECEIVER : CARROW_RESULT_TIMEOUT, !hostCancelled_, true);
}

void ReceiveMachine::clear() {
  env_.stopTimeout();
  push_ = false;
  headerAccepted_ = false;
  hostCancelled_ = false;
  startReported_ = false;
  setDirectoryPath({});
  // Removes a piece left unfinished and undoes an unconfirmed move, so a receive that breaks off
  // leaves no partial data file.
  folder_.close();
  destination_.clear();
  folderName_.clear();
  waitingHeaderAddress_ = Address{};
  allSampleCount_ = 0;
  allSoundCount_ = 0;
  allElementCount_ = 0;
  allWaveformCount_ = 0;
  receivedSampleCount_ = 0;
  receivedSoundCount_ = 0;
  receivedElementCount_ = 0;
  receivedWaveformCount_ = 0;
  projectReceived_ = false;
  sampleDataSizes_.clear();
  collecting_.reset();
  seriesPacketCount_ = 0;
  seriesNextIndex_ = 0;
  seriesExpectedSize_ = 0;
  seriesReceivedSize_ = 0;
  decoder_.reset();
  targetUuid_.clear();
  progress_.total = 0;
  progress_.done = 0;
  progress_.reported = 0;
}

void ReceiveMachine::terminate(int result, bool report, bool abortive) {
  // Kept aside because clear resets the flag, which is needed below to decide whether a start is
  // still owed.
  const bool started = startReported_;
  if (armed_) env_.closeLink(abortive);
  armed_ = false;
  clear();
  if (!report) return;
  if (!started) env_.report(0, 0, 0);  // every reported end follows a start
  // Reported last, when the machine is already disarmed and cleared. Only the low byte is passed
  // on, so 33 stays 33.
  env_.report(2, result & 0xFF, 0);
}

}  // namespace carrow
