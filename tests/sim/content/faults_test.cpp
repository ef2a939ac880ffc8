// Each fault switch of the simulator makes the fault it names, once.
#include <gtest/gtest.h>

#include "sim/content/engine.h"
#include "tests/sim/content/hand_built.h"

namespace sc = sim::content;
using simtest::Bytes;

namespace {

// Each test sets one fault switch on the engine, plays the host through fetch() or send(), and
// looks at the raw bytes that come back. SetUp stores sound 300, which leads to waveform 5 and its
// sample, so a fetch passes through three kinds of data message.
class FaultTest : public ::testing::Test {
 protected:
  // Declared before the engine because the engine is constructed on it.
  sc::SlotStore store;
  sc::ContentEngine engine{store};

  void SetUp() override {
    sc::Bundle b;
    b.type = sc::FileType::Sound;
    b.number = 300;
    sc::SamplePiece s;
    s.waveformNumber = 5;
    // 2624 bytes encode to 2999 (374 groups of 7 to 8, then 6 to 7); the two keybank bytes make
    // 3001, one over a packet's 3000.
    s.data = simtest::pattern(2624, 1);  // two packets
    b.samples.push_back(s);
    sc::ItemPiece w;
    w.contentNumber = 5;
    w.data = simtest::pattern(132, 2);
    b.waveforms.push_back(w);
    sc::ItemPiece snd;
    snd.contentNumber = 300;
    snd.data = simtest::pattern(1792, 3);
    b.sounds.push_back(snd);
    store.put(b);
  }

  // Echoes the address at offsets 8-10 and the two bytes at 13-14, which in a sample message are
  // the packet index. The result lands at offset 11 of the acknowledge and the echoed AH at 12,
  // where the tests look for them.
  static Bytes ackFor(const Bytes& m, std::uint8_t result = 0) {
    Bytes p{result, m[8], m[9], m[10], m[13], m[14], 0, 0};
    return simtest::bulk(1, 0x21, 0, p);
  }

  static Bytes requestSound300() { return {0xF0, 0x43, 0x20, 0x7F, 0x1C, 0x0C, 0x03, 0x02, 0x2C, 0xF7}; }

  // Runs a fetch of sound 300 as a well-behaved host; answers every message
  // the simulator sends, in order.
  std::vector<Bytes> fetch() {
    // Ends when an acknowledge brings no further message. A cancel notice is kept in the list but
    // not acknowledged. Checksums are not looked at here, so a damaged piece does not stop the
    // fetch.
    std::vector<Bytes> all;
    auto out = engine.onMessage(requestSound300());
    while (!out.empty()) {
      all.push_back(out[0]);
      if (sc::addressOf(out[0]) == sc::kCancelNoticeAddress) break;
      out = engine.onMessage(ackFor(out[0]));
    }
    return all;
  }

  // Runs a host send of a sound 1 with one sample packet; answers each
  // acknowledge (or none) the simulator gives.
  std::vector<sc::ContentEngine::Messages> send() {
    // One entry per message sent: 0 for the header, 1 for the sample packet, 2 for the sound. A
    // missing acknowledge leaves an empty entry, so the indexes hold.
    std::vector<sc::ContentEngine::Messages> acks;
    acks.push_back(engine.onMessage(simtest::header(3, 0, 1, 0, 0, 0, {10})));
    for (const Bytes& p : simtest::samplePackets(5, 0, simtest::pattern(10, 4))) acks.push_back(engine.onMessage(p));
    acks.push_back(engine.onMessage(simtest::soundMessage(1, simtest::pattern(1792, 5))));
    return acks;
  }

