/*
 * Runs both directions of a stop-and-wait content transfer. onMessage logs and sorts what the host
 * sends: headers and pieces fill a receive session until nextExpected finds nothing due and commit
 * stores the bundle, while requests and acknowledges drive a send session through its prepared
 * plan, one message per call of sendNext. Each path that starts a transfer first ends the running
 * one, so at most one session exists at a time. Ending a session writes a transfer record and
 * destroys the session, so references into it must not be used afterwards. Fault triggers are
 * compared with per-session message counts along the way.
 */
#include "sim/content/engine.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "sim/content/pieces.h"

namespace sim::content {

namespace {

// Marks the encoding cache as holding the project; as the largest size_t it cannot collide with a
// sample's index.
constexpr std::size_t kProjectSlot = std::numeric_limits<std::size_t>::max();

// The result also indexes the 16-entry count vectors, so the kinds' values must stay below 16.
std::uint8_t ahByte(Ah kind) { return static_cast<std::uint8_t>(kind); }

const char* kindName(Ah kind) {
  switch (kind) {
    case Ah::Control: return "control message";
    case Ah::ProjectHeader: return "project header";
    case Ah::SoundHeader: return "sound header";
    case Ah::ElementHeader: return "element header";
    case Ah::WaveformHeader: return "waveform header";
    case Ah::ProjectData: return "project packet";
    case Ah::SoundData: return "sound";
    case Ah::ElementData: return "element";
    case Ah::WaveformData: return "waveform";
    case Ah::SampleData: return "sample packet";
  }
  return "message";
}

// The same reading serves incoming pieces and the messages sendNext builds, so the index the
// engine waits for is found the way it is echoed to a host. Messages too short to hold one count
// as packet 0.
std::uint16_t packetIndexOf(ByteView m) { return m.size() >= 17 ? get14(m, 13) : 0; }

// Skips the first and last byte, whose high bit is set as SysEx framing. Writing the bound as i +
// 1 avoids a wrap on an empty view.
bool hasHighDataByte(ByteView m) {
  for (std::size_t i = 1; i + 1 < m.size(); ++i)
    if (m[i] & 0x80) return true;
  return false;
}

// The share of encoded data that packet index of a sample or project
// carries under the packing rule.
std::size_t expectedChunk(std::size_t encoded, std::size_t firstExtra, std::uint16_t index) {
  // Packet 0 has less room because it also carries firstExtra bytes of description. With a payload
  // of 100, an extra of 10 and 250 encoded bytes, packets 0, 1 and 2 carry 90, 100 and 60, and
  // packet 3 would carry 0. Index 0 is handled apart because index - 1u would wrap.
  std::size_t before = index == 0 ? 0 : (kPacketPayload - firstExtra) + std::size_t{index - 1u} * kPacketPayload;
  std::size_t room = kPacketPayload - (index == 0 ? firstExtra : 0);
  return before >= encoded ? 0 : std::min(room, encoded - before);
}

std::string numberText(Address a) { return std::to_string(numberOf(a)); }

}  // namespace

const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Completed: return "completed";
    case Outcome::NothingToSend: return "nothing to send";
    case Outcome::Refused: return "refused by the instrument";
    case Outcome::HostRefused: return "refused by the host";
    case Outcome::HostCancelled: return "cancelled by the host";
    case Outcome::CancelNoticeSent: return "cancel notice sent";
    case Outcome::HostChecksumError: return "checksum error in the host's acknowledge";
    case Outcome::Replaced: return "replaced by a new transfer";
  }
  return "?";
}

// Keeps a reference only, so the store must outlive the engine.
ContentEngine::ContentEngine(SlotStore& store) : store_(store) {}

// Empties the logs alone; a running transfer lives in its session and goes on.
void ContentEngine::clearRecords() {
  transfers_.clear();
  messages_.clear();
}

// ---- entry points ----------------------------------------------------------

