// The sender's state machine against a recording environment: the wire
// examples of every kind of piece, the order of pieces, acknowledge
// handling, refusals at the start, cancel and timeout.
#include <gtest/gtest.h>

#include <carrow.h>

#include <optional>

#include "transfer/engine/send_machine.h"
#include "transfer/engine/send_plan.h"
#include "transfer/framing/file_names.h"
#include "tests/transfer/support/content_dir.h"
#include "tests/transfer/support/fake_environment.h"
#include "tests/transfer/support/instrument_messages.h"

namespace transfertest {
namespace {

using carrow::SendMachine;
using instrument::Bytes;

// Each test works through three shared members. env stands in for the link, the timer and the host
// and records what reaches them, dir holds the content files, and machine is driven by start,
// onMessage, cancel and onTimeout. Tests reset env by assigning a fresh FakeEnvironment to it, so
// the object that machine was built with stays in place while its records, hooks and settings
// start anew.
class SendMachineTest : public ::testing::Test {
 protected:
  // Declared before machine because members are built in declaration order and destroyed in
  // reverse, so env exists for as long as machine does.
  FakeEnvironment env;
  testsupport::ScratchDir dir;
  SendMachine machine{env};

  // The four counts go in the order sounds, elements, waveforms, samples. They are plain ints that
  // the compiler can't tell apart, so a swapped pair would only show up as a wrong transfer.
  // start(3, 12, 0, 0, 1, 2) sends waveform 12 with two samples.
  int start(uint8_t type, uint16_t number, int sounds, int elements, int waveforms, int samples) {
    return machine.start(dir.str(), type, number, sounds, elements, waveforms, samples);
  }

  // Acknowledges every message with result 0 until the send ends; the last
  // acknowledge carries storedNumber.
  void acknowledgeAll(unsigned storedNumber = 0) {
    // The cap keeps a machine that never finishes from hanging the test run. The longest transfer
    // here needs 421 acknowledges from the header on, far below it.
    for (int guard = 0; guard < 100000 && machine.sending(); ++guard) {
      const size_t before = env.sent.size();
      machine.onMessage(instrument::ack(0, env.last(), storedNumber));
      // An acknowledge that brings out no new message either ended the send or was not acted on.
      // Repeating it would change nothing, so the loop stops and the caller's checks show which it
      // was.
      if (env.sent.size() == before) break;
    }
  }