  static std::vector<std::uint8_t> ahs(const std::vector<Bytes>& ms) {
    std::vector<std::uint8_t> out;
    for (const Bytes& m : ms) out.push_back(m[8]);
    return out;
  }
};

TEST_F(FaultTest, CleanFetchSendsHeaderTwoPacketsWaveformSound) {
  auto all = fetch();
  EXPECT_EQ(ahs(all), (std::vector<std::uint8_t>{3, 10, 10, 9, 7}));
}

TEST_F(FaultTest, AcknowledgeErrorResult) {
  engine.faults().acknowledgeError = sc::AcknowledgeErrorFault{sc::Trigger::of(sc::Ah::SoundData), 0x45};
  auto acks = send();
  ASSERT_EQ(acks.back().size(), 1u);
  EXPECT_EQ(acks.back()[0][11], 0x45);
  EXPECT_EQ(acks.back()[0][12], 7);
  EXPECT_EQ(store.find({sc::FileType::Sound, 1}), nullptr);
  EXPECT_EQ(engine.transfers().back().outcome, sc::Outcome::Refused);
  // Fired once: the next send goes through.
  EXPECT_FALSE(engine.faults().acknowledgeError);
  send();
  EXPECT_NE(store.find({sc::FileType::Sound, 1}), nullptr);
}

TEST_F(FaultTest, AcknowledgeErrorOnTheHeader) {
  // any(0) counts messages of whatever kind, so it hits the header; the refusal ends the transfer
  // before any data.
  engine.faults().acknowledgeError = sc::AcknowledgeErrorFault{sc::Trigger::any(0), 1};
  auto out = engine.onMessage(simtest::header(3, 0, 1, 0, 0, 0, {}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][11], 1);
  EXPECT_FALSE(engine.busy());
}

TEST_F(FaultTest, WrongChecksumInAnAcknowledge) {
  engine.faults().badAcknowledgeChecksum = sc::Trigger::of(sc::Ah::SampleData);
  auto acks = send();
  ASSERT_EQ(acks[1].size(), 1u);
  const Bytes& bad = acks[1][0];
  EXPECT_NE(bad[bad.size() - 2], simtest::checksum(bad));
  // The neighbours keep good checksums, so the fault touched the one acknowledge.
  EXPECT_EQ(acks[0][0][acks[0][0].size() - 2], simtest::checksum(acks[0][0]));
  EXPECT_EQ(acks[2][0][acks[2][0].size() - 2], simtest::checksum(acks[2][0]));
}

TEST_F(FaultTest, DroppedAcknowledge) {
  engine.faults().dropAcknowledge = sc::Trigger::any(1);  // the first data message
  auto acks = send();
  EXPECT_EQ(acks[0].size(), 1u);
  EXPECT_TRUE(acks[1].empty());
  EXPECT_EQ(acks[2].size(), 1u);  // the message itself was taken
}

TEST_F(FaultTest, WrongChecksumInAPiece) {
  engine.faults().badPieceChecksum = sc::Trigger::of(sc::Ah::WaveformData);
  auto all = fetch();
  ASSERT_EQ(all.size(), 5u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    bool good = all[i][all[i].size() - 2] == simtest::checksum(all[i]);
    EXPECT_EQ(good, all[i][8] != 9) << "message " << i;
  }
}

TEST_F(FaultTest, CancelNoticeInsteadOfAPiece) {
  // Index 1 is the second sample packet, so the list is header, packet 0, notice.
  engine.faults().cancelNotice = sc::CancelNoticeFault{sc::Trigger::of(sc::Ah::SampleData, 1), 1};
  auto all = fetch();
  ASSERT_EQ(all.size(), 3u);
  const Bytes& notice = all[2];
  EXPECT_EQ(notice.size(), 16u);
  EXPECT_EQ((Bytes(notice.begin() + 8, notice.begin() + 12)), (Bytes{0x01, 0x22, 0x00, 0x01}));
  EXPECT_EQ(notice[notice.size() - 2], simtest::checksum(notice));
  EXPECT_EQ(engine.transfers().back().outcome, sc::Outcome::CancelNoticeSent);
  EXPECT_FALSE(engine.busy());
}

TEST_F(FaultTest, OutOfOrderPiece) {
  engine.faults().outOfOrder = sc::Trigger::of(sc::Ah::SampleData, 0);
  auto all = fetch();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[1][8], 10);
  EXPECT_EQ(all[1][14], 1);  // packet 1 first
  EXPECT_EQ(all[2][14], 0);
  // Between kinds: the last sample packet and the waveform trade places.
  engine.faults().outOfOrder = sc::Trigger::of(sc::Ah::SampleData, 1);
  // The first switch was spent in the fetch above; this one swaps positions 2 and 3 of 3, 10, 10,
  // 9, 7.
  EXPECT_EQ(ahs(fetch()), (std::vector<std::uint8_t>{3, 10, 9, 10, 7}));
}

TEST_F(FaultTest, TruncatedPiece) {
  engine.faults().truncate = sc::TruncateFault{sc::Trigger::of(sc::Ah::SoundData), 100};
  auto all = fetch();
  ASSERT_EQ(all.size(), 5u);
  const Bytes& cut = all[4];
  // Whole, the message has 15 bytes up to the UUID, 123 of item fields, 2 flags, 2048 of data and
  // 2 at the end: 2190.
  EXPECT_EQ(cut.size(), 2190u - 100u);
  EXPECT_EQ(cut[cut.size() - 2], simtest::checksum(cut));
  // The count leaves out 7 bytes before it and 2 after: 2090 - 9 = 2081, sent as 0x10 0x21. Count
  // and checksum fit the shortened message, so only its length gives the cut away.
  EXPECT_EQ(((cut[5] << 7) | cut[6]), static_cast<int>(cut.size() - 9));
  EXPECT_EQ(all[3].size(), 294u);  // the waveform before it is whole
}

}  // namespace