ContentEngine::Messages ContentEngine::onMessage(ByteView m) {
  // Logged before any check, so ignored noise shows up in the records too.
  record(Direction::FromHost, m);
  if (m.size() < 2 || m.front() != kSysExStart || m.back() != kSysExEnd) return {};
  // A cancel gets no answer, and ending a session that does not exist would be harmless.
  if (isCancelRequest(m)) {
    if (receiving_) endReceive(Outcome::HostCancelled, 0, "the host sent its cancel request");
    if (sending_) endSend(Outcome::HostCancelled, 0, "the host sent its cancel request");
    return {};
  }
  if (auto address = readRequest(m)) return requestFromHost(*address);
  if (isBulk(m)) return bulkFromHost(m);
  return {};
}

ContentEngine::Messages ContentEngine::startRequest(FileType type, std::uint16_t number) {
  endAll("the instrument asked the host for content");
  ReceiveSession s;
  s.type = type;
  // The record uses the slot key's number, while the address sent to the host is built from the
  // number as given.
  s.number = SlotStore::keyOf(type, number).number;
  s.headerAddress = transferAddress(type, number);
  // Until the header arrives, bulkFromHost ignores data pieces, and headerFromHost insists on the
  // address requested here.
  s.awaitingHeader = true;
  receiving_ = std::move(s);
  return sent({request(receiving_->headerAddress)});
}

ContentEngine::Messages ContentEngine::startPush(FileType type, std::uint16_t number) {
  const Bundle* bundle = store_.find(SlotStore::keyOf(type, number));
  // Looked up before endAll, so a push of an empty slot leaves a running transfer untouched.
  if (!bundle) return {};
  endAll("the instrument pushed content");
  return beginSend(*bundle, transferAddress(type, number), false);
}

// ---- messages from the host ------------------------------------------------

ContentEngine::Messages ContentEngine::requestFromHost(Address address) {
  auto type = fileTypeOfHeaderAh(address.ah);
  // An address that names no file type is dropped before endAll and so does not disturb a running
  // transfer.
  if (!type) return {};
  endAll("the host asked for content");
  std::uint16_t number = *type == FileType::Project ? address.al : numberOf(address);
  const Bundle* bundle = store_.find(SlotStore::keyOf(*type, number));
  if (!bundle) {
    // The empty bundle still carries type and number because endSend takes them from the bundle
    // for the transfer record.
    Bundle empty;
    empty.type = *type;
    empty.number = number;
    return beginSend(empty, address, true);
  }
  return beginSend(*bundle, address, false);
}

ContentEngine::Messages ContentEngine::bulkFromHost(ByteView m) {
  Address a = addressOf(m);
  // Must come before the test for the control kind, which would otherwise swallow acknowledges.
  if (a == kAcknowledgeAddress) return acknowledgeFromHost(m);
  if (a.ah == ahByte(Ah::Control)) return {};  // nothing else of the control kind comes from a host
  if (fileTypeOfHeaderAh(a.ah)) return headerFromHost(m);
  // Relies on the values of all data kinds lying from ProjectData to SampleData; a kind outside
  // that range would get no answer.
  if (a.ah >= ahByte(Ah::ProjectData) && a.ah <= ahByte(Ah::SampleData)) {
    if (!receiving_ || receiving_->awaitingHeader) return {};  // not part of a transfer: ignored
    return pieceFromHost(m);
  }
  return {};
}

