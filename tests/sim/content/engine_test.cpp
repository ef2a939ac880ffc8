// The simulator's protocol engine driven message by message with hand-built
// messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim/content/engine.h"
#include "sim/content/pieces.h"
#include "tests/sim/content/hand_built.h"
#include "tests/support/scratch_dir.h"

namespace sc = sim::content;
using simtest::Bytes;

namespace {

// Drives one engine on an empty store through its message interface: a test feeds bytes in and
// checks the bytes that come back, the recorded transfers and the stored slots. A transfer
// advances one message at a time, since each side waits for the other's acknowledge, so the tests
// have to feed messages in protocol order. The store is declared before the engine because the
// engine is constructed on it.
class EngineTest : public ::testing::Test {
 protected:
  sc::SlotStore store;
  sc::ContentEngine engine{store};

  sc::ContentEngine::Messages feed(const Bytes& m) { return engine.onMessage(m); }

  // Feeds a message that must be acknowledged once with result 0.
  Bytes feedAccepted(const Bytes& m) {
    // An acknowledge is 21 bytes long: the result is at 11, the acknowledged address at 12 to 14,
    // the packet number at 15 and 16, and the slot number at 17 and 18, followed by the checksum
    // and F7.
    auto out = feed(m);
    EXPECT_EQ(out.size(), 1u);
    // The size check above does not stop the function, so this return keeps out[0] from being read
    // when there was no answer.
    if (out.empty()) return {};
    EXPECT_EQ(out[0].size(), 21u);
    EXPECT_EQ(out[0][11], 0) << engine.transfers().back().detail;
    return out[0];
  }

  // Acknowledges one message from the simulator as a host would.
  static Bytes ackFor(const Bytes& m, std::uint8_t result = 0) {
    // Echoes the address (bytes 8 to 10) and the packet number (bytes 13 and 14) of the message
    // being answered, so m must have at least 15 bytes. The last two bytes, the slot number, stay
    // 0.
    Bytes p{result, m[8], m[9], m[10], m[13], m[14], 0, 0};
    return simtest::bulk(1, 0x21, 0, p);
  }

