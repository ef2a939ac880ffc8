// The receiver's state machine against a recording environment: the wire
// examples, writing and moving the received content, cancel notices and
// host cancels, and the refusal of every malformed or out-of-order message.
#include <gtest/gtest.h>

#include <carrow.h>

#include <optional>

#include "transfer/content/description_reader.h"
#include "transfer/content/files.h"
#include "transfer/engine/receive_machine.h"
#include "tests/transfer/support/content_dir.h"
#include "tests/transfer/support/fake_environment.h"
#include "tests/transfer/support/instrument_messages.h"

namespace transfertest {
namespace {

using carrow::ReceiveMachine;
using instrument::Bytes;

// These bytes and kUuidText spell the same value, so the two must change together. soundItem puts
// it into every item, and a finished sound or waveform is then looked for in a folder named
// kUuidText.
constexpr std::array<uint8_t, 16> kUuidBytes = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                                0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
const std::string kUuidText = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Serves for sounds, waveforms and elements alike. The first two arguments are seven-bit halves of
// the content number: 0x02, 0x2C gives 2 * 128 + 44 = 300. The default size suits a sound; the
// tests pass 512 bytes for an element and 132 for a waveform.
instrument::Item soundItem(uint8_t am, uint8_t al, Bytes data = pattern(1792)) {
  instrument::Item item;
  item.am = am;
  item.al = al;
  item.uuid = kUuidBytes;
  item.order = 1234567;
  item.tag1 = "first";
  item.tag2 = "second";
  // The description of a sound shows these two as Commercial "true" and Favorite "false". For a
  // waveform the first appears as the MainCategory number instead, so the waveform test sets its
  // own values.
  item.b138 = 1;
  item.b139 = 0;
  item.data = std::move(data);
  return item;
}

// Returns the name and text of each child in file order, so tests can check positions as well as
// values. A file that cannot be read marks the test as failed but does not stop it; the caller
// then gets an empty list.
std::vector<std::pair<std::string, std::string>> childrenOf(const fs::path& path) {
  auto fields = carrow::readDescriptionFile(path.string());
  EXPECT_TRUE(fields.ok()) << path << ": " << fields.message();
  std::vector<std::pair<std::string, std::string>> out;
  if (!fields.ok()) return out;
  for (const auto& child : fields->children) out.emplace_back(child.name, child.text);
  return out;
}

// The machine is bound to env, so env is declared first and outlives it. Tests assign a new
// FakeEnvironment to env to clear what was recorded; the machine stays bound to the same object
// and keeps its own state, which is why a test ends one receive before it starts the next.
class ReceiveMachineTest : public ::testing::Test {
 protected:
  FakeEnvironment env;
  testsupport::ScratchDir root;
  ReceiveMachine machine{env};

  std::string dest() const { return root.str("dest"); }
  // The receive folder. Pieces are collected here, and a complete receive gives the whole folder
  // its final name, so a missing tmp after success is part of what the tests check.
  fs::path tmp() const { return root.path() / "dest" / "tmp"; }

  // The result byte and the acknowledged address of the last message sent.
  uint8_t lastAckResult() const { return env.last().at(11); }
  // The three bytes right after the result byte repeat the address of the acknowledged message.
  // at() throws when the message is too short, which fails the test instead of reading past the
  // end.
  std::array<uint8_t, 3> lastAckAddress() const { return {env.last().at(12), env.last().at(13), env.last().at(14)}; }

  void deliver(const Bytes& message) { machine.onMessage(message); }