// Opens the receive session or continues the one startRequest left waiting. The caller has already
// found a file type for the address, which makes the dereference below valid.
ContentEngine::Messages ContentEngine::headerFromHost(ByteView m) {
  Address a = addressOf(m);
  FileType type = *fileTypeOfHeaderAh(a.ah);
  bool answersOurRequest = receiving_ && receiving_->awaitingHeader;
  // Copied now because the session's headerAddress is overwritten with the received one before the
  // comparison.
  Address expected = answersOurRequest ? receiving_->headerAddress : Address{};
  if (answersOurRequest) {
    receiving_->awaitingHeader = false;
  } else {
    endAll("the host began a new send");
    receiving_ = ReceiveSession{};
  }
  ReceiveSession& s = *receiving_;
  // Filled in before the checks, so that a refusal is recorded with the type and number the header
  // named.
  s.type = type;
  s.number = type == FileType::Project ? a.al : numberOf(a);
  s.headerAddress = a;

  if (hasHighDataByte(m)) return refuse(m, kResultMalformed, "the header holds a data byte above 0x7F");
  if (!checksumMatches(m)) return refuse(m, kResultChecksumError, "the header's checksum is wrong");
  if (answersOurRequest && a != expected)
    return refuse(m, kResultMalformed,
                  "the header is addressed to " + numberText(a) + ", the request asked for " + numberText(expected));
  auto header = readHeader(m);
  if (!header) return refuse(m, kResultMalformed, "the header's length or byte count does not match its samples");
  if (header->packetCount != 1 || header->packetIndex != 0)
    return refuse(m, kResultMalformed, "a header from the host must carry packet count 1 and index 0");
  // The top-level item is implied by the transfer's type, so a sound header must count no sounds;
  // its one sound is added to the expectations below.
  if ((type == FileType::Sound && header->sounds) || (type == FileType::Element && header->elements) ||
      (type == FileType::Waveform && header->waveforms))
    return refuse(m, kResultMalformed, "the header counts its own top-level item");

  s.sampleSizes = header->sampleSizes;
  // An element header counting 2 samples and 3 waveforms leads to 2 samples, 3 waveforms and 1
  // element. Every type expects at least one piece, so a transfer cannot be complete at its
  // header.
  s.expectWaveforms = type == FileType::Waveform ? 1 : header->waveforms;
  s.expectElements = type == FileType::Project ? header->elements : type == FileType::Element ? 1 : 0;
  s.expectSounds = type == FileType::Project ? header->sounds : type == FileType::Sound ? 1 : 0;
  s.expectProject = type == FileType::Project;
  s.bundle = Bundle{};
  s.bundle.type = type;
  s.bundle.number = s.number;
  // Asked before acceptWith, which raises the counts the trigger is compared with.
  if (auto injected = injectedError(m, static_cast<Ah>(a.ah), s.counts)) return *injected;
  return acceptWith(m, static_cast<Ah>(a.ah), s.counts, 0);
}

// Checks bytes and checksum first, then the order, then the contents, so the first failure decides
// the result. Each refuse call destroys the session behind s and therefore has to be returned at
// once.
ContentEngine::Messages ContentEngine::pieceFromHost(ByteView m) {
  ReceiveSession& s = *receiving_;
  Ah kind = static_cast<Ah>(addressOf(m).ah);
  if (hasHighDataByte(m)) return refuse(m, kResultMalformed, std::string("a ") + kindName(kind) + " holds a data byte above 0x7F");
  if (!checksumMatches(m)) return refuse(m, kResultChecksumError, std::string("a ") + kindName(kind) + " has a wrong checksum");
  auto due = nextExpected();
  if (!due) return refuse(m, kResultSequenceError, std::string("a ") + kindName(kind) + " after the transfer was complete");
  if (*due != kind)
    return refuse(m, kResultSequenceError,
                  std::string("a ") + kindName(kind) + " arrived where a " + kindName(*due) + " was due");

  // Placed after the order check, so an injected error hits only a piece that was due, and before
  // takePiece, so that piece is not taken in.
  if (auto injected = injectedError(m, kind, s.counts)) return *injected;
  if (auto refusal = takePiece(m, kind)) return refuse(m, refusal->result, refusal->why);

  std::uint16_t contentNumber = 0;
  // The content is stored before the last acknowledge is built: that message carries the stored
  // number, and a failed store can still be reported as a refusal.
  if (!nextExpected()) {
    std::uint16_t stored = 0;
    if (auto refusal = commit(stored)) return refuse(m, refusal->result, refusal->why);
    if (s.type == FileType::Sound || s.type == FileType::Element) contentNumber = stored;
    // Built while the session still exists, because the counts belong to it. Even if a fault drops
    // this acknowledge, the content is stored and the transfer is recorded as completed.
    Messages answer = acceptWith(m, kind, s.counts, contentNumber);
    endReceive(Outcome::Completed, 0,
               "stored in slot " + SlotStore::slotDirectoryName(SlotStore::keyOf(s.type, stored)));
    return answer;
  }
  return acceptWith(m, kind, s.counts, contentNumber);
}