  // The sample has waveform number 5 and the waveform 9000, which covers a number without bit 13
  // and one that already has it.
  static sc::Bundle soundBundle(std::uint16_t number) {
    sc::Bundle b;
    b.type = sc::FileType::Sound;
    b.number = number;
    sc::SamplePiece s;
    s.waveformNumber = 5;
    s.keybankNumber = 3;
    s.data = simtest::pattern(2624, 1);
    b.samples.push_back(s);
    sc::ItemPiece w;
    w.contentNumber = 9000;
    w.data = simtest::pattern(132, 2);
    b.waveforms.push_back(w);
    sc::ItemPiece snd;
    snd.contentNumber = number;
    snd.tag1 = "bass";
    snd.data = simtest::pattern(1792, 3);
    b.sounds.push_back(snd);
    return b;
  }
};

TEST_F(EngineTest, AcknowledgeOfASoundHeaderIsTheWireExample) {
  Bytes header = simtest::header(3, 0x00, 0x05, 0, 0, 0, {});
  auto out = feed(header);
  ASSERT_EQ(out.size(), 1u);
  // The length 00 0C counts the 12 bytes from the second 0C up to the checksum. Those bytes add up
  // to 54, and 128 - 54 = 74 gives the checksum 4A. The slot number bytes are 0 because a header
  // does not finish the transfer.
  EXPECT_EQ(out[0], (Bytes{0xF0, 0x43, 0x00, 0x7F, 0x1C, 0x00, 0x0C, 0x0C, 0x01, 0x21, 0x00, 0x00, 0x03, 0x00,
                           0x05, 0x00, 0x00, 0x00, 0x00, 0x4A, 0xF7}));
}

TEST_F(EngineTest, RequestForAnEmptySlotIsAnsweredWithNothingToSend) {
  // Request for sound 300: F0 43 20 7F 1C 0C 03 02 2C F7.
  auto out = feed({0xF0, 0x43, 0x20, 0x7F, 0x1C, 0x0C, 0x03, 0x02, 0x2C, 0xF7});
  ASSERT_EQ(out.size(), 1u);
  Bytes expected{0xF0, 0x43, 0x00, 0x7F, 0x1C, 0x00, 0x12, 0x0C, 0x03, 0x02, 0x2C};
  // These zeros stand where a filled slot's header has its packet and piece counts. With the 0C
  // and the three address bytes they make the 18 (0x12) in the length field.
  expected.insert(expected.end(), 14, 0x00);
  expected.push_back(0x43);  // (128 - (0x0C + 0x03 + 0x02 + 0x2C)) mod 128
  expected.push_back(0xF7);
  EXPECT_EQ(out[0], expected);
  // The empty header is acknowledged like any other. Nothing follows it, and the engine is idle
  // again.
  EXPECT_TRUE(feed(ackFor(out[0])).empty());
  ASSERT_EQ(engine.transfers().size(), 1u);
  EXPECT_EQ(engine.transfers()[0].outcome, sc::Outcome::NothingToSend);
  EXPECT_FALSE(engine.busy());
}

TEST_F(EngineTest, ReceivesASoundAndAnswersItsSlotNumberInTheLastAcknowledge) {
  Bytes sample = simtest::pattern(2624, 1), wave = simtest::pattern(132, 2), sound = simtest::pattern(1792, 3);
  // Sound 300 (AM 0x02, AL 0x2C) with one sample of 2624 bytes and one waveform.
  Bytes ack = feedAccepted(simtest::header(3, 0x02, 0x2C, 0, 0, 1, {2624}));
  auto packets = simtest::samplePackets(5, 3, sample);
  // Seven data bytes travel as eight, so 2624 bytes become 2999: 374 full groups give 2992, and
  // the six bytes left over give 7. The first packet has room for 2998 of them.
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].size(), 3017u);
  EXPECT_EQ(packets[1].size(), 18u);  // the one encoded byte left over
  for (const Bytes& p : packets) {
    ack = feedAccepted(p);
    // The slot number stays 0 until the transfer is complete.
    EXPECT_EQ(ack[17], 0);
    EXPECT_EQ(ack[18], 0);
  }
  feedAccepted(simtest::waveformMessage(9000, wave));
  // The top-level sound comes last, after the pieces it depends on, and its acknowledge is the one
  // that reports the slot: 2 * 128 + 44 = 300.
  ack = feedAccepted(simtest::soundMessage(300, sound));
  EXPECT_EQ(ack[12], 7);
  EXPECT_EQ(ack[17], 0x02);
  EXPECT_EQ(ack[18], 0x2C);

  const sc::Bundle* stored = store.find({sc::FileType::Sound, 300});
  ASSERT_NE(stored, nullptr);
  ASSERT_EQ(stored->samples.size(), 1u);
  EXPECT_EQ(stored->samples[0].data, sample);
  // The number is taken from the message's address, which has bit 13 set, so 5 is stored as 8197.
  // 9000 already contains that bit and comes through unchanged.
  EXPECT_EQ(stored->samples[0].waveformNumber, 8192 + 5);
  EXPECT_EQ(stored->samples[0].keybankNumber, 3);
  ASSERT_EQ(stored->waveforms.size(), 1u);
  EXPECT_EQ(stored->waveforms[0].data, wave);
  EXPECT_EQ(stored->waveforms[0].contentNumber, 9000);
  EXPECT_EQ(stored->waveforms[0].mainCategory, 2);
  ASSERT_EQ(stored->sounds.size(), 1u);
  EXPECT_EQ(stored->sounds[0].data, sound);
  EXPECT_EQ(stored->sounds[0].tag1, "abc");
  EXPECT_TRUE(stored->sounds[0].commercial);
  EXPECT_EQ(stored->sounds[0].uuid[0], 0xA5);
  EXPECT_EQ(engine.transfers().back().outcome, sc::Outcome::Completed);
}

TEST_F(EngineTest, StoredNumberOverrideIsAnsweredAndUsedForTheSlot) {
  // The override replaces the number the host asked for in three places: the acknowledge, the slot
  // key and the content number of the stored sound. Nothing is left under 300.
  engine.setStoredNumberOverride(77);
  feedAccepted(simtest::header(3, 0x02, 0x2C, 0, 0, 0, {}));
  Bytes ack = feedAccepted(simtest::soundMessage(300, simtest::pattern(1792, 4)));
  EXPECT_EQ(ack[17], 0x00);
  EXPECT_EQ(ack[18], 77);
  ASSERT_NE(store.find({sc::FileType::Sound, 77}), nullptr);
  EXPECT_EQ(store.find({sc::FileType::Sound, 77})->sounds[0].contentNumber, 77);
  EXPECT_EQ(store.find({sc::FileType::Sound, 300}), nullptr);
}