  // The address bytes AH AM AL of sent message i.
  std::array<uint8_t, 3> addressOf(size_t i) const { return {env.sent.at(i).at(8), env.sent.at(i).at(9), env.sent.at(i).at(10)}; }
};

// The sound's data field holds 1792 bytes. Seven data bytes travel as eight 7-bit bytes, so the
// field takes 1792 / 7 * 8 = 2048 bytes on the wire. A 1000-byte file falls short of it and a
// 2000-byte file runs over.
TEST_F(SendMachineTest, SoundOfShortAndLongDataFileIsPaddedOrCut) {
  for (size_t fileSize : {size_t{1000}, size_t{2000}}) {
    SCOPED_TRACE(fileSize);
    env = FakeEnvironment();
    // The file's number 999 differs from the 300 given to start, so the address check below can
    // tell them apart: 300 is 2 * 128 + 44, hence 02 2C, while 999 would give 07 67.
    writeText(dir.path() / "sound.xml", soundXml(999, kUuidA, "Tag one", "Tag two"));
    const Bytes data = pattern(fileSize);
    writeFile(dir.path() / "sound.bin", data);
    ASSERT_EQ(start(1, 300, 1, 0, 0, 0), 0);

    // Header F0 43 00 7F 1C 00 12 0C 03 02 2C, counts all 0 (sound count
    // written as 0 in a sound transfer), 27 bytes.
    ASSERT_EQ(env.sent.size(), 1u);
    const Bytes header = env.sent.at(0);
    ASSERT_EQ(header.size(), 27u);
    EXPECT_EQ(Bytes(header.begin(), header.begin() + 11),
              (Bytes{0xF0, 0x43, 0x00, 0x7F, 0x1C, 0x00, 0x12, 0x0C, 0x03, 0x02, 0x2C}));
    // The checksum is the last byte but one, which is index 25 in a 27-byte header and 2188 in the
    // 2190-byte sound message.
    EXPECT_EQ(header[25], instrument::checksumOf(header));
    // A report's first number is its kind: 0 for the start, 1 for progress, 2 for the end. The
    // second is the percentage or the result, and the third is the stored number, which an end
    // report takes from the last acknowledge.
    EXPECT_EQ(env.reports.front(), (Report{0, 0, 0}));

    machine.onMessage(instrument::ack(0, header));
    ASSERT_EQ(env.sent.size(), 2u);
    const Bytes soundMessage = env.sent.at(1);
    // 140 bytes come before the data, then 2048 encoded bytes, then the checksum and the closing
    // byte.
    ASSERT_EQ(soundMessage.size(), 2190u);
    EXPECT_EQ(addressOf(1), (std::array<uint8_t, 3>{0x07, 0x02, 0x2C}));  // own number, not the file's 999
    EXPECT_EQ(soundMessage[2188], instrument::checksumOf(soundMessage));
    EXPECT_EQ(soundMessage[138], 1);  // Commercial
    EXPECT_EQ(soundMessage[139], 0);  // Favorite
    const Bytes decoded = instrument::decode(&soundMessage[140], 2048);
    ASSERT_EQ(decoded.size(), 1792u);
    Bytes expected = data;
    expected.resize(1792, 0);  // padded with zeros, or cut at the field
    EXPECT_EQ(decoded, expected);

    // The mask keeps the number within the 14 bits that two 7-bit bytes can carry. 0x1234 already
    // fits, so it must come back unchanged in the end report.
    machine.onMessage(instrument::ack(0, soundMessage, 0x1234 & 0x3FFF));
    EXPECT_FALSE(machine.sending());
    EXPECT_FALSE(env.linkOpen);
    EXPECT_FALSE(env.timeoutArmed);
    EXPECT_EQ(env.reports.back(), (Report{2, 0, 0x1234 & 0x3FFF}));
    EXPECT_EQ(checkReportSequence(env.reports), "");
  }
}

// The size is chosen to end in a partial group and a partial packet. 1101825 bytes are 157403
// groups of seven plus 4 bytes, so 157403 * 8 + 5 = 1259229 encoded bytes, which split into 2838 +
// 418 * 3000 + 2391.
TEST_F(SendMachineTest, ProjectOf420PacketsWithMaskedAddress) {
  writeText(dir.path() / "project.xml", projectXml());
  const Bytes data = pattern(1101825, 7);
  writeFile(dir.path() / "project.bin", data);
  ASSERT_EQ(start(0, 200, 0, 0, 0, 0), 0);
  EXPECT_EQ(addressOf(0), (std::array<uint8_t, 3>{0x02, 0x00, 200 & 0x7F}));
  acknowledgeAll();

  ASSERT_EQ(env.sent.size(), 421u);
  Bytes encoded;
  for (size_t i = 1; i <= 420; ++i) {
    const Bytes& packet = env.sent.at(i);
    // Project number 200 goes out as 200 & 0x7F: every byte stays a data byte.
    ASSERT_EQ(addressOf(i), (std::array<uint8_t, 3>{0x06, 0x00, 200 & 0x7F})) << i;
    // Total and index are each sent as two 7-bit bytes, high part first, so 420 is 3 and 36. The
    // index counts from 0 although env.sent has the header at 0, hence i - 1.
    EXPECT_EQ(packet[11] * 128 + packet[12], 420);
    EXPECT_EQ(packet[13] * 128 + packet[14], static_cast<int>(i - 1));
    // The first packet carries 162 bytes of project fields ahead of its data. They count towards
    // the 3000 bytes a packet may hold, which leaves 2838 for data.
    const size_t dataOffset = i == 1 ? 177 : 15;
    const size_t dataSize = packet.size() - dataOffset - 2;
    if (i == 1) {
      EXPECT_EQ(packet.size(), 3017u);
      EXPECT_EQ(dataSize, 2838u);
      EXPECT_EQ(Bytes(packet.begin() + 15, packet.begin() + 34), Bytes(19, 0));  // UUID field
      EXPECT_EQ(packet[139] * 128 + packet[140], 101);                         // Part01SoundNumber
      EXPECT_EQ(packet[175] * 128 + packet[176], 208);                         // Element8SampleNumber
    } else if (i < 420) {
      EXPECT_EQ(dataSize, 3000u);
    } else {
      EXPECT_EQ(dataSize, 2391u);
    }
    encoded.insert(encoded.end(), packet.begin() + static_cast<long>(dataOffset), packet.end() - 2);
  }
  // The packets are joined before decoding because the 8-byte groups run across packet borders:
  // 2838 is not a multiple of 8, so the first packet ends inside a group.
  EXPECT_EQ(instrument::decode(encoded.data(), encoded.size()), data);
  EXPECT_EQ(env.reports.back(), (Report{2, 0, 0}));
  // Progress must reach 100 before the end is reported, so the last report but one is checked as
  // well.
  EXPECT_EQ(env.reports[env.reports.size() - 2], (Report{1, 100, 0}));
  EXPECT_EQ(checkReportSequence(env.reports), "");
}

TEST_F(SendMachineTest, SamplesOfDataSizeZeroAnd2624) {
  // sample0 gets no .bin file. With a DataSize of 0 the start must still succeed, and the sample
  // still takes one packet.
  writeText(dir.path() / "sample0.xml", sampleXml(5, 77, 0));
  writeText(dir.path() / "sample1.xml", sampleXml(9000, 3, 2624));
  const Bytes data = pattern(2624, 3);
  // 2624 bytes are 374 groups of seven plus 6, or 374 * 8 + 7 = 2999 encoded bytes. The first
  // packet has room for 2998 after its two-byte field, so exactly one byte spills into a second
  // packet.
  writeFile(dir.path() / "sample1.bin", data);
  // The content that the transfer is for has no digit in its file name, here waveform.xml. Content
  // sent along with it is numbered from 0, and samples are numbered even when there is only one.
  writeText(dir.path() / "waveform.xml", waveformXml(1));
  writeFile(dir.path() / "waveform.bin", pattern(132));
  ASSERT_EQ(start(3, 12, 0, 0, 1, 2), 0);

  // Header lists both sizes: 27 + 8 bytes.
  const Bytes& header = env.sent.at(0);
  ASSERT_EQ(header.size(), 35u);
  // The sample count 2 is followed by one size of four 7-bit bytes for each sample. 2624 is 0x14 *
  // 128 + 0x40, and the empty sample is listed with zeros.
  EXPECT_EQ(Bytes(header.begin() + 21, header.begin() + 33), (Bytes{0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0x14, 0x40}));
  acknowledgeAll();
  ASSERT_EQ(env.sent.size(), 5u);  // header, 1 + 2 sample packets, waveform

  const Bytes& empty = env.sent.at(1);
  // 15 bytes of packet head, the two-byte field, the checksum and the closing byte: a packet
  // without any data.
  EXPECT_EQ(empty.size(), 19u);
  // Numbers below 8192 go out with 0x40 set in the middle address byte, so 5 becomes 40 05. 9000
  // is 70 * 128 + 40, or 46 28, which has that bit already.
  EXPECT_EQ(addressOf(1), (std::array<uint8_t, 3>{0x0A, 0x40, 0x05}));
  EXPECT_EQ(empty[15] * 128 + empty[16], 77);

  EXPECT_EQ(addressOf(2), (std::array<uint8_t, 3>{0x0A, 0x46, 0x28}));  // 9000 keeps its number
  EXPECT_EQ(env.sent.at(2).at(11) * 128 + env.sent.at(2).at(12), 2);
  EXPECT_EQ(env.sent.at(2).size() - 19, 2998u);
  EXPECT_EQ(env.sent.at(3).size() - 17, 1u);
  Bytes encoded(env.sent.at(2).begin() + 17, env.sent.at(2).end() - 2);
  encoded.insert(encoded.end(), env.sent.at(3).begin() + 15, env.sent.at(3).end() - 2);
  EXPECT_EQ(instrument::decode(encoded.data(), encoded.size()), data);
  EXPECT_EQ(env.reports.back(), (Report{2, 0, 0}));
}

TEST_F(SendMachineTest, WaveformAddressesFor5And9000) {
  // One number lies below 8192 and gets 0x40 added to its middle byte, while the other lies above
  // and goes out as it is. Both follow the rule that sample addresses follow.
  for (auto [number, am, al] : {std::tuple{5, 0x40, 0x05}, std::tuple{9000, 0x46, 0x28}}) {
    env = FakeEnvironment();
    writeText(dir.path() / "waveform0.xml", waveformXml(number));
    writeFile(dir.path() / "waveform0.bin", pattern(132));
    writeText(dir.path() / "sound.xml", soundXml(1));
    ASSERT_EQ(start(1, 1, 1, 0, 1, 0), 0);
    // Acknowledging the header brings out the waveform first, since a sound is sent after the
    // content it depends on.
    machine.onMessage(instrument::ack(0, env.last()));
    ASSERT_EQ(env.sent.size(), 2u);
    EXPECT_EQ(addressOf(1), (std::array<uint8_t, 3>{0x09, static_cast<uint8_t>(am), static_cast<uint8_t>(al)}));
    EXPECT_EQ(env.sent.at(1).size(), 294u);
    EXPECT_EQ(env.sent.at(1).at(138), 2);  // MainCategory
    EXPECT_EQ(env.sent.at(1).at(139), 9);  // SubCategory
    acknowledgeAll();
    EXPECT_EQ(env.ends(), (std::vector<Report>{{2, 0, 0}}));
  }
}

TEST_F(SendMachineTest, TagsAreCutToTheFieldAtACharacterBoundary) {
  const std::string sixty(60, 'x');
  // A tag field takes 50 encoded bytes, which hold 43 bytes of text. The two-byte character would
  // fill bytes 43 and 44, so a plain cut at 43 would leave half of it.
  const std::string accented = std::string(42, 'a') + "\xC3\xA9" + "b";  // 42 + 2 + 1 bytes
  writeText(dir.path() / "element.xml",
            describe("ElementData", {{"Tag1", sixty}, {"Tag2", accented}, {"SubCategory", "4"}}));
  // There is no element.bin, yet the start succeeds. A missing data file is accepted for an
  // element, while a sample or project whose data is too short is refused.
  ASSERT_EQ(start(2, 7, 0, 1, 0, 0), 0);
  machine.onMessage(instrument::ack(0, env.last()));
  const Bytes& message = env.last();
  ASSERT_EQ(message.size(), 729u);
  auto tag = [&](size_t offset) {
    Bytes decoded = instrument::decode(&message[offset], 50);
    // A tag that fills all 43 bytes has no zero after it. std::find then returns the end, so the
    // whole field is taken as text.
    return std::string(decoded.begin(), std::find(decoded.begin(), decoded.end(), 0));
  };
  EXPECT_EQ(tag(38), std::string(43, 'x'));
  EXPECT_EQ(tag(88), std::string(42, 'a'));  // the two-byte character does not fit whole
  EXPECT_EQ(message[138], 4);
}

TEST_F(SendMachineTest, PiecesGoInProtocolOrder) {
  writeText(dir.path() / "project.xml", projectXml());
  writeFile(dir.path() / "project.bin", pattern(1101825));
  writeText(dir.path() / "sample0.xml", sampleXml(1, 0, 10));
  writeFile(dir.path() / "sample0.bin", pattern(10));
  writeText(dir.path() / "waveform0.xml", waveformXml(2));
  writeText(dir.path() / "waveform1.xml", waveformXml(3));
  writeText(dir.path() / "element0.xml", elementXml(4));
  writeText(dir.path() / "sound0.xml", soundXml(5));
  writeText(dir.path() / "sound1.xml", soundXml(6));
  ASSERT_EQ(start(0, 1, 2, 1, 2, 1), 0);
  acknowledgeAll();
  std::vector<uint8_t> kinds;
  for (const Bytes& m : env.sent) {
    // Runs of one kind collapse into a single entry, so a kind that came back later would appear
    // twice and fail the comparison.
    if (kinds.empty() || kinds.back() != m[8]) kinds.push_back(m[8]);
  }
  EXPECT_EQ(kinds, (std::vector<uint8_t>{2, 10, 9, 8, 7, 6}));
  // In order of sending: the header, one sample packet, two waveforms, one element, two sounds and
  // the project's 420 packets.
  EXPECT_EQ(env.sent.size(), 1u + 1 + 2 + 1 + 2 + 420);
  EXPECT_TRUE(std::all_of(env.sentWithLinkOpen.begin(), env.sentWithLinkOpen.end(), [](bool b) { return b; }));
  EXPECT_EQ(checkReportSequence(env.reports), "");
}

TEST_F(SendMachineTest, WaveformSendWithNothingEndsAfterTheHeader) {
  // With all counts 0 no description is looked for, so an empty directory is enough. The header's
  // acknowledge is then also the last one.
  ASSERT_EQ(start(3, 1, 0, 0, 0, 0), 0);
  machine.onMessage(instrument::ack(0, env.last()));
  EXPECT_EQ(env.sent.size(), 1u);
  EXPECT_EQ(env.reports, (std::vector<Report>{{0, 0, 0}, {2, 0, 0}}));
}

TEST_F(SendMachineTest, AcknowledgeHandling) {
  writeText(dir.path() / "sound.xml", soundXml(1));
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each builds its
    // answer from the header that was really sent, so the address matches unless the case changes
    // it.
    Bytes (*answer)(const Bytes& header);
    std::optional<int> end;  // nothing: the send goes on
  };
  // A result other than 0 ends the send even when the address is wrong, while a result of 0 counts
  // only for the message waited for. Result 1 is reported as 0x21, but 0x45 reaches the host
  // unchanged. A wrong checksum ends the send, and a message of the wrong length is ignored.
  const Case cases[] = {
      {"result 1", [](const Bytes& h) { return instrument::ack(1, h); }, 0x21},
      {"instrument code", [](const Bytes& h) { return instrument::ack(0x45, h); }, 0x45},
      {"error for another address", [](const Bytes&) { return instrument::ackFor(0x45, 9, 9, 9, 0); }, 0x45},
      {"another address", [](const Bytes&) { return instrument::ackFor(0, 0x03, 0x00, 0x06, 0); }, std::nullopt},
      {"another packet index", [](const Bytes& h) { return instrument::ackFor(0, h.at(8), h.at(9), h.at(10), 1); },
       std::nullopt},
      {"bad checksum",
       [](const Bytes& h) {
         Bytes a = instrument::ack(0, h);
         // Index 19 is the checksum of the 21-byte acknowledge. Flipping one bit makes it wrong
         // while length, address and result stay valid.
         a[19] ^= 1;
         return a;
       },
       0x07},
      {"22 bytes",
       [](const Bytes& h) {
         Bytes a = instrument::ack(0, h);
         a.insert(a.end() - 2, 0);
         return a;
       },
       std::nullopt},
      {"device number 1", [](const Bytes& h) {
         Bytes a = instrument::ack(0, h);
         // The checksum is left as it was, and the answer must still be accepted.
         a[2] = 0x01;
         return a;
       },
       std::nullopt},  // accepted: the sound follows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env = FakeEnvironment();
    ASSERT_EQ(start(1, 5, 1, 0, 0, 0), 0);
    machine.onMessage(c.answer(env.sent.at(0)));
    if (c.end) {
      EXPECT_EQ(env.ends(), (std::vector<Report>{{2, *c.end, 0}}));
      EXPECT_FALSE(env.linkOpen);
    } else {
      EXPECT_TRUE(env.ends().empty());
      EXPECT_TRUE(machine.sending());
      // The send is still running here, and the next case's start would be refused as already
      // running. The cancel request goes into env.sent after the messages checked below. Had the
      // last case not advanced, index 1 would hold that request, whose byte 8 is 0x01 and not
      // 0x07.
      machine.cancel();
    }
  }
  // The device-number-1 acknowledge advanced to the sound.
  EXPECT_EQ(env.sent.at(1).at(8), 0x07);
}

TEST_F(SendMachineTest, StartRefusalsSendNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    uint8_t type;
    uint16_t number;
    std::array<int, 4> counts;  // sounds, elements, waveforms, samples
    int expected;
  };
  auto none = [](const fs::path&) {};
  // Limits are tried from just outside: 16384 is one more than two 7-bit bytes can hold, and 128
  // one more than a single one can. The cases with 994 samples and with a 43100000-byte sample
  // have no such files on disk, yet expect the range result, so the range checks must win over the
  // search for files.
  const Case cases[] = {
      {"missing description", none, 1, 1, {1, 0, 0, 0}, CARROW_RESULT_INVALID_CONTENT},
      {"malformed description", [](const fs::path& d) { writeText(d / "sound.xml", "<SoundData><Tag1>"); }, 1, 1,
       {1, 0, 0, 0}, CARROW_RESULT_INVALID_CONTENT},
      {"description without fields", [](const fs::path& d) { writeText(d / "sound.xml", "<SoundData/>"); }, 1, 1,
       {1, 0, 0, 0}, CARROW_RESULT_INVALID_CONTENT},
      {"sample data shorter than DataSize",
       [](const fs::path& d) {
         writeText(d / "sample0.xml", sampleXml(1, 1, 100));
         writeFile(d / "sample0.bin", pattern(99));
       },
       3, 1, {0, 0, 0, 1}, CARROW_RESULT_INVALID_CONTENT},
      {"project data shorter",
       [](const fs::path& d) {
         // One byte less than the 1101825 that the other tests send with success.
         writeText(d / "project.xml", projectXml());
         writeFile(d / "project.bin", pattern(1101824));
       },
       0, 1, {0, 0, 0, 0}, CARROW_RESULT_INVALID_CONTENT},
      {"content number 16384", [](const fs::path& d) { writeText(d / "sound.xml", soundXml(1)); }, 1, 16384,
       {1, 0, 0, 0}, CARROW_RESULT_OUT_OF_RANGE},
      {"waveform's content number 16384",
       [](const fs::path& d) {
         writeText(d / "sound.xml", soundXml(1));
         writeText(d / "waveform0.xml", waveformXml(16384));
       },
       1, 1, {1, 0, 1, 0}, CARROW_RESULT_OUT_OF_RANGE},
      {"sound's content number in a project",
       [](const fs::path& d) {
         writeText(d / "project.xml", projectXml());
         writeFile(d / "project.bin", pattern(1101825));
         writeText(d / "sound0.xml", soundXml(16384));
       },
       0, 1, {1, 0, 0, 0}, CARROW_RESULT_OUT_OF_RANGE},
      {"category 128", [](const fs::path& d) { writeText(d / "waveform.xml", waveformXml(1, 128)); }, 3, 1,
       {0, 0, 1, 0}, CARROW_RESULT_OUT_OF_RANGE},
      {"sub category -1", [](const fs::path& d) { writeText(d / "element.xml", elementXml(1, -1)); }, 2, 1,
       {0, 1, 0, 0}, CARROW_RESULT_OUT_OF_RANGE},
      {"sample of more than 16383 packets",
       [](const fs::path& d) { writeText(d / "sample0.xml", sampleXml(1, 1, 43100000)); }, 3, 1, {0, 0, 0, 1},
       CARROW_RESULT_OUT_OF_RANGE},
      {"994 samples", none, 3, 1, {0, 0, 0, 994}, CARROW_RESULT_OUT_OF_RANGE},
      {"negative count", none, 0, 1, {-1, 0, 0, 0}, CARROW_RESULT_OUT_OF_RANGE},
      {"waveform data of 3001 bytes",
       [](const fs::path& d) {
         writeText(d / "waveform.xml", waveformXml(1));
         // Waveform data that is too long is refused, unlike a sound's data, which is cut to its
         // field.
         writeFile(d / "waveform.bin", pattern(3001));
       },
       3, 1, {0, 0, 1, 0}, CARROW_RESULT_OUT_OF_RANGE},
      {"file type 4", none, 4, 1, {0, 0, 0, 0}, CARROW_RESULT_OUT_OF_RANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that files left by an earlier case can't make up for one
    // that this case leaves out.
    testsupport::ScratchDir content;
    c.prepare(content.path());
    env = FakeEnvironment();
    EXPECT_EQ(machine.start(content.str(), c.type, c.number, c.counts[0], c.counts[1], c.counts[2], c.counts[3]),
              c.expected);
    // A refusal is told by the return value alone. The host gets no start or end report and the
    // link is not left open.
    EXPECT_TRUE(env.sent.empty());
    EXPECT_TRUE(env.reports.empty());
    EXPECT_FALSE(env.linkOpen);
  }
}

TEST_F(SendMachineTest, StartRefusalsOfPathsRunningAndLink) {
  EXPECT_EQ(machine.start(std::nullopt, 3, 1, 0, 0, 0, 0), CARROW_RESULT_EMPTY_PATH);
  EXPECT_EQ(machine.start(std::string(), 3, 1, 0, 0, 0, 0), CARROW_RESULT_EMPTY_PATH);
  EXPECT_EQ(machine.start(dir.str("missing"), 3, 1, 0, 0, 0, 0), CARROW_RESULT_DIRECTORY_MISSING);
  env.connected = false;
  EXPECT_EQ(start(3, 1, 0, 0, 0, 0), CARROW_RESULT_NOT_SENT);
  env.connected = true;
  // Numbers a send attempt from 0, so this makes the first one fail, which is the header. The
  // setting stays at 0 for the later start, which succeeds because its header is a later attempt.
  env.failSendNumber = 0;
  EXPECT_EQ(start(3, 1, 0, 0, 0, 0), CARROW_RESULT_NOT_SENT);
  EXPECT_FALSE(env.linkOpen);
  EXPECT_EQ(env.opens, 1);  // listened before the header went out, closed again
  EXPECT_TRUE(env.reports.empty());

  ASSERT_EQ(start(3, 1, 0, 0, 0, 0), 0);
  // The second start must not disturb the first: no new header goes out, and the acknowledge below
  // still matches the first header.
  EXPECT_EQ(start(3, 2, 0, 0, 0, 0), CARROW_RESULT_ALREADY_RUNNING);
  EXPECT_EQ(env.sent.size(), 1u);
  machine.onMessage(instrument::ack(0, env.sent.at(0)));  // the first send goes on and ends
  EXPECT_EQ(env.ends(), (std::vector<Report>{{2, 0, 0}}));
}

TEST_F(SendMachineTest, DataMessageRefusedByTheLinkEndsWith51) {
  writeText(dir.path() / "sound.xml", soundXml(1));
  ASSERT_EQ(start(1, 1, 1, 0, 0, 0), 0);
  // sendAttempts is the number of attempts made so far, and attempts count from 0, so this picks
  // the next one: the sound message sent in answer to the acknowledge.
  env.failSendNumber = env.sendAttempts;
  machine.onMessage(instrument::ack(0, env.last()));
  EXPECT_EQ(env.ends(), (std::vector<Report>{{2, CARROW_RESULT_NOT_SENT, 0}}));
}

TEST_F(SendMachineTest, DataFileShrinkingDuringTheSendEndsWithInvalidContent) {
  writeText(dir.path() / "sample0.xml", sampleXml(1, 1, 500));
  writeFile(dir.path() / "sample0.bin", pattern(500));
  ASSERT_EQ(start(3, 1, 0, 0, 0, 1), 0);
  // The file passed the size check in start and shrinks while the header waits for its
  // acknowledge, so the check at the start is not enough. The read that follows must notice it
  // too.
  writeFile(dir.path() / "sample0.bin", pattern(100));
  machine.onMessage(instrument::ack(0, env.last()));
  EXPECT_EQ(env.sent.size(), 1u);  // never reads past the data
  EXPECT_EQ(env.ends(), (std::vector<Report>{{2, CARROW_RESULT_INVALID_CONTENT, 0}}));
}

// A piece's next packet is read and packed as soon as the current one has
// gone out. A data file that shrinks under it then still ends the send
// only at the acknowledge that packet waited for, and only when nothing
// else ended the send first; the packet past the data is never sent.
TEST_F(SendMachineTest, ShrinkingFoundWhilePackingAheadEndsTheSendAtTheAcknowledge) {
  enum class Then { Acknowledge, InstrumentRefuses, HostCancels, Timeout };
  struct Case {
    const char* name;
    Then then;
    int expected;
  };
  const Case cases[] = {
      {"acknowledged", Then::Acknowledge, CARROW_RESULT_INVALID_CONTENT},
      {"refused by the instrument", Then::InstrumentRefuses, 127},
      {"cancelled by the host", Then::HostCancels, CARROW_RESULT_CANCELLED_BY_SENDER},
      {"timed out", Then::Timeout, CARROW_RESULT_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fresh environment also drops the hook of the case before. It comes before the files are
    // written again, since that hook would otherwise still be set while the file is restored to
    // its full 7000 bytes.
    env = FakeEnvironment();
    // 7000 bytes: 8000 encoded, three packets.
    writeText(dir.path() / "sample0.xml", sampleXml(1, 1, 7000));
    writeFile(dir.path() / "sample0.bin", pattern(7000));
    // The attempt is counted before the hook runs, so 2 means the header and packet 0. The
    // remaining 1000 bytes end before the point where packet 1 starts to read, roughly byte 2600.
    env.onSend = [&](std::span<const uint8_t>) {
      if (env.sendAttempts == 2) std::filesystem::resize_file(dir.path() / "sample0.bin", 1000);  // packet 0 leaves
    };
    ASSERT_EQ(start(3, 1, 0, 0, 0, 1), 0);
    machine.onMessage(instrument::ack(0, env.last()));
    ASSERT_EQ(env.sent.size(), 2u);
    EXPECT_TRUE(machine.sending());  // packet 1, packed ahead, failed: nothing is reported yet
    EXPECT_TRUE(env.ends().empty());
    // Only the plain acknowledge brings out the stored failure. The other three end the send for
    // their own reason, and that result must reach the host in place of the invalid content.
    switch (c.then) {
      case Then::Acknowledge:
        machine.onMessage(instrument::ack(0, env.last()));
        break;
      case Then::InstrumentRefuses:
        machine.onMessage(instrument::ack(127, env.last()));
        break;
      case Then::HostCancels:
        machine.cancel();
        break;
      case Then::Timeout:
        machine.onTimeout();
        break;
    }
    EXPECT_FALSE(machine.sending());
    EXPECT_EQ(env.ends(), (std::vector<Report>{{2, c.expected, 0}}));
    // The size check skips the 11-byte cancel request, where at(13) would throw. In the longer
    // messages bytes 13 and 14 are read as the packet index.
    for (const Bytes& m : env.sent) EXPECT_FALSE(m.size() > 15 && m.at(13) * 128 + m.at(14) == 1) << "packet 1 went out";
    EXPECT_EQ(checkReportSequence(env.reports), "");
  }
}

// A data file that grows during the send: every packet, the ones packed
// ahead too, carries the announced bytes only; an acknowledge of another
// packet does not let the one packed ahead out.
TEST_F(SendMachineTest, GrowingDataFileSendsTheAnnouncedBytes) {
  const Bytes data = pattern(7000, 3);
  writeText(dir.path() / "sample0.xml", sampleXml(1, 1, 7000));
  writeFile(dir.path() / "sample0.bin", data);
  // Adds 5000 bytes at each send, the header included, so the file has already grown before the
  // first packet is read. Any of them in the output would break the comparison with data.
  env.onSend = [&](std::span<const uint8_t>) {
    std::ofstream(dir.path() / "sample0.bin", std::ios::binary | std::ios::app) << std::string(5000, 'x');
  };
  ASSERT_EQ(start(3, 1, 0, 0, 0, 1), 0);
  machine.onMessage(instrument::ack(0, env.last()));
  ASSERT_EQ(env.sent.size(), 2u);
  // Result 0, but with the header's address 05 00 01 and index 2, while the machine waits for
  // packet 0 of the sample.
  machine.onMessage(instrument::ackFor(0, 0x05, 0x00, 0x01, 2));  // not the packet waited for
  EXPECT_EQ(env.sent.size(), 2u);
  acknowledgeAll();
  ASSERT_EQ(env.sent.size(), 4u);
  Bytes encoded;
  for (size_t i = 1; i < env.sent.size(); ++i) {
    const Bytes& packet = env.sent.at(i);
    EXPECT_EQ(packet.at(13) * 128 + packet.at(14), static_cast<int>(i - 1));
    const size_t dataOffset = i == 1 ? 17 : 15;
    encoded.insert(encoded.end(), packet.begin() + static_cast<long>(dataOffset), packet.end() - 2);
  }
  EXPECT_EQ(instrument::decode(encoded.data(), encoded.size()), data);
  EXPECT_EQ(env.ends(), (std::vector<Report>{{2, 0, 0}}));
}

// The plan looks files up inside the directory opened once; however the
// directory is named, the plan's paths are that name joined with the file
// names, and a name that is no directory refuses as a missing file would.
TEST_F(SendMachineTest, ThePlanReadsTheDirectoryHoweverItIsNamed) {
  writeText(dir.path() / "project.xml", projectXml());
  writeFile(dir.path() / "project.bin", pattern(1101825));
  writeText(dir.path() / "sample0.xml", sampleXml(1, 1, 10));
  writeFile(dir.path() / "sample0.bin", pattern(10));
  // The link lives in a second directory, so that making it adds nothing to the content directory
  // under test.
  testsupport::ScratchDir elsewhere("send-plan-link");
  const std::string link = (elsewhere.path() / "link").string();
  std::filesystem::create_directory_symlink(dir.path(), link);
  for (const std::string& name : {dir.str(), dir.str() + "/", link}) {
    SCOPED_TRACE(name);
    // The fields follow the order of start: type 0, number 1, no sounds, elements or waveforms,
    // and one sample.
    const carrow::PlanOutcome outcome = carrow::planSend(carrow::SendParameters{name, 0, 1, 0, 0, 0, 1});
    ASSERT_EQ(outcome.result, 0) << outcome.reason;
    EXPECT_EQ(outcome.plan->project->dataPath, carrow::joinPath(name, "project.bin"));
    EXPECT_EQ(outcome.plan->samples.at(0).dataPath, carrow::joinPath(name, "sample0.bin"));
    EXPECT_EQ(outcome.plan->samples.at(0).dataSize, 10u);
  }
  // This path exists but is a file. The result is invalid content, unlike the missing-directory
  // result that start gives for a path that doesn't exist, and the reason names the project.xml it
  // could not find.
  const std::string notADirectory = (dir.path() / "project.bin").string();
  const carrow::PlanOutcome refused = carrow::planSend(carrow::SendParameters{notADirectory, 0, 1, 0, 0, 0, 0});
  EXPECT_EQ(refused.result, CARROW_RESULT_INVALID_CONTENT);
  EXPECT_NE(refused.reason.find(notADirectory + "/project.xml"), std::string::npos) << refused.reason;
}

TEST_F(SendMachineTest, TimeoutAndCancelSendTheCancelRequestFirst) {
  const Bytes cancelRequest = {0xF0, 0x43, 0x10, 0x7F, 0x1C, 0x0C, 0x01, 0x10, 0x01, 0x01, 0xF7};
  for (bool timeout : {true, false}) {
    SCOPED_TRACE(timeout ? "timeout" : "cancel");
    env = FakeEnvironment();
    ASSERT_EQ(start(3, 1, 0, 0, 0, 0), 0);
    EXPECT_TRUE(env.timeoutArmed);
    if (timeout) {
      machine.onTimeout();
    } else {
      machine.cancel();
    }
    EXPECT_EQ(env.last(), cancelRequest);
    // The request must go out before the link is closed, or it would not reach the instrument.
    EXPECT_TRUE(env.sentWithLinkOpen.back());
    EXPECT_TRUE(env.lastCloseAbortive);
    EXPECT_EQ(env.ends(), (std::vector<Report>{{2, timeout ? CARROW_RESULT_TIMEOUT : CARROW_RESULT_CANCELLED_BY_SENDER,
                                                0}}));
    // A late timeout or cancel reports nothing more.
    machine.onTimeout();
    machine.cancel();
    EXPECT_EQ(env.ends().size(), 1u);
  }
  // A link without the cancel request only ends.
  env = FakeEnvironment();
  env.cancelRequest = false;
  ASSERT_EQ(start(3, 1, 0, 0, 0, 0), 0);
  machine.onTimeout();
  EXPECT_EQ(env.sent.size(), 1u);
  EXPECT_EQ(env.ends(), (std::vector<Report>{{2, CARROW_RESULT_TIMEOUT, 0}}));
  // A refused cancel request ends with 51.
  env = FakeEnvironment();
  ASSERT_EQ(start(3, 1, 0, 0, 0, 0), 0);
  // Makes the cancel request itself fail. The host then gets the not-sent result in place of the
  // cancelled one.
  env.failSendNumber = env.sendAttempts;
  machine.cancel();
  EXPECT_EQ(env.ends(), (std::vector<Report>{{2, CARROW_RESULT_NOT_SENT, 0}}));
}

TEST_F(SendMachineTest, CancelWithoutASendOnlyDisarms) {
  machine.cancel();
  EXPECT_TRUE(env.sent.empty());
  // Preparing opens the link to listen for a request but starts no transfer. Cancelling from this
  // state closes the link without a cancel request or an end report, as nothing was announced to
  // the host.
  ASSERT_TRUE(machine.prepare(true, dir.str()));
  EXPECT_TRUE(env.linkOpen);
  machine.cancel();
  EXPECT_FALSE(env.linkOpen);
  EXPECT_TRUE(env.sent.empty());
  EXPECT_TRUE(env.reports.empty());
}

TEST_F(SendMachineTest, RequestFromTheInstrumentCountsTheDirectory) {
  writeText(dir.path() / "sound.xml", soundXml(1));
  // Three waveforms, five samples and an element are more than a sound transfer takes, so the
  // header has to show the limits and not the number of files found.
  for (int i = 0; i < 3; ++i) writeText(dir.path() / ("waveform" + std::to_string(i) + ".xml"), waveformXml(i));
  for (int i = 0; i < 5; ++i) {
    writeText(dir.path() / ("sample" + std::to_string(i) + ".xml"), sampleXml(i, 0, 0));
  }
  writeText(dir.path() / "element0.xml", elementXml(1));
  ASSERT_TRUE(machine.prepare(true, dir.str()));
  EXPECT_TRUE(env.sent.empty());
  machine.onMessage(instrument::request(0x06, 0x01, 0x05));  // not a header kind: ignored
  EXPECT_TRUE(env.sent.empty());

  // Kind 0x03 asks for a sound, which is file type 1. The number comes from the other two bytes: 1
  // * 128 + 5 = 133.
  machine.onMessage(instrument::request(0x03, 0x01, 0x05));
  ASSERT_EQ(env.sent.size(), 1u);
  EXPECT_EQ(machine.fileType(), 1);
  EXPECT_EQ(machine.contentNumber(), 133);
  const Bytes& header = env.sent.at(0);
  EXPECT_EQ(header.size(), 27u + 4 * 4);                                      // at most 4 samples
  EXPECT_EQ(header[19] * 128 + header[20], 2);                                // at most 2 waveforms
  EXPECT_EQ(header[17] * 128 + header[18], 0);                                // no elements for a sound
  EXPECT_EQ(env.reports, (std::vector<Report>{{0, 0, 0}}));
  acknowledgeAll(42);
  // The header, four empty samples of one packet each, two waveforms and the sound.
  EXPECT_EQ(env.sent.size(), 1u + 4 + 2 + 1);
  EXPECT_EQ(env.ends(), (std::vector<Report>{{2, 0, 42}}));
  EXPECT_FALSE(env.linkOpen);  // answers one request
}

TEST_F(SendMachineTest, RequestDuringASendRestartsItAsTheSameTransfer) {
  // 6000 bytes encode to 6858, split into 2998 + 3000 + 860. With three packets the second request
  // arrives in the middle of the sample, after some progress was reported.
  writeText(dir.path() / "sample0.xml", sampleXml(1, 0, 6000));
  writeFile(dir.path() / "sample0.bin", pattern(6000));
  writeText(dir.path() / "waveform.xml", waveformXml(1));
  ASSERT_TRUE(machine.prepare(true, dir.str()));
  machine.onMessage(instrument::request(0x05, 0x00, 0x01));
  machine.onMessage(instrument::ack(0, env.last()));  // header
  machine.onMessage(instrument::ack(0, env.last()));  // sample packet 0 of 3
  ASSERT_GT(env.reports.back().value, 0);
  const int reached = env.reports.back().value;

  machine.onMessage(instrument::request(0x05, 0x00, 0x02));  // the instrument asks again
  EXPECT_EQ(env.last().at(8), 0x05);                           // a new header
  EXPECT_EQ(machine.contentNumber(), 2);
  acknowledgeAll();
  // One transfer for the host: one start, progress never lower, one end.
  EXPECT_EQ(checkReportSequence(env.reports), "");
  EXPECT_EQ(env.reports.back(), (Report{2, 0, 0}));
  // The restarted transfer passes the same percentage again, but it must not be reported a second
  // time.
  EXPECT_EQ(std::count(env.reports.begin(), env.reports.end(), Report{1, reached, 0}), 1);
}

TEST_F(SendMachineTest, RequestForUnsendableContentIsDropped) {
  writeText(dir.path() / "sound.xml", "<broken");
  ASSERT_TRUE(machine.prepare(true, dir.str()));
  machine.onMessage(instrument::request(0x03, 0x00, 0x01));
  EXPECT_TRUE(env.sent.empty());
  EXPECT_TRUE(env.reports.empty());
  // The machine stays armed, so a later request can still be answered once the content can be
  // sent.
  EXPECT_TRUE(machine.armed());
}

TEST_F(SendMachineTest, PrepareIsRefusedWhileASendRuns) {
  ASSERT_EQ(start(3, 1, 0, 0, 0, 0), 0);
  // Both arming and disarming are refused during a send. The running transfer keeps its link, and
  // the acknowledge below ends it normally.
  EXPECT_FALSE(machine.prepare(true, dir.str()));
  EXPECT_FALSE(machine.prepare(false, std::nullopt));
  EXPECT_TRUE(machine.sending());
  machine.onMessage(instrument::ack(0, env.last()));
  EXPECT_EQ(env.ends(), (std::vector<Report>{{2, 0, 0}}));
}

TEST_F(SendMachineTest, ANewSendAfterEachKindOfEnd) {
  writeText(dir.path() / "sound.xml", soundXml(1));
  // The lambdas capture by reference, so env.last() is looked up when the ending runs and yields
  // the header of the send just started, not a message from an earlier round.
  std::vector<std::function<void()>> endings = {
      [&] { acknowledgeAll(); },
      [&] { machine.onMessage(instrument::ack(0x45, env.last())); },
      [&] { machine.onTimeout(); },
      [&] { machine.cancel(); },
      [&] {
        Bytes a = instrument::ack(0, env.last());
        a[19] ^= 1;
        machine.onMessage(a);
      },
  };
  for (auto& end : endings) {
    env = FakeEnvironment();
    ASSERT_EQ(start(1, 1, 1, 0, 0, 0), 0);
    end();
    EXPECT_FALSE(machine.sending());
    EXPECT_EQ(env.ends().size(), 1u);
    // Clears the records of the ended send, so the last check sees one end only, with the stored
    // number 3 of the second send.
    env = FakeEnvironment();
    ASSERT_EQ(start(1, 1, 1, 0, 0, 0), 0);
    acknowledgeAll(3);
    EXPECT_EQ(env.ends(), (std::vector<Report>{{2, 0, 3}}));
  }
}

}  // namespace
}  // namespace transfertest