// Both triggers are tested before the counts rise, so occurrence 0 means the first message. If
// both fire on the same message, dropping wins and nothing is sent or logged.
ContentEngine::Messages ContentEngine::acceptWith(ByteView m, Ah kind, Counts& counts, std::uint16_t contentNumber) {
  Bytes ack = acknowledge(kResultAccepted, addressOf(m), packetIndexOf(m), contentNumber);
  bool corrupt = fires(faults_.badAcknowledgeChecksum, kind, counts);
  bool drop = fires(faults_.dropAcknowledge, kind, counts);
  counts[0]++;
  counts[ahByte(kind)]++;
  // The checksum sits just before the closing byte. Adding 1 modulo 128 is sure to make it wrong
  // yet keeps it a valid data byte: 0x7F becomes 0x00.
  if (corrupt) ack[ack.size() - 2] = (ack[ack.size() - 2] + 1) & 0x7F;
  if (drop) return {};
  return sent({std::move(ack)});
}

std::optional<ContentEngine::Messages> ContentEngine::injectedError(ByteView m, Ah kind, const Counts& counts) {
  if (!faults_.acknowledgeError || !matches(faults_.acknowledgeError->on, kind, counts)) return std::nullopt;
  // Copied out because the reset destroys the fault; it is disarmed so that it fires once.
  std::uint8_t result = faults_.acknowledgeError->result;
  faults_.acknowledgeError.reset();
  return refuse(m, result, "injected error result " + std::to_string(result));
}

// Acknowledges with content number 0 and ends the session, discarding whatever was collected so
// far.
ContentEngine::Messages ContentEngine::refuse(ByteView m, std::uint8_t result, std::string why) {
  Bytes ack = acknowledge(result, addressOf(m), packetIndexOf(m), 0);
  endReceive(Outcome::Refused, result, std::move(why));
  return sent({std::move(ack)});
}

// Works out the next kind from what the bundle already holds, with no separate step counter. With
// 2 samples and 1 waveform expected and both samples complete, it answers WaveformData. While
// packets are being collected, only their kind is due. Needs a receive session; nullopt means
// everything has arrived.
std::optional<Ah> ContentEngine::nextExpected() const {
  const ReceiveSession& s = *receiving_;
  const Bundle& b = s.bundle;
  if (s.collecting) return static_cast<Ah>(s.collectAddress.ah);
  if (b.samples.size() < s.sampleSizes.size()) return Ah::SampleData;
  if (b.waveforms.size() < s.expectWaveforms) return Ah::WaveformData;
  if (b.elements.size() < s.expectElements) return Ah::ElementData;
  if (b.sounds.size() < s.expectSounds) return Ah::SoundData;
  if (s.expectProject && !b.project) return Ah::ProjectData;
  return std::nullopt;
}