TEST_F(EngineTest, AnswersARequestWithHeaderAndPiecesInProtocolOrder) {
  store.put(soundBundle(300));
  auto out = feed({0xF0, 0x43, 0x20, 0x7F, 0x1C, 0x0C, 0x03, 0x02, 0x2C, 0xF7});
  ASSERT_EQ(out.size(), 1u);
  // Header: 0 sounds (the top-level item is not counted), 0 elements, 1
  // waveform, 1 sample of 2624 bytes.
  Bytes header = out[0];
  ASSERT_EQ(header.size(), 31u);
  // The last four bytes give the sample size in 7-bit digits: 0x14 * 128 + 0x40 = 2624.
  EXPECT_EQ((Bytes(header.begin() + 8, header.begin() + 29)),
            (Bytes{0x03, 0x02, 0x2C, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0x14, 0x40}));

  std::vector<Bytes> pieces;
  Bytes last = header;
  // Each acknowledge releases the next message, and an empty answer means the sender has finished.
  // The guard ends the loop if the sender keeps repeating itself.
  for (int guard = 0; guard < 10; ++guard) {
    auto next = feed(ackFor(last));
    if (next.empty()) break;
    ASSERT_EQ(next.size(), 1u);
    pieces.push_back(next[0]);
    last = next[0];
  }
  ASSERT_EQ(pieces.size(), 4u);
  // Sample of waveform 5: AM 0x40, AL 0x05; 2998 + 1 encoded bytes.
  EXPECT_EQ((Bytes(pieces[0].begin() + 8, pieces[0].begin() + 15)), (Bytes{0x0A, 0x40, 0x05, 0, 2, 0, 0}));
  EXPECT_EQ(pieces[0].size(), 3017u);
  EXPECT_EQ((Bytes(pieces[1].begin() + 8, pieces[1].begin() + 15)), (Bytes{0x0A, 0x40, 0x05, 0, 2, 0, 1}));
  EXPECT_EQ(pieces[1].size(), 18u);
  // Waveform 9000: AM 0x46, AL 0x28; 143 + 151 bytes.
  EXPECT_EQ((Bytes(pieces[2].begin() + 8, pieces[2].begin() + 11)), (Bytes{0x09, 0x46, 0x28}));
  // 132 bytes pack into 151: 18 full groups give 144, and the six bytes left over give 7.
  EXPECT_EQ(pieces[2].size(), 294u);
  // The sound itself.
  EXPECT_EQ((Bytes(pieces[3].begin() + 8, pieces[3].begin() + 11)), (Bytes{0x07, 0x02, 0x2C}));
  // 1792 bytes are exactly 256 groups of seven, or 2048 encoded bytes; the other 142 are framing
  // and description.
  EXPECT_EQ(pieces[3].size(), 2190u);
  for (const Bytes& p : pieces) EXPECT_EQ(p[p.size() - 2], simtest::checksum(p));
  EXPECT_EQ(engine.transfers().back().outcome, sc::Outcome::Completed);
  EXPECT_EQ(engine.transfers().back().direction, sc::Direction::ToHost);
}

TEST_F(EngineTest, WaveformNumbersFiveAndNineThousandAreAddressedWithBitThirteen) {
  sc::Bundle b;
  for (std::uint16_t n : {5, 9000}) {
    sc::ItemPiece w;
    w.contentNumber = n;
    w.data = simtest::pattern(132, n);
    b.waveforms.push_back(w);
  }
  // 5 + 8192 = 8197 = 64 * 128 + 5, hence the address bytes 40 05.
  Bytes w5 = sc::waveformMessage(b.waveforms[0]);
  EXPECT_EQ((Bytes(w5.begin() + 8, w5.begin() + 11)), (Bytes{0x09, 0x40, 0x05}));
  // 9000 is 8192 + 808, so the bit is already set and the address is the plain number: 70 * 128 +
  // 40.
  Bytes w9000 = sc::waveformMessage(b.waveforms[1]);
  EXPECT_EQ((Bytes(w9000.begin() + 8, w9000.begin() + 11)), (Bytes{0x09, 0x46, 0x28}));
  // Received back, waveform 5 keeps the address's number: 8197.
  auto read = sc::readWaveformMessage(w5);
  ASSERT_TRUE(std::holds_alternative<sc::ItemPiece>(read));
  EXPECT_EQ(std::get<sc::ItemPiece>(read).contentNumber, 8197);
}