  // A project request with its header already accepted.
  void projectWithHeader(unsigned sounds, unsigned elements, unsigned waveforms, std::vector<uint32_t> samples,
                         const std::string& uuid = "the-project") {
    // An ASSERT inside a helper leaves only the helper, not the test that called it. The test then
    // runs on and fails at its own checks.
    ASSERT_EQ(machine.request(0, 3, dest(), uuid), 0);
    // The first address byte of a header is the requested file type plus 2: type 0 is answered by
    // 0x02, type 1 by 0x03, type 2 by 0x04 and type 3 by 0x05. The other two bytes are the number,
    // here 3.
    deliver(instrument::dumpHeader(0x02, 0x00, 0x03, sounds, elements, waveforms, samples));
    ASSERT_EQ(lastAckResult(), 0);
  }
};

TEST_F(ReceiveMachineTest, RequestForSound300AndItsHeader) {
  ASSERT_EQ(machine.request(1, 300, dest(), std::nullopt), 0);
  ASSERT_EQ(env.sent.size(), 1u);
  // 300 does not fit in seven bits, so it goes out as 2 and 44 (0x02, 0x2C), after 0x03 for file
  // type 1.
  EXPECT_EQ(env.sent.at(0), (Bytes{0xF0, 0x43, 0x20, 0x7F, 0x1C, 0x0C, 0x03, 0x02, 0x2C, 0xF7}));
  EXPECT_TRUE(env.sentWithLinkOpen[0]);  // listening before the request left
  EXPECT_TRUE(env.timeoutArmed);
  // A report that begins with 0 tells the host of the start, and one that begins with 2 tells of
  // the end, with the result in its second field. For a request the start is told at once, before
  // the instrument has answered.
  EXPECT_EQ(env.reports, (std::vector<Report>{{0, 0, 0}}));

  deliver(instrument::dumpHeader(0x03, 0x02, 0x2D, 0, 0, 0, {}));
  EXPECT_EQ(env.sent.size(), 1u);  // another address: ignored
  deliver(instrument::dumpHeader(0x03, 0x02, 0x2C, 0, 0, 0, {}));
  ASSERT_EQ(env.sent.size(), 2u);
  EXPECT_EQ(env.last().size(), 21u);
  EXPECT_EQ(lastAckResult(), 0);
  EXPECT_EQ(lastAckAddress(), (std::array<uint8_t, 3>{0x03, 0x02, 0x2C}));
  EXPECT_TRUE(fs::is_directory(tmp()));
}

TEST_F(ReceiveMachineTest, AcknowledgeOfASoundHeaderByteForByte) {
  ASSERT_EQ(machine.request(1, 5, dest(), std::nullopt), 0);
  deliver(instrument::dumpHeader(0x03, 0x00, 0x05, 0, 0, 0, {}));
  // Bytes 5 and 6 hold the message length less 9: 21 - 9 = 12, or 0x0C. The byte before the
  // closing 0xF7 is the checksum: bytes 7 to 18 add up to 54, and 54 + 0x4A (74) = 128, so the low
  // seven bits of the total are zero.
  EXPECT_EQ(env.last(), (Bytes{0xF0, 0x43, 0x00, 0x7F, 0x1C, 0x00, 0x0C, 0x0C, 0x01, 0x21, 0x00, 0x00, 0x03, 0x00,
                               0x05, 0x00, 0x00, 0x00, 0x00, 0x4A, 0xF7}));
}

TEST_F(ReceiveMachineTest, SoundTransferWritesAndMovesTheContent) {
  fs::create_directories(tmp());
  // A sound receive writes no piece of this name, so when the file goes it was cleared away and
  // not overwritten.
  writeText(tmp() / "sample7.xml", "left over");  // from an earlier receive
  ASSERT_EQ(machine.request(1, 300, dest(), std::nullopt), 0);
  EXPECT_TRUE(fs::exists(tmp() / "sample7.xml"));  // untouched until the instrument answers
  deliver(instrument::dumpHeader(0x03, 0x02, 0x2C, 0, 0, 0, {}));
  EXPECT_FALSE(fs::exists(tmp() / "sample7.xml"));  // an unfinished receive's piece: removed
  const Bytes data = pattern(1792, 9);
  deliver(instrument::sound(soundItem(0x02, 0x2C, data)));
  EXPECT_EQ(lastAckResult(), 0);
  // A sound request is complete with its one sound message: the machine disarms and closes the
  // link without waiting for anything more.
  EXPECT_FALSE(machine.armed());
  EXPECT_FALSE(env.linkOpen);

  const fs::path final = root.path() / "dest" / kUuidText;
  // The whole tree is compared, so this also proves that tmp is gone and that no working file was
  // left in the final folder.
  EXPECT_EQ(listTree(root.path() / "dest"),
            (std::set<std::string>{kUuidText, kUuidText + "/sound.xml", kUuidText + "/sound.bin"}));
  EXPECT_EQ(readFile(final / "sound.bin"), data);
  EXPECT_EQ(childrenOf(final / "sound.xml"),
            (std::vector<std::pair<std::string, std::string>>{{"ContentNumber", "300"},
                                                              {"UUID", kUuidText},
                                                              {"Order", "1234567"},
                                                              {"Tag1", "first"},
                                                              {"Tag2", "second"},
                                                              {"Commercial", "true"},
                                                              {"Favorite", "false"}}));
  EXPECT_EQ(env.ends(), (std::vector<Report>{{2, 0, 0}}));
  // An empty string means that the order of the reports raised no complaint; otherwise the text
  // appears in the failure output.
  EXPECT_EQ(checkReportSequence(env.reports), "");
}

// The request and its header use the plain number 5, while the item itself carries 0x40, 0x05. The
// description takes the item's number with its offset: 0x40 * 128 + 5 = 8197.
TEST_F(ReceiveMachineTest, WaveformAddressKeepsItsOffsetInTheContentNumber) {
  ASSERT_EQ(machine.request(3, 5, dest(), std::nullopt), 0);
  deliver(instrument::dumpHeader(0x05, 0x00, 0x05, 0, 0, 0, {}));
  instrument::Item item = soundItem(0x40, 0x05, pattern(132));
  item.b138 = 3;
  item.b139 = 4;
  deliver(instrument::waveform(item));
  const fs::path final = root.path() / "dest" / kUuidText;
  const auto children = childrenOf(final / "waveform.xml");
  // One child more than the seven of a sound. Position 5, which is Commercial for a sound, holds
  // MainCategory here, taken from the 3 set above.
  ASSERT_EQ(children.size(), 8u);
  EXPECT_EQ(children[0], (std::pair<std::string, std::string>{"ContentNumber", "8197"}));
  EXPECT_EQ(children[5], (std::pair<std::string, std::string>{"MainCategory", "3"}));
  EXPECT_EQ(readFile(final / "waveform.bin"), pattern(132));
}

TEST_F(ReceiveMachineTest, SampleOf2624BytesIsWrittenAfterItsLastPacket) {
  // The header announces one sample and its size in raw bytes. The data that arrives must come to
  // exactly this size, or the receive ends with a sequence error.
  projectWithHeader(0, 0, 0, {2624});
  const Bytes data = pattern(2624, 5);
  const auto packets = instrument::samplePackets(0x40, 0x05, 12, data);
  ASSERT_EQ(packets.size(), 2u);
  // The first packet carries 2998 encoded bytes and the second a single one. The total of 2999
  // fits 8 encoded bytes for every 7 raw ones: 2624 is 374 groups of 7, which take 2992, and 6
  // bytes left over, which take 7. The size thus tests a series whose last packet is as small as
  // it can be.
  ASSERT_EQ(packets[0].size() - 19, 2998u);
  ASSERT_EQ(packets[1].size() - 17, 1u);
  deliver(packets[0]);
  EXPECT_EQ(lastAckResult(), 0);
  // The description is written with the first packet, but the data file takes its name only when
  // the last packet is in. A sample0.bin that exists is therefore complete.
  EXPECT_TRUE(fs::exists(tmp() / "sample0.xml"));
  EXPECT_FALSE(fs::exists(tmp() / "sample0.bin"));
  deliver(packets[1]);
  EXPECT_EQ(lastAckResult(), 0);
  EXPECT_EQ(readFile(tmp() / "sample0.bin"), data);
  EXPECT_EQ(childrenOf(tmp() / "sample0.xml"), (std::vector<std::pair<std::string, std::string>>{
                                                   {"WaveformNumber", "8197"}, {"KeybankNumber", "12"}, {"DataSize", "2624"}}));
}

TEST_F(ReceiveMachineTest, ProjectTransferWithEveryKind) {
  fs::create_directories(root.path() / "dest" / "the-project");
  writeText(root.path() / "dest" / "the-project" / "old.txt", "older receive");
  // Three sounds, one element, one waveform and one sample of 10 bytes. The pieces must then come
  // in the order sample, waveform, element, sound, project; the refusal cases further down break
  // this order on purpose.
  projectWithHeader(3, 1, 1, {10});
  for (const Bytes& p : instrument::samplePackets(0x40, 0x01, 1, pattern(10))) deliver(p);
  deliver(instrument::waveform(soundItem(0x40, 0x02, pattern(132))));
  deliver(instrument::element(soundItem(0x00, 0x03, pattern(512))));
  for (uint8_t n = 0; n < 3; ++n) deliver(instrument::sound(soundItem(0x00, static_cast<uint8_t>(10 + n))));
  ASSERT_EQ(lastAckResult(), 0);
  EXPECT_TRUE(fs::exists(tmp() / "sound2.xml"));
  // Files are numbered by arrival within their kind, not by content number. The third sound is
  // sound2.xml, and its ContentNumber is 10 + 2 = 12.
  EXPECT_EQ(childrenOf(tmp() / "sound2.xml")[0].second, "12");

  instrument::Project project;
  project.al = 3;
  project.order = 99;
  project.tag1 = "p1";
  // The arrays count from 0 and the names in the description from 1, so index 10 comes out as
  // Part11SoundNumber.
  project.soundNumbers[10] = 4000;
  // 16383 is the largest number that two seven-bit bytes can hold: 127 * 128 + 127.
  project.sampleNumbers[0] = 16383;
  project.data = pattern(1101825, 11);
  const auto packets = instrument::projectPackets(project);
  // More than 127 packets, so both the packet count and the packet index need their high seven-bit
  // byte: 420 is 3 * 128 + 36.
  ASSERT_EQ(packets.size(), 420u);
  for (const Bytes& p : packets) deliver(p);
  EXPECT_EQ(lastAckResult(), 0);
  EXPECT_EQ(env.ends(), (std::vector<Report>{{2, 0, 0}}));

  const fs::path final = root.path() / "dest" / "the-project";
  EXPECT_FALSE(fs::exists(final / "old.txt"));  // replaced
  EXPECT_FALSE(fs::exists(tmp()));
  EXPECT_EQ(readFile(final / "project.bin"), project.data);
  const auto children = childrenOf(final / "project.xml");
  // Five general fields, then 11 part numbers and 8 element numbers. Part 11 is therefore at
  // position 5 + 10 = 15 and element 1 at 5 + 11 = 16.
  ASSERT_EQ(children.size(), 5u + 11 + 8);
  EXPECT_EQ(children[0], (std::pair<std::string, std::string>{"UUID", "the-project"}));
  EXPECT_EQ(children[15], (std::pair<std::string, std::string>{"Part11SoundNumber", "4000"}));
  EXPECT_EQ(children[16], (std::pair<std::string, std::string>{"Element1SampleNumber", "16383"}));
  for (const char* name : {"sample0.xml", "sample0.bin", "waveform0.xml", "element0.xml", "sound0.xml",
                           "sound1.xml", "sound2.bin"}) {
    EXPECT_TRUE(fs::exists(final / name)) << name;
  }
  EXPECT_EQ(checkReportSequence(env.reports), "");
}

// Two early ends with different acknowledges. A notice that there is nothing to send is a valid
// message and is acknowledged with 0, though the host hears a result other than 0. A bad checksum
// is acknowledged with 7.
TEST_F(ReceiveMachineTest, NothingToSendAndChecksumError) {
  ASSERT_EQ(machine.request(2, 9, dest(), std::nullopt), 0);
  deliver(instrument::nothingToSend(0x04, 0x00, 0x09));
  EXPECT_EQ(lastAckResult(), 0);
  EXPECT_EQ(env.ends(), (std::vector<Report>{{2, CARROW_RESULT_NOTHING_TO_SEND, 0}}));

  env = FakeEnvironment();
  ASSERT_EQ(machine.request(2, 9, dest(), std::nullopt), 0);
  Bytes header = instrument::dumpHeader(0x04, 0x00, 0x09, 0, 0, 0, {});
  // Flips the lowest bit of the checksum byte, which stands just before the closing 0xF7.
  // Everything else in the header stays valid, so nothing but the checksum can cause the refusal.
  header[header.size() - 2] ^= 0x01;
  deliver(header);
  EXPECT_EQ(lastAckResult(), 7);
  EXPECT_EQ(env.ends(), (std::vector<Report>{{2, CARROW_RESULT_CHECKSUM_ERROR, 0}}));
}

TEST_F(ReceiveMachineTest, CancelNoticeEndsWithItsReason) {
  // Each pair is the reason sent by the instrument and the result told to the host. Reason 1
  // becomes 0x20, while 33 and 0x45 are passed on as they are.
  for (auto [reason, end] : {std::pair{1, 0x20}, std::pair{33, 33}, std::pair{0x45, 0x45}}) {
    SCOPED_TRACE(reason);
    env = FakeEnvironment();
    projectWithHeader(1, 0, 0, {});
    const size_t sent = env.sent.size();
    deliver(instrument::cancelNotice(static_cast<uint8_t>(reason)));
    EXPECT_EQ(env.ends(), (std::vector<Report>{{2, end, 0}}));
    EXPECT_FALSE(machine.armed());  // over at once, also for 33: not the host-cancel path
    EXPECT_FALSE(env.linkOpen);
    // A cancel notice gets no acknowledge, so the count of sent messages stays where it was.
    EXPECT_EQ(env.sent.size(), sent);
  }
  env = FakeEnvironment();
  projectWithHeader(1, 0, 0, {});
  // Reason 0 does not cancel anything: no end is reported and the receive goes on waiting for its
  // sound.
  deliver(instrument::cancelNotice(0));
  EXPECT_TRUE(env.ends().empty());
  EXPECT_TRUE(machine.armed());
}

// The host hears the end at once, but the instrument can be told only in answer to a message. The
// machine therefore keeps listening, refuses the next message with acknowledge 1 and then disarms.
// The end must be reported once however the receive finally closes.
TEST_F(ReceiveMachineTest, HostCancelIsToldAtOnceAndTheNextMessageRefused) {
  projectWithHeader(2, 0, 0, {});
  machine.hostCancel();
  EXPECT_EQ(env.ends(), (std::vector<Report>{{2, CARROW_RESULT_CANCELLED_BY_RECEIVER, 0}}));
  machine.hostCancel();
  EXPECT_EQ(env.ends().size(), 1u);
  deliver(instrument::sound(soundItem(0, 1)));
  EXPECT_EQ(lastAckResult(), 1);
  EXPECT_FALSE(machine.armed());
  // The refused sound was well formed and was the next piece due, yet nothing of it may reach the
  // disk after a cancel.
  EXPECT_FALSE(fs::exists(tmp() / "sound0.xml"));
  EXPECT_EQ(env.ends().size(), 1u);
  EXPECT_EQ(checkReportSequence(env.reports), "");

  // A timeout ends a cancelled receive without a second report.
  env = FakeEnvironment();
  projectWithHeader(2, 0, 0, {});
  machine.hostCancel();
  machine.onTimeout();
  EXPECT_FALSE(machine.armed());
  EXPECT_EQ(env.ends().size(), 1u);

  // A link that does not wait closes at once, abortively.
  env = FakeEnvironment();
  // Set after the reset above, because assigning a new environment would put the default back.
  env.refusesAfterCancel = false;
  projectWithHeader(2, 0, 0, {});
  machine.hostCancel();
  EXPECT_FALSE(machine.armed());
  EXPECT_TRUE(env.lastCloseAbortive);
  EXPECT_EQ(env.ends().size(), 1u);

  // Without a receive the host still hears 33.
  env = FakeEnvironment();
  machine.hostCancel();
  EXPECT_EQ(env.reports, (std::vector<Report>{{2, CARROW_RESULT_CANCELLED_BY_RECEIVER, 0}}));
}

TEST_F(ReceiveMachineTest, RequestRefusals) {
  // Null and empty are kept apart because the results differ: a null project UUID is an empty
  // path, while an empty one is an invalid UUID. For the destination both give the empty path.
  struct Case {
    const char* name;
    uint8_t type;
    uint16_t number;
    std::optional<std::string> destination;
    std::optional<std::string> uuid;
    int expected;
  };
  const std::string d = dest();
  // The last two rows test the upper limits. File types end at 3, and 16384 is the first number
  // that no longer fits in two seven-bit bytes.
  const Case cases[] = {
      {"null destination", 1, 1, std::nullopt, std::nullopt, CARROW_RESULT_EMPTY_PATH},
      {"empty destination", 1, 1, std::string(), std::nullopt, CARROW_RESULT_EMPTY_PATH},
      {"null project UUID", 0, 1, d, std::nullopt, CARROW_RESULT_EMPTY_PATH},
      {"empty project UUID", 0, 1, d, std::string(), CARROW_RESULT_INVALID_PROJECT_UUID},
      {"project UUID with a slash", 0, 1, d, std::string("../escape"), CARROW_RESULT_INVALID_PROJECT_UUID},
      {"project UUID ..", 0, 1, d, std::string(".."), CARROW_RESULT_INVALID_PROJECT_UUID},
      {"project UUID .", 0, 1, d, std::string("."), CARROW_RESULT_INVALID_PROJECT_UUID},
      // The final name would be the receive folder: the move would replace
      // what was received by itself.
      {"project UUID tmp", 0, 1, d, std::string("tmp"), CARROW_RESULT_INVALID_PROJECT_UUID},
      {"project UUID longer than a file name", 0, 1, d, std::string(256, 'u'), CARROW_RESULT_INVALID_PROJECT_UUID},
      {"file type 4", 4, 1, d, std::nullopt, CARROW_RESULT_OUT_OF_RANGE},
      {"number 16384", 2, 16384, d, std::nullopt, CARROW_RESULT_OUT_OF_RANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same machine serves every case. A refused request must leave it idle, or the next case
    // would get the already-running result instead of its own.
    EXPECT_EQ(machine.request(c.type, c.number, c.destination, c.uuid), c.expected);
    EXPECT_TRUE(env.sent.empty());
    EXPECT_FALSE(env.linkOpen);
  }
  // The longest file name is taken.
  EXPECT_EQ(machine.request(0, 1, d, std::string(255, 'u')), 0);
  // This request was accepted and is still waiting for its header, so it is cancelled here to let
  // the next one in.
  machine.hostCancel();
  env = FakeEnvironment();
  // A sound request ignores the project UUID.
  EXPECT_EQ(machine.request(1, 1, d, std::string("..")), 0);
  EXPECT_EQ(machine.request(1, 2, d, std::nullopt), CARROW_RESULT_ALREADY_RUNNING);
  // A prepare is refused as well while a request is waiting. The single message counted below
  // shows that neither refused call sent anything or disturbed the first request.
  EXPECT_TRUE(machine.prepare(true, d) == false);
  EXPECT_EQ(env.sent.size(), 1u);
  machine.onTimeout();
  EXPECT_EQ(env.ends(), (std::vector<Report>{{2, CARROW_RESULT_TIMEOUT, 0}}));

  env = FakeEnvironment();
  env.connected = false;
  EXPECT_EQ(machine.request(1, 1, d, std::nullopt), CARROW_RESULT_NOT_SENT);
  env.connected = true;
  // Send attempts are counted from 0, so this makes the very first one fail on a link that is
  // connected.
  env.failSendNumber = 0;
  EXPECT_EQ(machine.request(1, 1, d, std::nullopt), CARROW_RESULT_NOT_SENT);
  EXPECT_FALSE(env.linkOpen);
  // A request that could not be sent is told by its return value alone. The host gets no start
  // report, so it must get no end report either.
  EXPECT_TRUE(env.reports.empty());
}

// Each case: a project receive with 1 sample (10 bytes), 1 waveform, 1
// element and 1 sound announced, the messages given, then the acknowledge
// result and end expected for the last one.
TEST_F(ReceiveMachineTest, MalformedAndOutOfOrderMessagesAreRefused) {
  const auto samplePackets = [] { return instrument::samplePackets(0x40, 0x01, 0, pattern(10)); };
  const Bytes sample = samplePackets()[0];
  const Bytes waveformMessage = instrument::waveform(soundItem(0x40, 2, pattern(132)));
  const Bytes elementMessage = instrument::element(soundItem(0, 3, pattern(512)));
  const Bytes soundMessage = instrument::sound(soundItem(0, 4));
  // Writes another packet count and index into a valid message. Each takes two seven-bit bytes, at
  // 11 and 12 and at 13 and 14; count 2 with index 1 becomes 0, 2, 0, 1. The checksum is made
  // anew, or the message would be refused for that and not for its packet numbers.
  auto withPacket = [](Bytes m, unsigned count, unsigned index) {
    m[11] = static_cast<uint8_t>(count >> 7);
    m[12] = count & 0x7F;
    m[13] = static_cast<uint8_t>(index >> 7);
    m[14] = index & 0x7F;
    m[m.size() - 2] = instrument::checksumOf(m);
    return m;
  };
  // size is the length of the whole message. For 2191 the byte count is 2191 - 9 = 2182, stored as
  // 17 and 6 because 17 * 128 + 6 = 2182. The checksum goes in last, once the length and the count
  // are final, so the length is the one thing left to refuse.
  auto resized = [](Bytes m, size_t size) {  // cut or padded before the checksum, with its byte count
    Bytes r(m.begin(), m.end() - 2);
    r.resize(size - 2, 0);
    r.push_back(0);
    r.push_back(0xF7);
    r[5] = static_cast<uint8_t>(((size - 9) >> 7) & 0x7F);
    r[6] = static_cast<uint8_t>((size - 9) & 0x7F);
    r[r.size() - 2] = instrument::checksumOf(r);
    return r;
  };
  auto project0 = [] {
    instrument::Project p;
    p.al = 3;
    p.data = pattern(1101825);
    return instrument::projectPackets(p);
  };
  // Built once and shared, as several cases use single packets of this long series.
  const std::vector<Bytes> projectPackets = project0();

  struct Case {
    const char* name;
    std::vector<Bytes> messages;
    uint8_t ack;
    int end;
  };
  // Each case is acknowledged with 127, but the host hears one of two results. A wrong length or
  // layout, an impossible packet number, or a piece that is not due is a protocol error. A gap or
  // a repeat within a series, or sample data that differs from its announced size, is a sample
  // sequence error. A sound is valid at 2190 bytes, so the cases try one byte less and one more.
  const std::vector<Case> cases = {
      {"sound shorter than its layout", {sample, waveformMessage, resized(soundMessage, 141)}, 127,
       CARROW_RESULT_PROTOCOL_ERROR},
      {"sound one byte short", {sample, waveformMessage, resized(soundMessage, 2189)}, 127,
       CARROW_RESULT_PROTOCOL_ERROR},
      {"sound one byte long", {sample, waveformMessage, elementMessage, resized(soundMessage, 2191)}, 127,
       CARROW_RESULT_PROTOCOL_ERROR},
      {"sound of twice its length", {sample, waveformMessage, elementMessage, resized(soundMessage, 4380)}, 127,
       CARROW_RESULT_PROTOCOL_ERROR},
      {"element one byte long", {sample, waveformMessage, resized(elementMessage, 730)},
       127, CARROW_RESULT_PROTOCOL_ERROR},
      {"waveform data beyond the decoding buffer",
       {sample, instrument::waveform(soundItem(0x40, 2, pattern(3001)))}, 127, CARROW_RESULT_PROTOCOL_ERROR},
      {"packet count 0", {withPacket(sample, 0, 0)}, 127, CARROW_RESULT_PROTOCOL_ERROR},
      {"packet index beyond the count", {withPacket(sample, 1, 1)}, 127, CARROW_RESULT_PROTOCOL_ERROR},
      {"a second sample beyond those announced", {sample, sample}, 127, CARROW_RESULT_PROTOCOL_ERROR},
      {"waveform before the sample", {waveformMessage}, 127, CARROW_RESULT_PROTOCOL_ERROR},
      {"sound before the waveform", {sample, soundMessage}, 127, CARROW_RESULT_PROTOCOL_ERROR},
      {"sound of two packets", {sample, waveformMessage, withPacket(soundMessage, 2, 0)}, 127,
       CARROW_RESULT_PROTOCOL_ERROR},
      {"two sounds where one is announced", {sample, waveformMessage, soundMessage, soundMessage}, 127,
       CARROW_RESULT_PROTOCOL_ERROR},
      {"project before the sound", {sample, waveformMessage, elementMessage, projectPackets[0]}, 127,
       CARROW_RESULT_PROTOCOL_ERROR},
      {"a header amid the pieces", {sample, instrument::dumpHeader(2, 0, 3, 1, 1, 1, {10})}, 127,
       CARROW_RESULT_PROTOCOL_ERROR},
      {"sample packet 1 without packet 0", {withPacket(sample, 2, 1)}, 127, CARROW_RESULT_SAMPLE_SEQUENCE_ERROR},
      {"sample data shorter than announced", {resized(sample, sample.size() - 1)}, 127,
       CARROW_RESULT_SAMPLE_SEQUENCE_ERROR},
      {"sample data longer than announced",
       {instrument::samplePackets(0x40, 0x01, 0, pattern(11))[0]}, 127, CARROW_RESULT_SAMPLE_SEQUENCE_ERROR},
      {"project packet 1 first", {sample, waveformMessage, elementMessage, soundMessage, projectPackets[1]}, 127,
       CARROW_RESULT_SAMPLE_SEQUENCE_ERROR},
      {"project packet skipped",
       {sample, waveformMessage, elementMessage, soundMessage, projectPackets[0], projectPackets[2]}, 127,
       CARROW_RESULT_SAMPLE_SEQUENCE_ERROR},
      {"project packet 0 twice",
       {sample, waveformMessage, elementMessage, soundMessage, projectPackets[0], projectPackets[0]}, 127,
       CARROW_RESULT_SAMPLE_SEQUENCE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env = FakeEnvironment();
    // A new directory for each case, so the listing at the end shows what this case wrote and
    // nothing from an earlier one.
    testsupport::ScratchDir fresh;
    ASSERT_EQ(machine.request(0, 3, fresh.str("dest"), std::string("p")), 0);
    machine.onMessage(instrument::dumpHeader(0x02, 0x00, 0x03, 1, 1, 1, {10}));
    for (const Bytes& m : c.messages) machine.onMessage(m);
    // The messages before the last are not checked one by one. A case that is refused too early
    // with the same result would still pass, so keep the leading messages valid and in order when
    // adding one.
    EXPECT_EQ(env.last().at(11), c.ack);
    EXPECT_EQ(env.ends(), (std::vector<Report>{{2, c.end, 0}}));
    EXPECT_FALSE(machine.armed());
    // Nothing beside the receive directory, nothing moved.
    for (const std::string& path : listTree(fresh.path())) {
      // rfind with position 0 matches only at the start of the path, so this accepts tmp and what
      // is in it. A final folder, which would be dest/p, fails here.
      EXPECT_TRUE(path == "dest" || path.rfind("dest/tmp", 0) == 0) << path;
    }
  }
}

TEST_F(ReceiveMachineTest, HeaderThatListsFewerSizesThanSamplesIsRefused) {
  ASSERT_EQ(machine.request(0, 3, dest(), std::string("p")), 0);
  Bytes header = instrument::dumpHeader(0x02, 0x00, 0x03, 0, 0, 0, {10, 20});
  // Each size takes four bytes and the first ends at byte 28, so this removes bytes 29 to 32. The
  // header still announces two samples. The byte count and the checksum are then made right again,
  // so the missing size is the only fault left.
  header.erase(header.begin() + 29, header.begin() + 33);  // drop the second size
  header[6] = static_cast<uint8_t>(header.size() - 9);
  header[header.size() - 2] = instrument::checksumOf(header);
  deliver(header);
  EXPECT_EQ(lastAckResult(), 127);
  EXPECT_EQ(env.ends(), (std::vector<Report>{{2, CARROW_RESULT_PROTOCOL_ERROR, 0}}));
}

// Receivers never check the byte count: a header whose count does not
// match its length is read by its length, and the receive goes on.
TEST_F(ReceiveMachineTest, AHeaderWithAByteCountThatDoesNotMatchItsLengthIsTakenByItsLength) {
  // The values run from 0 to 0x3FFF, the smallest and the largest count that the two bytes can
  // hold, so a count far below and one far above the real length are both tried.
  for (const uint16_t count : {0, 5, 200, 0x3FFF}) {
    SCOPED_TRACE(count);
    env = FakeEnvironment();
    ASSERT_EQ(machine.request(1, 4, dest(), std::nullopt), 0);
    Bytes header = instrument::dumpHeader(0x03, 0x00, 0x04, 0, 0, 0, {});
    // Makes sure that none of the values happens to be the true count, which would leave that
    // round testing nothing.
    ASSERT_NE(header[5] * 128 + header[6], count);
    header[5] = static_cast<uint8_t>(count >> 7);
    header[6] = static_cast<uint8_t>(count & 0x7F);  // not part of the checksum
    deliver(header);
    EXPECT_EQ(lastAckResult(), 0);
    deliver(instrument::sound(soundItem(0, 4)));
    EXPECT_EQ(lastAckResult(), 0);
    EXPECT_EQ(env.ends(), (std::vector<Report>{{2, 0, 0}}));
    EXPECT_TRUE(fs::exists(root.path() / "dest" / kUuidText / "sound.xml"));
  }
}

// Until its header has come, the machine answers nothing: not a valid sound with the requested
// number, not an acknowledge, and not a message too short to hold an address. The one message
// counted is the request itself, and the receive goes on waiting.
TEST_F(ReceiveMachineTest, DataBeforeTheHeaderIsIgnored) {
  ASSERT_EQ(machine.request(1, 4, dest(), std::nullopt), 0);
  deliver(instrument::sound(soundItem(0, 4)));
  deliver(instrument::ackFor(0, 3, 0, 4, 0));
  deliver(Bytes{0xF0, 0x43, 0x00, 0x7F, 0xF7});
  EXPECT_EQ(env.sent.size(), 1u);
  EXPECT_TRUE(env.ends().empty());
  EXPECT_TRUE(machine.armed());
}

TEST_F(ReceiveMachineTest, FileSystemFailuresEndTheReceive) {
  // The destination is a file: refused, nothing is sent.
  writeText(root.path() / "dest", "a file");
  // The destination is tested before the link is opened and the request sent, so a bad path costs
  // the instrument nothing and the return value is enough to tell the host.
  EXPECT_EQ(machine.request(1, 4, dest(), std::nullopt), CARROW_RESULT_WRITE_FAILED);
  EXPECT_TRUE(env.sent.empty());
  EXPECT_FALSE(env.linkOpen);

  // A push directory that cannot be created when the header comes.
  ASSERT_TRUE(machine.prepare(true, root.str("dest/push")));
  // Unlike a request, prepare accepted a path that lies below a plain file. The folder is made
  // when the header comes, so the failure shows here: acknowledge 1 to the instrument and a write
  // failure to the host.
  deliver(instrument::dumpHeader(0x02, 0x00, 0x01, 0, 0, 0, {}));
  EXPECT_EQ(lastAckResult(), 1);
  EXPECT_EQ(env.ends(), (std::vector<Report>{{2, CARROW_RESULT_WRITE_FAILED, 0}}));
  EXPECT_EQ(checkReportSequence(env.reports), "");
  fs::remove(root.path() / "dest");

  // A piece that cannot be written.
  env = FakeEnvironment();
  ASSERT_EQ(machine.request(1, 4, dest(), std::nullopt), 0);
  deliver(instrument::dumpHeader(0x03, 0x00, 0x04, 0, 0, 0, {}));
  // A directory with something in it takes the name of the data file, and a file cannot replace
  // that. It has to be made after the header, because the header clears out what an earlier
  // receive left in tmp.
  fs::create_directories(tmp() / "sound.bin" / "blocker");
  deliver(instrument::sound(soundItem(0, 4)));
  EXPECT_EQ(lastAckResult(), 1);
  EXPECT_EQ(env.ends(), (std::vector<Report>{{2, CARROW_RESULT_WRITE_FAILED, 0}}));

  // The finished directory cannot take its final name: the receive
  // folder's name leads elsewhere by then (below).
}

// Another local user swaps the receive folder for a symbolic link to a
// folder of theirs while the receive runs: no piece goes there, and the
// finished content is not moved.
TEST_F(ReceiveMachineTest, AReceiveFolderSwappedForALinkGetsNothing) {
  ASSERT_EQ(machine.request(0, 3, dest(), std::string("the-project")), 0);
  deliver(instrument::dumpHeader(0x02, 0x00, 0x03, 1, 0, 0, {}));
  ASSERT_EQ(lastAckResult(), 0);
  const fs::path elsewhere = root.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // The real folder has to move away first to free its name for the link. The machine opened the
  // folder at the header and keeps writing to that one, whatever the name tmp leads to afterwards.
  fs::rename(tmp(), root.path() / "moved-away");
  fs::create_directory_symlink(elsewhere, tmp());

  deliver(instrument::sound(soundItem(0x00, 0x10)));
  // The sound is still accepted, since its write does not go through the swapped name. The swap is
  // noticed when the finished folder is to be moved.
  ASSERT_EQ(lastAckResult(), 0);
  instrument::Project project;
  project.al = 3;
  project.data = pattern(1101825);
  for (const Bytes& p : instrument::projectPackets(project)) deliver(p);
  EXPECT_EQ(lastAckResult(), 1);  // the last packet is refused
  EXPECT_EQ(env.ends(), (std::vector<Report>{{2, CARROW_RESULT_MOVE_FAILED, 0}}));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // The link itself is left alone as well, neither followed nor removed nor renamed.
  EXPECT_TRUE(fs::is_symlink(tmp()));
  EXPECT_FALSE(fs::exists(root.path() / "dest" / "the-project"));
  // Every piece went into the folder opened at the header.
  EXPECT_EQ(listTree(root.path() / "moved-away"),
            (std::set<std::string>{"sound0.xml", "sound0.bin", "project.xml", "project.bin"}));
}

// Each kind of piece, its description and its data alike: a write that
// fails (a full disk) ends the receive with 0x53, tells the instrument
// with acknowledge 1, and moves nothing.
TEST_F(ReceiveMachineTest, EveryPieceWriteThatFailsEndsTheReceive) {
  const char* pieces[] = {"sample0.xml", "sample0.bin", "waveform0.xml", "waveform0.bin", "element0.xml",
                          "element0.bin", "sound0.xml", "sound0.bin", "project.xml", "project.bin"};
  for (const std::string piece : pieces) {
    SCOPED_TRACE(piece);
    env = FakeEnvironment();
    fs::create_directories(root.path() / "dest" / "the-project");
    writeText(root.path() / "dest" / "the-project" / "project.xml", "earlier copy");
    // The hook gets the name of the piece being written and returns an error number, or 0 to let
    // the write go on. Exactly one of the ten pieces fails in each round, with the error of a full
    // disk.
    carrow::setWriteFaultForTesting([piece](std::string_view name) { return name == piece ? ENOSPC : 0; });
    projectWithHeader(1, 1, 1, {10});
    // When an early piece fails, the messages that follow reach a machine that is no longer armed.
    // They must bring no further acknowledge and no second end, which the checks after the loop
    // would show.
    for (const Bytes& p : instrument::samplePackets(0x40, 0x01, 1, pattern(10))) deliver(p);
    deliver(instrument::waveform(soundItem(0x40, 0x02, pattern(132))));
    deliver(instrument::element(soundItem(0x00, 0x03, pattern(512))));
    deliver(instrument::sound(soundItem(0x00, 0x10)));
    instrument::Project project;
    project.al = 3;
    project.data = pattern(1101825);
    for (const Bytes& p : instrument::projectPackets(project)) {
      if (!machine.armed()) break;
      deliver(p);
    }
    // The hook is not part of the fixture, so it would stay in force for later tests. It is taken
    // out before the checks.
    carrow::setWriteFaultForTesting(nullptr);
    EXPECT_EQ(lastAckResult(), 1);
    EXPECT_EQ(env.ends(), (std::vector<Report>{{2, CARROW_RESULT_WRITE_FAILED, 0}}));
    // The earlier copy must survive byte for byte. The new content takes its name only after every
    // piece has been written.
    EXPECT_EQ(readFile(root.path() / "dest" / "the-project" / "project.xml"),
              (std::vector<uint8_t>{'e', 'a', 'r', 'l', 'i', 'e', 'r', ' ', 'c', 'o', 'p', 'y'}));
    EXPECT_EQ(listTree(root.path() / "dest" / "the-project"), (std::set<std::string>{"project.xml"}));
  }
}

// The earlier final folder of the same name is whole until the last
// acknowledge has left, and gone when the receive reports its end.
TEST_F(ReceiveMachineTest, TheEarlierCopyGoesOnlyAfterTheLastAcknowledge) {
  const fs::path earlier = root.path() / "dest" / "the-project";
  fs::create_directories(earlier);
  writeText(earlier / "project.xml", "earlier copy");
  projectWithHeader(0, 0, 0, {});
  instrument::Project project;
  project.al = 3;
  project.data = pattern(1101825, 4);
  const auto packets = instrument::projectPackets(project);
  std::vector<std::set<std::string>> treesAtLastAck;
  env.onSend = [&](std::span<const uint8_t>) {
    // The hook runs before the message is added to sent. The messages are the request, the
    // acknowledge of the header and one for each packet, so the last is number packets.size() + 2:
    // 422 for the 420 packets of a project.
    if (machine.armed() && env.sent.size() + 1 == packets.size() + 2) treesAtLastAck.push_back(listTree(root.path() / "dest"));
  };
  for (const Bytes& p : packets) deliver(p);
  EXPECT_EQ(env.ends(), (std::vector<Report>{{2, 0, 0}}));
  // At the last acknowledge the new content has its name and the earlier
  // copy, untouched, is where the receive folder was.
  ASSERT_EQ(treesAtLastAck.size(), 1u);
  // The two folders have changed places: tmp/project.xml is the earlier copy. If this acknowledge
  // could not be sent, the old content would still be there in full.
  EXPECT_EQ(treesAtLastAck[0], (std::set<std::string>{"the-project", "the-project/project.xml", "the-project/project.bin",
                                                       "tmp", "tmp/project.xml"}));
  EXPECT_EQ(listTree(root.path() / "dest"),
            (std::set<std::string>{"the-project", "the-project/project.xml", "the-project/project.bin"}));
  EXPECT_EQ(readFile(earlier / "project.bin"), project.data);
}

// The project's data reaches its file while its packets come, under a
// working name; a series cut short leaves neither that nor a data file.
TEST_F(ReceiveMachineTest, SeriesDataIsWrittenAsItComesAndAShortSeriesLeavesNoFile) {
  projectWithHeader(0, 0, 0, {});
  instrument::Project project;
  project.al = 3;
  project.data = pattern(1101825, 6);
  const auto packets = instrument::projectPackets(project);
  ASSERT_GT(packets.size(), 100u);
  for (size_t i = 0; i < 100; ++i) deliver(packets[i]);
  ASSERT_TRUE(machine.armed());
  EXPECT_FALSE(fs::exists(tmp() / "project.bin"));
  ASSERT_TRUE(fs::exists(tmp() / ".project.bin.part"));
  const auto partSize = fs::file_size(tmp() / ".project.bin.part");
  // The 420 packets carry about 2,600 raw bytes each, so 100 of them bring some 262,000. The lower
  // limit leaves room for data that is still buffered.
  EXPECT_GE(partSize, 100000u);  // well on the way: not held in memory
  // What has been written must be an exact beginning of the data: decoded, in order and without
  // gaps, wherever the file happens to end at this moment.
  EXPECT_EQ(readFile(tmp() / ".project.bin.part"),
            std::vector<uint8_t>(project.data.begin(), project.data.begin() + static_cast<std::ptrdiff_t>(partSize)));
  Bytes skipping = packets[101];  // packet 100 missing
  deliver(skipping);
  EXPECT_EQ(env.ends(), (std::vector<Report>{{2, CARROW_RESULT_SAMPLE_SEQUENCE_ERROR, 0}}));
  // The working file is removed with the failure. The description was written when the series
  // began, and it stays in tmp until the header of a later receive clears it.
  EXPECT_EQ(listTree(tmp()), (std::set<std::string>{"project.xml"}));
}

TEST_F(ReceiveMachineTest, AcknowledgeRefusedByTheLinkEndsWith51) {
  ASSERT_EQ(machine.request(1, 4, dest(), std::nullopt), 0);
  // Lets the next send fail. The request has already gone out, so that is the acknowledge of the
  // header, and the failure ends the receive with a report to the host.
  env.failSendNumber = env.sendAttempts;
  deliver(instrument::dumpHeader(0x03, 0x00, 0x04, 0, 0, 0, {}));
  EXPECT_EQ(env.ends(), (std::vector<Report>{{2, CARROW_RESULT_NOT_SENT, 0}}));
}

TEST_F(ReceiveMachineTest, ReceivedTextIsCleanedForXml) {
  ASSERT_EQ(machine.request(1, 4, dest(), std::nullopt), 0);
  deliver(instrument::dumpHeader(0x03, 0x00, 0x04, 0, 0, 0, {}));
  instrument::Item item = soundItem(0, 4);
  // 0xFF cannot occur in UTF-8, so it is replaced by the three bytes of U+FFFD. The control
  // character 0x01 is not allowed in XML and is dropped. The characters <&> are legal text and
  // must come back unchanged when the file is read.
  item.tag1 = "bad \xFF byte";
  item.tag2 = std::string("ctl\x01") + "<&>";
  deliver(instrument::sound(item));
  const auto children = childrenOf(root.path() / "dest" / kUuidText / "sound.xml");
  ASSERT_EQ(children.size(), 7u);
  EXPECT_EQ(children[3].second, "bad \xEF\xBF\xBD byte");  // U+FFFD
  EXPECT_EQ(children[4].second, "ctl<&>");
}

// A push starts with the instrument, not the host. Prepare only opens the link and listens; the
// start report and the timeout wait for the header, as there is no telling when it will come.
TEST_F(ReceiveMachineTest, PushAcceptsAnyHeaderAndMovesToARandomName) {
  const std::string pushDir = root.str("push");
  ASSERT_TRUE(machine.prepare(true, pushDir));
  EXPECT_TRUE(env.linkOpen);
  EXPECT_FALSE(env.timeoutArmed);
  EXPECT_TRUE(env.reports.empty());
  deliver(instrument::dumpHeader(0x02, 0x00, 0x55, 0, 0, 0, {}));
  EXPECT_EQ(lastAckResult(), 0);
  EXPECT_EQ(env.reports, (std::vector<Report>{{0, 0, 0}}));
  EXPECT_TRUE(env.timeoutArmed);
  instrument::Project project;
  project.al = 0x55;
  project.data = pattern(1101825, 2);
  for (const Bytes& p : instrument::projectPackets(project)) deliver(p);
  EXPECT_EQ(env.ends(), (std::vector<Report>{{2, 0, 0}}));
  // A push has no tmp below its folder. The pushed pieces go into the folder itself, which is then
  // renamed to a new name beside it, so the root holds a single entry in the end.
  EXPECT_FALSE(fs::exists(pushDir));
  std::vector<fs::path> moved;
  for (const auto& entry : fs::directory_iterator(root.path())) moved.push_back(entry.path());
  ASSERT_EQ(moved.size(), 1u);
  const std::string name = moved[0].filename().string();
  // The length of a UUID in text form: 32 hexadecimal digits and 4 hyphens. The same text stands
  // in project.xml, so the description and the folder name must come from one choice.
  EXPECT_EQ(name.size(), 36u);
  EXPECT_EQ(childrenOf(moved[0] / "project.xml")[0], (std::pair<std::string, std::string>{"UUID", name}));

  // Once a push has been prepared, a request takes a header of any address.
  env = FakeEnvironment();
  ASSERT_EQ(machine.request(1, 300, dest(), std::nullopt), 0);
  // This is the header for 301 although 300 was requested. In the first test the same message is
  // ignored; here it is acknowledged, because the earlier prepare still has its effect on this
  // machine.
  deliver(instrument::dumpHeader(0x03, 0x02, 0x2D, 0, 0, 0, {}));
  EXPECT_EQ(env.sent.size(), 2u);
  EXPECT_EQ(lastAckResult(), 0);
  machine.hostCancel();
}

// While no header has come, a second prepare replaces the first: the link is opened again and the
// new folder counts. From the header on the push is running, and neither a prepare nor a request
// may disturb it.
TEST_F(ReceiveMachineTest, PrepareWhileWaitingForAPushRearmsButNotWhileItRuns) {
  ASSERT_TRUE(machine.prepare(true, root.str("a")));
  ASSERT_TRUE(machine.prepare(true, root.str("b")));
  EXPECT_EQ(env.opens, 2);
  deliver(instrument::dumpHeader(0x03, 0x00, 0x01, 0, 0, 0, {}));
  EXPECT_TRUE(fs::is_directory(root.path() / "b"));
  // The refused call must also not stop the push, so the machine is still armed afterwards.
  EXPECT_FALSE(machine.prepare(false, std::nullopt));
  EXPECT_TRUE(machine.armed());
  EXPECT_EQ(machine.request(1, 1, dest(), std::nullopt), CARROW_RESULT_ALREADY_RUNNING);
}

}  // namespace
}  // namespace transfertest