// Samples and projects are gathered over several packets; sounds, elements and waveforms arrive
// whole in one message. It may leave the session half changed when it refuses, since the caller
// then throws the session away.
std::optional<ContentEngine::Refusal> ContentEngine::takePiece(ByteView m, Ah kind) {
  ReceiveSession& s = *receiving_;
  Bundle& b = s.bundle;
  Address a = addressOf(m);
  auto malformed = [](std::string why) { return Refusal{kResultMalformed, std::move(why)}; };
  auto outOfOrder = [](std::string why) { return Refusal{kResultSequenceError, std::move(why)}; };

  if (kind == Ah::SampleData || kind == Ah::ProjectData) {
    bool project = kind == Ah::ProjectData;
    std::size_t extra = project ? kProjectFirstExtra : kSampleFirstExtra;
    auto read = readPacket(m, extra);
    if (auto* bad = std::get_if<Malformed>(&read)) return malformed(std::string(kindName(kind)) + ": " + bad->why);
    const Packet& p = std::get<Packet>(read);
    // The number of finished samples is the index of the current one. It stays below
    // sampleSizes.size() because nextExpected has just said that a sample packet is due.
    std::size_t i = b.samples.size();
    std::uint32_t decodedSize = project ? static_cast<std::uint32_t>(kProjectDataSize) : s.sampleSizes[i];
    std::size_t encoded = encodedSize(decodedSize);
    std::string what = project ? std::string("project") : "sample " + std::to_string(i);

    if (project && a != Address{ahByte(Ah::ProjectData), 0, static_cast<std::uint8_t>(s.number & 0x7F)})
      return malformed("project packet addressed to " + std::to_string(a.am) + " " + std::to_string(a.al) +
                       ", the project is " + std::to_string(s.number & 0x7F));
    // Bit 13 is worth 8192, so waveform 100 has to be addressed as 8292.
    if (!project && numberOf(a) < 8192) return malformed(what + " is addressed without bit 13 of its waveform number");
    if (p.index == 0) {
      // nextExpected lets only the same kind through while collecting, so this catches a second
      // packet 0 in the middle of an item.
      if (s.collecting) return outOfOrder("a new " + what + " began before the previous one was complete");
      std::uint16_t count = project ? projectPacketCount(decodedSize) : samplePacketCount(decodedSize);
      if (p.count != count)
        return malformed(what + " announces " + std::to_string(p.count) + " packets; its size needs " +
                         std::to_string(count));
      s.collecting = true;
      // Later packets must repeat this address, and nextExpected takes the kind being collected
      // from it.
      s.collectAddress = a;
      s.packetCount = p.count;
      s.nextPacket = 0;
      s.collected.clear();
      s.collected.reserve(encoded);
      if (project) {
        // Description fields are read from packet 0 only; later packets add nothing but data.
        s.project = readProjectDescription(m);
      } else {
        s.sample = SamplePiece{};
        s.sample.waveformNumber = numberOf(a);
        s.sample.keybankNumber = readKeybank(m);
      }
    } else {
      if (!s.collecting) return outOfOrder(what + ": packet " + std::to_string(p.index) + " without packet 0");
      if (p.index != s.nextPacket)
        return outOfOrder(what + ": packet " + std::to_string(p.index) + " where packet " +
                          std::to_string(s.nextPacket) + " was due");
      if (p.count != s.packetCount || a != s.collectAddress)
        return malformed(what + ": packet count or address changed from packet 0");
    }
    // Demanding the exact share catches both short and overlong packets before their bytes are
    // appended.
    std::size_t chunk = expectedChunk(encoded, extra, p.index);
    if (p.data.size() != chunk)
      return malformed(what + ": packet " + std::to_string(p.index) + " carries " + std::to_string(p.data.size()) +
                       " data bytes, the packing needs " + std::to_string(chunk));
    s.collected.insert(s.collected.end(), p.data.begin(), p.data.end());
    s.nextPacket = static_cast<std::uint16_t>(p.index + 1);
    // With 3 packets, indexes 0 and 1 return here and index 2 goes on to decode the whole block.
    if (p.index + 1 < p.count) return std::nullopt;
    // Cleared so that nextExpected goes back to comparing the bundle with the expected counts.
    s.collecting = false;
    if (project) {
      s.project.data = decodeBlock(s.collected);
      b.project = std::move(s.project);
      s.project = ProjectPiece{};
    } else {
      s.sample.data = decodeBlock(s.collected);
      b.samples.push_back(std::move(s.sample));
      s.sample = SamplePiece{};
    }
    s.collected.clear();
    return std::nullopt;
  }

  std::variant<ItemPiece, Malformed> read = kind == Ah::SoundData     ? readSoundMessage(m)
                                            : kind == Ah::ElementData ? readElementMessage(m)
                                                                      : readWaveformMessage(m);
  if (auto* bad = std::get_if<Malformed>(&read)) return malformed(bad->why);
  ItemPiece item = std::get<ItemPiece>(std::move(read));
  // Only the transfer's own item must match the transfer's number; items nested in it keep their
  // own addresses.
  bool top = (kind == Ah::SoundData && s.type == FileType::Sound) ||
             (kind == Ah::ElementData && s.type == FileType::Element) ||
             (kind == Ah::WaveformData && s.type == FileType::Waveform);
  if (kind == Ah::WaveformData && numberOf(a) < 8192)
    return malformed("a waveform is addressed without bit 13 of its number");
  if (top) {
    Address want = kind == Ah::WaveformData ? waveformAddress(ahByte(kind), s.number) : numberedAddress(ahByte(kind), s.number);
    if (a != want)
      return malformed(std::string("the ") + kindName(kind) + " is addressed to " + numberText(a) +
                       ", the transfer to " + numberText(want));
  }
  // Appending is what advances the transfer, since nextExpected looks at the sizes of these lists.
  auto& into = kind == Ah::SoundData ? b.sounds : kind == Ah::ElementData ? b.elements : b.waveforms;
  into.push_back(std::move(item));
  return std::nullopt;
}