TEST_F(EngineTest, SendsAProjectIn420PacketsSizedByThePackingRule) {
  sc::Bundle b;
  b.type = sc::FileType::Project;
  b.number = 9;
  sc::ProjectPiece p;
  p.data = simtest::pattern(1101825, 9);
  p.tag1 = "p";
  p.soundNumbers[0] = 300;
  b.project = p;
  store.put(b);
  auto out = feed({0xF0, 0x43, 0x20, 0x7F, 0x1C, 0x0C, 0x02, 0x00, 0x09, 0xF7});
  ASSERT_EQ(out.size(), 1u);
  std::vector<std::size_t> sizes;
  Bytes last = out[0];
  Bytes encoded;
  for (int guard = 0; guard < 500; ++guard) {
    auto next = feed(ackFor(last));
    if (next.empty()) break;
    last = next[0];
    sizes.push_back(last.size());
    // The first packet carries 162 description bytes after the 15 bytes that open every packet, so
    // its data starts at 177.
    std::size_t start = sizes.size() == 1 ? 177 : 15;
    // Leaves out the checksum and the F7 at the end, so that the packets join into one continuous
    // encoded block.
    encoded.insert(encoded.end(), last.begin() + static_cast<long>(start), last.end() - 2);
    EXPECT_EQ(last[8], 6);
    EXPECT_EQ(last[10], 9);
  }
  // 1101825 bytes encode to 1259229. The first packet takes 2838, the next 418 take 3000 each, and
  // 2391 remain for the last one: 1 + 418 + 1 = 420.
  ASSERT_EQ(sizes.size(), 420u);
  EXPECT_EQ(sizes[0], 3017u);   // 162 description bytes and 2838 data bytes
  EXPECT_EQ(sizes[1], 3017u);
  EXPECT_EQ(sizes[418], 3017u);
  EXPECT_EQ(sizes[419], 2391u + 17u);
  EXPECT_EQ(encoded.size(), 1259229u);
  // Decoding works only on the joined block, because groups of eight may run across a packet
  // boundary.
  EXPECT_EQ(sc::decodeBlock(encoded), p.data);
  EXPECT_EQ(engine.transfers().back().outcome, sc::Outcome::Completed);
}

TEST_F(EngineTest, RefusesWhatBreaksTheProtocol) {
  struct Case {
    const char* name;
    // Each of these must be accepted, so the engine is in a known state when the bad message
    // arrives.
    std::vector<Bytes> before;  // accepted first
    Bytes bad;
    std::uint8_t result;
  };
  Bytes sample = simtest::pattern(2624, 1);
  auto packets = simtest::samplePackets(5, 0, sample);
  Bytes soundHeader = simtest::header(3, 0, 1, 0, 0, 1, {2624});
  Bytes wrongChecksum = packets[0];
  // Changes only the checksum byte, so the contents are otherwise those of a valid packet.
  wrongChecksum[wrongChecksum.size() - 2] ^= 1;
  Bytes shortSound = simtest::soundMessage(1, simtest::pattern(1792, 2));
  shortSound.erase(shortSound.end() - 3);  // one byte too few
  // The checksum is worked out again after the byte is removed, so that it cannot be the reason
  // for the refusal.
  shortSound[shortSound.size() - 2] = simtest::checksum(shortSound);
  Bytes highByte = simtest::bulk(6, 0, 0, Bytes(20, 0));
  // 200 does not fit in seven bits. Masked, it would be 72 (0x48), the very number its header
  // announces, so an engine that masked the byte would accept the message.
  highByte[10] = 200;  // an unmasked project number
  highByte[highByte.size() - 2] = simtest::checksum(highByte);
  // A bad checksum is answered with 7 and a piece out of turn with 127; content that contradicts
  // itself or its header gets kResultMalformed.
  std::vector<Case> cases = {
      {"wrong checksum", {soundHeader}, wrongChecksum, 7},
      {"waveform before its sample", {soundHeader}, simtest::waveformMessage(5, simtest::pattern(132, 1)), 127},
      {"packet 1 first", {soundHeader}, packets[1], 127},
      {"packet 0 twice", {soundHeader, packets[0]}, packets[0], 127},
      {"sound of the wrong length", {simtest::header(3, 0, 1, 0, 0, 0, {})}, shortSound, sc::kResultMalformed},
      {"sound addressed to another number", {simtest::header(3, 0, 2, 0, 0, 0, {})},
       simtest::soundMessage(1, simtest::pattern(1792, 2)), sc::kResultMalformed},
      {"header that counts its own sound", {}, simtest::header(3, 0, 1, 1, 0, 0, {}), sc::kResultMalformed},
      {"project number above 127", {simtest::header(2, 0, 0x48, 0, 0, 0, {})}, highByte, sc::kResultMalformed},
  };
  // The cases share one engine and one store. Each refusal has to leave the engine idle, or the
  // next case's header would not be accepted, and nothing from a broken transfer may be stored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Bytes& m : c.before) feedAccepted(m);
    auto out = feed(c.bad);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][11], c.result);
    EXPECT_EQ(engine.transfers().back().outcome, sc::Outcome::Refused);
    EXPECT_FALSE(engine.busy());
    EXPECT_TRUE(store.keys().empty());
  }
}

TEST_F(EngineTest, ContentThatCannotBeStoredIsRefusedWithTheInstrumentsOwnCode) {
  testsupport::ScratchDir scratch("sim-engine-store");
  const std::filesystem::path dir = scratch.path() / "slots";
  std::string error;
  // The mirror has to be set up while the directory is still usable; the file put in its place
  // afterwards makes the later write fail.
  ASSERT_TRUE(store.mirrorTo(dir.string(), &error)) << error;
  std::filesystem::remove_all(dir);
  std::ofstream(dir) << "a file where the slot directory should be";
  // The header is accepted because storing is tried only when the last piece has arrived.
  feedAccepted(simtest::header(3, 0, 1, 0, 0, 0, {}));
  auto out = feed(simtest::soundMessage(1, simtest::pattern(1792, 1)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][11], sc::kResultStoreFailed);
  // A failed write leaves no slot in memory either, so the store does not offer content that its
  // mirror lacks.
  EXPECT_EQ(store.find({sc::FileType::Sound, 1}), nullptr);
  EXPECT_EQ(engine.transfers().back().outcome, sc::Outcome::Refused);
}

TEST_F(EngineTest, HostCancelRequestEndsTheTransfer) {
  feedAccepted(simtest::header(3, 0, 1, 0, 0, 0, {}));
  // The cancel gets no answer, and its outcome is recorded apart from a refusal by the engine.
  EXPECT_TRUE(feed({0xF0, 0x43, 0x10, 0x7F, 0x1C, 0x0C, 0x01, 0x10, 0x01, 0x01, 0xF7}).empty());
  EXPECT_FALSE(engine.busy());
  EXPECT_EQ(engine.transfers().back().outcome, sc::Outcome::HostCancelled);
}

TEST_F(EngineTest, HostErrorAcknowledgeEndsASend) {
  store.put(soundBundle(300));
  auto out = feed({0xF0, 0x43, 0x20, 0x7F, 0x1C, 0x0C, 0x03, 0x02, 0x2C, 0xF7});
  auto next = feed(ackFor(out[0]));
  ASSERT_EQ(next.size(), 1u);
  // A nonzero result stops the send: no further piece goes out, and the host's code is kept in the
  // transfer record.
  EXPECT_TRUE(feed(ackFor(next[0], 1)).empty());
  EXPECT_EQ(engine.transfers().back().outcome, sc::Outcome::HostRefused);
  EXPECT_EQ(engine.transfers().back().result, 1);
  // An acknowledge for another message than the one sent is ignored.
  out = feed({0xF0, 0x43, 0x20, 0x7F, 0x1C, 0x0C, 0x03, 0x02, 0x2C, 0xF7});
  Bytes other = ackFor(out[0]);
  // Byte 14 is the low part of the echoed address, so this now acknowledges sound 301 instead of
  // 300.
  other[14] ^= 1;
  // With a valid checksum, only the address tells this acknowledge from the right one.
  other[other.size() - 2] = simtest::checksum(other);
  EXPECT_TRUE(feed(other).empty());
  // The send is still open and waits for the matching acknowledge.
  EXPECT_TRUE(engine.busy());
}