// Changes a copy, so the session keeps the number the host addressed and the transfer record shows
// that one. Call it only once nothing more is due; then the list read with back() holds its
// top-level item.
std::optional<ContentEngine::Refusal> ContentEngine::commit(std::uint16_t& storedNumber) {
  ReceiveSession& s = *receiving_;
  Bundle bundle = s.bundle;
  storedNumber = s.number;
  if ((s.type == FileType::Sound || s.type == FileType::Element) && storedNumberOverride_) {
    // Keeps the override within 14 bits: 20000 becomes 3616.
    storedNumber = *storedNumberOverride_ & 0x3FFF;
    auto& top = s.type == FileType::Sound ? bundle.sounds.back() : bundle.elements.back();
    top.contentNumber = storedNumber;
  }
  bundle.number = storedNumber;
  std::string why;
  if (!store_.put(std::move(bundle), &why)) return Refusal{kResultStoreFailed, "cannot store the content: " + why};
  return std::nullopt;
}

ContentEngine::Messages ContentEngine::acknowledgeFromHost(ByteView m) {
  if (!sending_) return {};
  SendSession& s = *sending_;
  auto ack = readAcknowledge(m);
  if (!ack) return {};  // not a well-formed acknowledge: ignored like noise
  if (!checksumMatches(m)) {
    endSend(Outcome::HostChecksumError, ack->result, "the host's acknowledge has a wrong checksum");
    return {};
  }
  // A refusal ends the send whichever message it names; only accepting acknowledges are matched
  // with the awaited one.
  if (ack->result != kResultAccepted) {
    endSend(Outcome::HostRefused, ack->result,
            "the host acknowledged with result " + std::to_string(ack->result));
    return {};
  }
  // Keeps a late or repeated acknowledge from advancing the plan twice: one for packet 3 does
  // nothing while packet 4 is awaited.
  if (ack->acknowledged != s.waitAddress || ack->packetIndex != s.waitPacket) return {};  // not for our message
  // The plan of an empty slot is its header alone, so this must come before sendNext, which would
  // record the transfer as completed.
  if (s.nothingToSend) {
    endSend(Outcome::NothingToSend, 0, "the slot is empty");
    return {};
  }
  return sendNext();
}

// ---- sending ----------------------------------------------------------------

ContentEngine::Messages ContentEngine::beginSend(const Bundle& bundle, Address headerAddress, bool nothingToSend) {
  SendSession s;
  // A copy, so later changes to the slot do not reach a transfer under way.
  s.bundle = bundle;
  s.headerAddress = headerAddress;
  s.nothingToSend = nothingToSend;
  // Lays out the whole transfer in advance, in the order nextExpected demands when receiving. A
  // waveform with samples of 2 and 1 packets gives 5 steps: the header, 3 sample packets and the
  // waveform.
  s.plan.push_back({static_cast<Ah>(headerAddress.ah), 0, 0});
  if (!nothingToSend) {
    const Bundle& b = s.bundle;
    for (std::size_t i = 0; i < b.samples.size(); ++i)
      for (std::uint16_t p = 0; p < samplePacketCount(b.samples[i].data.size()); ++p)
        s.plan.push_back({Ah::SampleData, i, p});
    for (std::size_t i = 0; i < b.waveforms.size(); ++i) s.plan.push_back({Ah::WaveformData, i, 0});
    if (b.type == FileType::Project || b.type == FileType::Element)
      for (std::size_t i = 0; i < b.elements.size(); ++i) s.plan.push_back({Ah::ElementData, i, 0});
    if (b.type == FileType::Project || b.type == FileType::Sound)
      for (std::size_t i = 0; i < b.sounds.size(); ++i) s.plan.push_back({Ah::SoundData, i, 0});
    if (b.type == FileType::Project && b.project)
      for (std::uint16_t p = 0; p < projectPacketCount(b.project->data.size()); ++p)
        s.plan.push_back({Ah::ProjectData, 0, p});
  }
  sending_ = std::move(s);
  return sendNext();
}