TEST_F(EngineTest, StartsARequestAndStoresWhatThePreparedHostSends) {
  auto out = engine.startRequest(sc::FileType::Sound, 300);
  ASSERT_EQ(out.size(), 1u);
  // A request has no length field and no checksum; it carries only the kind and the number, 02 2C
  // for 300.
  EXPECT_EQ(out[0], (Bytes{0xF0, 0x43, 0x20, 0x7F, 0x1C, 0x0C, 0x03, 0x02, 0x2C, 0xF7}));
  feedAccepted(simtest::header(3, 0x02, 0x2C, 0, 0, 0, {}));
  feedAccepted(simtest::soundMessage(300, simtest::pattern(1792, 8)));
  EXPECT_NE(store.find({sc::FileType::Sound, 300}), nullptr);

  // A header that answers another request is refused.
  engine.startRequest(sc::FileType::Sound, 300);
  // 02 2D is sound 301: a well-formed header that does not match the request.
  auto refused = feed(simtest::header(3, 0x02, 0x2D, 0, 0, 0, {}));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0][11], sc::kResultMalformed);
}

TEST_F(EngineTest, StartsAPushOfAStoredSlot) {
  // An empty slot produces no message at all, unlike a host's request for one, which is answered
  // with an empty header.
  EXPECT_TRUE(engine.startPush(sc::FileType::Sound, 300).empty());
  store.put(soundBundle(300));
  auto out = engine.startPush(sc::FileType::Sound, 300);
  ASSERT_EQ(out.size(), 1u);
  // A push opens with the same kind of header that answers a request.
  EXPECT_EQ(out[0][8], 3);
  EXPECT_EQ(out[0][9], 0x02);
  EXPECT_EQ(out[0][10], 0x2C);
  EXPECT_TRUE(engine.busy());
}

TEST_F(EngineTest, ProjectRoundTripThroughTheEngineKeepsEveryPiece) {
  // The engine's own sender feeding its own receiver: every piece kind
  // survives the trip.
  sc::SlotStore other;
  sc::ContentEngine sender(other);
  sc::Bundle b = soundBundle(0);
  b.type = sc::FileType::Project;
  b.number = 3;
  sc::ItemPiece e;
  e.contentNumber = 40;
  e.subCategory = 9;
  e.favorite = true;
  e.data = simtest::pattern(512, 5);
  b.elements.push_back(e);
  // Inside a project the sound is an ordinary piece with its own number, separate from the
  // project's slot number 3.
  b.sounds[0].contentNumber = 12;
  sc::ProjectPiece p;
  p.data = simtest::pattern(1101825, 6);
  p.order = 123456;
  p.tag2 = "two";
  p.commercial = true;
  // 16383 is the largest number that two 7-bit bytes can hold.
  p.sampleNumbers[7] = 16383;
  b.project = p;
  other.put(b);

  auto out = sender.startPush(sc::FileType::Project, 3);
  // Passes messages back and forth until the sender has nothing more to say. The project data
  // alone takes 420 packets, so the guard of 1000 leaves room for the rest.
  for (int guard = 0; guard < 1000 && !out.empty(); ++guard) {
    auto acks = engine.onMessage(out[0]);
    ASSERT_EQ(acks.size(), 1u);
    ASSERT_EQ(acks[0][11], 0) << engine.transfers().back().detail;
    out = sender.onMessage(acks[0]);
  }
  const sc::Bundle* got = store.find({sc::FileType::Project, 3});
  ASSERT_NE(got, nullptr);
  sc::Bundle expected = b;
  // Only the sample's number changes on the way, from 5 to 8197; the waveform's 9000 already has
  // bit 13.
  expected.samples[0].waveformNumber += 8192;
  expected.project->uuid.clear();
  EXPECT_TRUE(*got == expected);
  EXPECT_EQ(sender.transfers().back().outcome, sc::Outcome::Completed);
}

}  // namespace