Bytes ContentEngine::buildStep(const PlanStep& step) {
  SendSession& s = *sending_;
  const Bundle& b = s.bundle;
  // Takes the item by value, so the session's bundle stays as it was. The top-level item, the last
  // in its list, goes out under the number in the header address rather than the one it holds.
  auto topNumber = [&](ItemPiece item, bool isTop) {
    if (isTop) item.contentNumber = numberOf(s.headerAddress);
    return item;
  };
  switch (step.kind) {
    case Ah::ProjectHeader:
    case Ah::SoundHeader:
    case Ah::ElementHeader:
    case Ah::WaveformHeader: {
      if (s.nothingToSend) return nothingToSendHeader(s.headerAddress);
      HeaderFields h;
      h.address = s.headerAddress;
      // The transfer's own item is left out of the counts, the same rule headerFromHost enforces
      // on incoming headers.
      h.sounds = b.type == FileType::Sound ? 0 : static_cast<std::uint16_t>(b.sounds.size());
      h.elements = b.type == FileType::Element ? 0 : static_cast<std::uint16_t>(b.elements.size());
      h.waveforms = b.type == FileType::Waveform ? 0 : static_cast<std::uint16_t>(b.waveforms.size());
      for (const SamplePiece& sample : b.samples) h.sampleSizes.push_back(static_cast<std::uint32_t>(sample.data.size()));
      return dumpHeader(h);
    }
    case Ah::SampleData: {
      // The whole sample is encoded once and its packets are cut from that result; only a change
      // of item encodes again. An empty encodedOf differs from any index, so the first packet
      // fills the cache.
      if (s.encodedOf != step.item) {
        s.encoded = encodeBlock(b.samples[step.item].data);
        s.encodedOf = step.item;
      }
      return samplePacket(b.samples[step.item], s.encoded, step.packet);
    }
    case Ah::WaveformData: {
      bool isTop = b.type == FileType::Waveform && step.item + 1 == b.waveforms.size();
      return waveformMessage(topNumber(b.waveforms[step.item], isTop));
    }
    case Ah::ElementData: {
      bool isTop = b.type == FileType::Element && step.item + 1 == b.elements.size();
      return elementMessage(topNumber(b.elements[step.item], isTop));
    }
    case Ah::SoundData: {
      bool isTop = b.type == FileType::Sound && step.item + 1 == b.sounds.size();
      return soundMessage(topNumber(b.sounds[step.item], isTop));
    }
    case Ah::ProjectData: {
      if (s.encodedOf != kProjectSlot) {
        s.encoded = encodeBlock(b.project->data);
        s.encodedOf = kProjectSlot;
      }
      return projectPacket(*b.project, s.headerAddress.al, s.encoded, step.packet);
    }
    case Ah::Control: break;
  }
  return {};
}