namespace {

// Every message of a real exchange, cut short, with bytes changed or
// replaced by noise: the engine answers each with at most one well-formed
// message and never reads outside it (the sanitizer presets watch that).
TEST(EngineRobustness, SurvivesMutatedMessages) {
  sc::SlotStore senderStore;
  sc::ContentEngine sender(senderStore);
  sc::Bundle b;
  b.type = sc::FileType::Sound;
  b.number = 300;
  // 3100 bytes encode to 3543, more than the 2998 a first packet holds, so the exchange also
  // includes a second sample packet.
  b.samples.push_back({5, 1, simtest::pattern(3100, 1)});
  sc::ItemPiece w;
  w.contentNumber = 5;
  w.data = simtest::pattern(132, 2);
  b.waveforms.push_back(w);
  sc::ItemPiece s;
  s.contentNumber = 300;
  s.data = simtest::pattern(1792, 3);
  b.sounds.push_back(s);
  senderStore.put(b);

  // The messages a host would send, captured from a clean push.
  std::vector<Bytes> valid;
  sc::SlotStore plainStore;
  sc::ContentEngine plain(plainStore);
  // A second engine supplies the acknowledges, since the sender releases its next message only
  // after one.
  for (auto out = sender.startPush(sc::FileType::Sound, 300); !out.empty();) {
    valid.push_back(out[0]);
    auto acks = plain.onMessage(out[0]);
    ASSERT_EQ(acks.size(), 1u);
    out = sender.onMessage(acks[0]);
  }
  // The header, two sample packets, the waveform and the sound.
  ASSERT_EQ(valid.size(), 5u);

  // A fixed start value gives the same sequence in every run, so a failing round can be repeated.
  std::uint32_t x = 12345;
  // Relies on unsigned 32-bit arithmetic wrapping around, which is well defined.
  auto next = [&] { return x = x * 1664525u + 1013904223u; };
  for (int round = 0; round < 3000; ++round) {
    // A new store and engine each round keep one round's damage from affecting the next.
    sc::SlotStore store;
    sc::ContentEngine engine(store);
    // The messages before the chosen one are fed unchanged, so the altered one arrives in the
    // state where the engine expects it, not only at the start of a transfer.
    std::size_t upTo = next() % valid.size();
    for (std::size_t i = 0; i < upTo; ++i) engine.onMessage(valid[i]);
    Bytes m = valid[upTo];
    switch (next() % 4) {
      // The new length runs from 0 to the full size, so both an empty message and an uncut one can
      // occur.
      case 0: m.resize(next() % (m.size() + 1)); break;
      // The new value may have its high bit set, which message data normally does not.
      case 1: m[next() % m.size()] = static_cast<std::uint8_t>(next()); break;
      case 2:
        // Up to 63 bytes of 7-bit noise between a valid start and end byte, so that the frame
        // alone does not give it away.
        m.resize(next() % 64);
        for (auto& v : m) v = static_cast<std::uint8_t>(next() & 0x7F);
        if (!m.empty()) m.front() = 0xF0;
        if (m.size() > 1) m.back() = 0xF7;
        break;
      case 3:
        // Removes one to eight bytes; the min keeps the unsigned subtraction from wrapping around
        // on a short message.
        m.resize(m.size() - std::min<std::size_t>(m.size(), 1 + next() % 8));
        // A matching checksum lets the shortened message get past that check and reach the ones
        // for length and content.
        if (m.size() > 10) m[m.size() - 2] = simtest::checksum(m);
        if (!m.empty()) m.back() = 0xF7;
        break;
    }
    auto out = engine.onMessage(m);
    // No answer is also allowed, for instance to bytes the engine does not take as a message.
    ASSERT_LE(out.size(), 1u);
    for (const Bytes& a : out) {
      // An answer has to be an acknowledge, whose size does not depend on the damaged input.
      ASSERT_EQ(a.size(), 21u);
      EXPECT_EQ(a[a.size() - 2], simtest::checksum(a));
    }
  }
}

}  // namespace