// Sends at most one message per call. It runs when a send begins and then after each matching
// acknowledge, so reaching the end of the plan means the last piece was acknowledged.
ContentEngine::Messages ContentEngine::sendNext() {
  SendSession& s = *sending_;
  if (s.next >= s.plan.size()) {
    endSend(Outcome::Completed, 0, "every piece was acknowledged");
    return {};
  }
  Ah kind = s.plan[s.next].kind;
  // Exchanging two plan entries sends both pieces in reverse order, with none lost.
  if (fires(faults_.outOfOrder, kind, s.counts) && s.next + 1 < s.plan.size())
    std::swap(s.plan[s.next], s.plan[s.next + 1]);
  if (faults_.cancelNotice && matches(faults_.cancelNotice->on, kind, s.counts)) {
    // Copied before the reset, and the session is gone after endSend, so the return uses nothing
    // but this value.
    std::uint8_t reason = faults_.cancelNotice->reason;
    faults_.cancelNotice.reset();
    endSend(Outcome::CancelNoticeSent, reason, "injected cancel notice with reason " + std::to_string(reason));
    return sent({cancelNotice(reason)});
  }
  Bytes message = buildStep(s.plan[s.next]);
  if (faults_.truncate && matches(faults_.truncate->on, kind, s.counts)) {
    std::size_t payload = message.size() - kBulkOverhead;
    // Capped at the payload: a request to drop 80 bytes from a payload of 50 leaves it empty
    // instead of cutting into the address.
    std::size_t drop = std::min(faults_.truncate->dropBytes, payload);
    faults_.truncate.reset();
    // Cut from the end of the payload; byte count and checksum are made to
    // fit, so only the length tells.
    Bytes cut(message.begin() + kPayloadOffset, message.end() - 2 - static_cast<std::ptrdiff_t>(drop));
    message = bulkMessage(addressOf(message), cut);
  }
  // Comes after the truncation, whose rebuilt message would otherwise restore a correct checksum.
  if (fires(faults_.badPieceChecksum, kind, s.counts))
    message[message.size() - 2] = (message[message.size() - 2] + 1) & 0x7F;
  // Taken from the finished message, so acknowledgeFromHost compares with what really went out.
  s.waitAddress = addressOf(message);
  s.waitPacket = packetIndexOf(message);
  s.counts[0]++;
  s.counts[ahByte(kind)]++;
  // Moves on before the acknowledge arrives; the piece still waiting for one is the step before
  // next.
  s.next++;
  return sent({std::move(message)});
}

// ---- bookkeeping ------------------------------------------------------------

bool ContentEngine::matches(const Trigger& trigger, Ah kind, const Counts& counts) {
  if (trigger.kind && *trigger.kind != kind) return false;
  std::uint32_t seen = trigger.kind ? counts[ahByte(kind)] : counts[0];
  return seen == trigger.occurrence;
}

// Disarms the trigger through the reference as it matches. Faults that carry a value, such as a
// cancel reason, use matches instead and are reset after the value is read.
bool ContentEngine::fires(std::optional<Trigger>& trigger, Ah kind, const Counts& counts) {
  if (!trigger || !matches(*trigger, kind, counts)) return false;
  trigger.reset();
  return true;
}

// Does nothing without a session, which lets endAll call both ends blindly. The record is written
// first because it reads the session that reset destroys.
void ContentEngine::endReceive(Outcome outcome, std::uint8_t result, std::string detail) {
  if (!receiving_) return;
  transfers_.push_back({Direction::FromHost, receiving_->type, receiving_->number, outcome, result, std::move(detail)});
  receiving_.reset();
}

void ContentEngine::endSend(Outcome outcome, std::uint8_t result, std::string detail) {
  if (!sending_) return;
  transfers_.push_back({Direction::ToHost, sending_->bundle.type, sending_->bundle.number, outcome, result,
                        std::move(detail)});
  sending_.reset();
}

void ContentEngine::endAll(const std::string& why) {
  endReceive(Outcome::Replaced, 0, why);
  endSend(Outcome::Replaced, 0, why);
}

void ContentEngine::record(Direction d, ByteView m) {
  MessageRecord r;
  r.direction = d;
  r.size = m.size();
  // A request is shorter in layout and holds its address two bytes earlier than a bulk message, so
  // it has to be told apart first.
  if (isRequest(m)) {
    r.address = {m[6], m[7], m[8]};
  } else if (m.size() >= kPayloadOffset) {
    r.address = addressOf(m);
    // An acknowledge has its packet index at offset 15 instead of 13; the record then shows which
    // packet was acknowledged.
    if (r.address == kAcknowledgeAddress && m.size() >= 17) {
      r.acknowledgeResult = m[11];
      r.packetIndex = get14(m, 15);
    } else {
      r.packetIndex = packetIndexOf(m);
    }
  }
  if (recordBytes_) r.bytes.assign(m.begin(), m.end());
  messages_.push_back(std::move(r));
}

// Outgoing messages pass through here on their way out, which keeps the log in step with what is
// returned to the caller.
ContentEngine::Messages ContentEngine::sent(Messages messages) {
  for (const Bytes& m : messages) record(Direction::ToHost, m);
  return messages;
}

}  // namespace sim::content
