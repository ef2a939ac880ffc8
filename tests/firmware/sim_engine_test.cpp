// The simulator's firmware engine is as strict as the instrument: what a
// faulty host sends is found, recorded, and answered with an error notice
// (or a refusal) that ends the host's update. Driven message by message on
// the manual clock, as a host would send them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "sevenbit/sevenbit.h"
#include "sim/firmware/firmware_engine.h"
#include "tests/firmware/support/update_fixture.h"

namespace firmwaretest {
namespace {

namespace sfe = sim::firmware;

// Runs one engine and keeps what it sends to the host and which reboots it asks for. The callbacks
// capture this, so an instance must stay where it was built: moving it would leave the engine
// writing into the old object. The two vectors stand before the engine so that they are built
// first and destroyed last.
struct HeardEngine {
  std::vector<sfe::Bytes> toHost;
  std::vector<sfe::Mode> reboots;
  std::unique_ptr<sfe::FirmwareEngine> engine;

  HeardEngine(sfe::Transport transport, const std::string& path) {
    engine = std::make_unique<sfe::FirmwareEngine>(
        transport, path, sfe::Identity{},
        sfe::FirmwareEngine::Actions{[this](const sfe::Bytes& m) { toHost.push_back(m); },
                                     [this](sfe::Mode m) { reboots.push_back(m); }});
  }
  // Without data the message is 10 bytes, with it 11. A data value of 0 still adds a byte, which
  // is why the parameter is an optional and not a number with a special value.
  static sfe::Bytes control(std::uint8_t category, std::uint8_t command, std::optional<std::uint8_t> data) {
    sfe::Bytes m = {0xF0, 0x43, 0x10, 0x7F, 0x1C, 0x0C, 0x64, category, command};
    if (data) m.push_back(*data);
    m.push_back(0xF7);
    return m;
  }
  // Compares whole messages, so a notice that carries an unexpected data byte does not count as
  // heard.
  bool heard(const sfe::Bytes& m) const { return std::find(toHost.begin(), toHost.end(), m) != toHost.end(); }
  bool heardErrorNotice() const { return heard(control(1, 5, std::nullopt)); }
  // Joins the problems recorded on the stored blocks into one line, which the tests print when an
  // expectation fails.
  std::string problems() const {
    std::string text;
    for (const auto& block : engine->stored()) {
      for (const auto& p : block.problems) text += p + "; ";
    }
    return text;
  }
};

// A block message as the MIDI host packs it.
sfe::Bytes midiBlock(std::uint8_t kind, const std::uint8_t* payload, std::size_t size, std::uint16_t count,
                     std::uint16_t index) {
  const std::uint32_t encoded = getEncodedByteCount(static_cast<std::uint32_t>(size));
  // 15 bytes stand before the encoded payload, and the checksum and F7 after it: 17 in all.
  sfe::Bytes m(encoded + 17);
  const std::uint8_t start[] = {0xF0, 0x43, 0x00, 0x7F, 0x1C};
  std::copy(std::begin(start), std::end(start), m.begin());
  // The length field counts from byte 7 up to the checksum, which it leaves out: the 8 bytes from
  // 7 to 14 plus the encoded payload.
  encode16BitIntegerTo7BitArray(static_cast<std::uint16_t>(encoded + 8), m.data() + 5);
  m[7] = 0x0C;
  m[8] = 0x64;
  m[9] = 0x02;
  m[10] = kind;
  encode16BitIntegerTo7BitArray(count, m.data() + 11);
  encode16BitIntegerTo7BitArray(index, m.data() + 13);
  encodeBinaryTo7BitArray(payload, static_cast<std::uint32_t>(size), m.data() + 15, static_cast<std::uint16_t>(encoded));
  unsigned sum = 0;
  for (std::size_t i = 7; i + 2 < m.size(); ++i) sum += m[i];
  // The checksum brings the low seven bits of the sum to zero: a sum of 421 leaves 37, so 91 is
  // sent, and 421 + 91 = 512 = 4 * 128. A remainder of 0 needs its own case, because 128 would not
  // fit in a seven-bit data byte.
  m[m.size() - 2] = static_cast<std::uint8_t>((sum & 0x7F) == 0 ? 0 : 128 - (sum & 0x7F));
  m.back() = 0xF7;
  return m;
}

class SimEngineTest : public UpdateFixture {
 protected:
  // The file's bytes, for a host that sends them.
  std::vector<std::uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

// Sends a whole Installer block three ways: correctly, with one fault in the packet sizes, and
// with one fault in the closing messages. The correct run shows that the error notice comes from
// the fault and not from the rest of the sequence.
TEST_F(SimEngineTest, MidiPacketsMustKeepToTheirSizeGroupAndRequest) {
  // Installer 262144 + 10: one full group, then a group of one packet.
  const std::uint32_t size = 262144 + 10;
  const std::string path = writeFile({{"Installer", size}, {"Program", 10}});
  const auto bytes = fileBytes(path);
  struct Case {
    const char* name;
    bool dropGroupBoundary;  // the 75th packet 3500 bytes, not 3144
    bool endUnasked;         // a second end of block data, which nothing asked for
  };
  for (const Case& c : {Case{"as the instrument wants", false, false}, Case{"group boundary dropped", true, false},
                        Case{"end of block data before its request", false, true}}) {
    SCOPED_TRACE(c.name);
    HeardEngine e(sfe::Transport::Midi, path);
    e.engine->setMode(sfe::Mode::Loader);
    e.engine->receiveMessage(HeardEngine::control(0, 0, 1));
    // The block's 128-byte header goes as a single packet of kind 1. The data packets of kind 2
    // therefore read from offset 128.
    e.engine->receiveMessage(midiBlock(1, bytes.data(), 128, 1, 0));
    std::uint32_t sent = 0;
    std::uint16_t index = 0;
    while (sent < size) {
      // A packet ends at 3500 bytes, at the group's end or at the block's end, whichever comes
      // first. 74 packets carry 259000 bytes, the 75th the remaining 3144, and the last group's
      // only packet 10.
      std::uint32_t n = std::min<std::uint32_t>({3500, 262144 - sent % 262144, size - sent});
      // Without the group limit the 75th packet takes min(3500, 262154 - 259000) = 3154 bytes,
      // which runs into the next group and ends the loop.
      if (c.dropGroupBoundary) n = std::min<std::uint32_t>(3500, size - sent);
      const std::uint16_t count = sent < 262144 ? 75 : 1;
      e.engine->receiveMessage(midiBlock(2, bytes.data() + 128 + sent, n, count, index));
      sent += n;
      // The index starts again at 0 in each group: after 74 of 75 comes 0 of 1.
      index = static_cast<std::uint16_t>(index + 1 == count ? 0 : index + 1);
    }
    e.engine->receiveMessage(HeardEngine::control(1, 2, std::nullopt));
    if (c.endUnasked) e.engine->receiveMessage(HeardEngine::control(1, 2, std::nullopt));
    const bool faulty = c.dropGroupBoundary || c.endUnasked;
    EXPECT_EQ(e.heardErrorNotice(), faulty) << e.problems();
    EXPECT_EQ(e.engine->counts().faults != 0, faulty);
  }
}

TEST_F(SimEngineTest, TheLoaderAnswersItsIdentityOnlyTenSecondsAfterItIsBack) {
  const std::string path = writeFile({{"Installer", 10}, {"Program", 10}});
  HeardEngine e(sfe::Transport::Midi, path);
  e.engine->receiveMessage(HeardEngine::control(0, 6, 1));
  ASSERT_EQ(e.reboots, std::vector<sfe::Mode>{sfe::Mode::Loader});
  // The engine only reports the reboot through its callback, so the test plays the instrument
  // coming back. The ten seconds are measured from here.
  e.engine->backFromReboot();
  const sfe::Bytes identity = {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};
  clock_->advance(9s);
  // Cleared so that the size checks count only the answers to the next identity request.
  e.toHost.clear();
  e.engine->receiveMessage(identity);
  EXPECT_TRUE(e.heardErrorNotice());
  EXPECT_EQ(e.toHost.size(), 1u);  // no Identity Reply
  // Exactly ten seconds have now passed, so the limit itself is accepted, and the early request
  // has not spoiled the later one.
  clock_->advance(1s);
  e.toHost.clear();
  e.engine->receiveMessage(identity);
  ASSERT_EQ(e.toHost.size(), 1u);
  EXPECT_EQ(e.toHost[0].size(), 15u);
  EXPECT_EQ(e.toHost[0][12], 1);  // the loader
}

// Each case builds its own engine, so a fault in one cannot show up in the next.
TEST_F(SimEngineTest, BootModesModeChangesAndBlocksAreTakenOnlyWhereTheInstrumentTakesThem) {
  const std::string path = writeFile({{"Installer", 10}, {"Program", 10}});
  const auto bytes = fileBytes(path);
  {
    SCOPED_TRACE("the WiFi loader's boot mode over MIDI");
    HeardEngine e(sfe::Transport::Midi, path);
    e.engine->receiveMessage(HeardEngine::control(0, 6, 2));
    EXPECT_TRUE(e.heard(HeardEngine::control(0, 7, 0)));
    EXPECT_TRUE(e.reboots.empty());
  }
  {
    SCOPED_TRACE("the MIDI loader's boot mode over TCP");
    HeardEngine e(sfe::Transport::Tcp, path);
    e.engine->receiveStream(HeardEngine::control(0, 6, 1));
    EXPECT_TRUE(e.heard(HeardEngine::control(0, 7, 0)));
    EXPECT_TRUE(e.reboots.empty());
  }
  {
    SCOPED_TRACE("a mode change to writing in normal operation");
    // No setMode here: a new engine starts in normal operation.
    HeardEngine e(sfe::Transport::Midi, path);
    e.engine->receiveMessage(HeardEngine::control(0, 0, 1));
    EXPECT_TRUE(e.heard(HeardEngine::control(0, 2, 0)));
  }
  {
    SCOPED_TRACE("the loader's mode change 0 without a confirmed Installer");
    HeardEngine e(sfe::Transport::Midi, path);
    e.engine->setMode(sfe::Mode::Loader);
    e.engine->receiveMessage(HeardEngine::control(0, 0, 1));
    // Writing has begun but no block was sent, so the loader has to stay in its mode and record a
    // fault.
    e.engine->receiveMessage(HeardEngine::control(0, 0, 0));
    EXPECT_EQ(e.engine->mode(), sfe::Mode::Loader);
    EXPECT_GT(e.engine->counts().faults, 0u);
  }
  {
    SCOPED_TRACE("a Program block to the loader");
    HeardEngine e(sfe::Transport::Midi, path);
    e.engine->setMode(sfe::Mode::Loader);
    e.engine->receiveMessage(HeardEngine::control(0, 0, 1));
    // Skips the Installer's 128-byte header and its 10 data bytes to reach the Program's header.
    e.engine->receiveMessage(midiBlock(1, bytes.data() + 128 + 10, 128, 1, 0));
    EXPECT_TRUE(e.heardErrorNotice()) << e.problems();
  }
}

TEST_F(SimEngineTest, OverTcpDataWaitsTwoSecondsAfterItsHeader) {
  const std::string path = writeFile({{"Installer", 100}, {"Program", 10}});
  const auto bytes = fileBytes(path);
  for (const auto pause : {2000ms, 900ms}) {
    SCOPED_TRACE(pause.count());
    HeardEngine e(sfe::Transport::Tcp, path);
    e.engine->setMode(sfe::Mode::Loader);
    e.engine->receiveStream(HeardEngine::control(0, 0, 1));
    e.engine->receiveStream(HeardEngine::control(2, 3, std::nullopt));
    // Over TCP the header and data go as raw file bytes, without the seven-bit packing or checksum
    // of midiBlock.
    e.engine->receiveStream(std::span<const std::uint8_t>(bytes.data(), 128));
    clock_->advance(pause);
    e.engine->receiveStream(std::span<const std::uint8_t>(bytes.data() + 128, 100));
    // A pause of exactly two seconds is long enough; 900 ms draws the notice.
    EXPECT_EQ(e.heardErrorNotice(), pause < 2s) << e.problems();
    EXPECT_TRUE(e.heard(HeardEngine::control(1, 3, std::nullopt)));  // stored either way
  }
}

TEST_F(SimEngineTest, OverTcpNoDataPassesA64MiBPausePointBeforeThePacketRequest) {
  const std::uint32_t pausePoint = 1u << 26;
  const std::string path = writeFile({{"Installer", 10}, {"Program", pausePoint + 1024}});
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> header(128);
  // The Program's header follows the Installer's header and 10 data bytes. The second read carries
  // on from there into the Program's data.
  in.seekg(128 + 10);
  in.read(reinterpret_cast<char*>(header.data()), 128);
  std::vector<std::uint8_t> data(pausePoint + 1024);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  for (const bool waits : {true, false}) {
    SCOPED_TRACE(waits ? "waits for the request" : "streams on");
    HeardEngine e(sfe::Transport::Tcp, path);
    e.engine->setMode(sfe::Mode::Updater);
    e.engine->receiveStream(HeardEngine::control(0, 0, 1));
    e.engine->receiveStream(HeardEngine::control(2, 3, std::nullopt));
    e.engine->receiveStream(header);
    // Keeps the wait after the header, so that only crossing the pause point can cause an error
    // notice.
    clock_->advance(2s);
    // One host stops exactly at the pause point and sends the last 1024 bytes after the request.
    // The other goes 512 bytes past it in the same read, before it could have seen a request.
    const std::size_t firstRead = waits ? pausePoint : pausePoint + 512;  // the second read: the rest
    e.engine->receiveStream(std::span<const std::uint8_t>(data.data(), firstRead));
    EXPECT_TRUE(e.heard(HeardEngine::control(1, 0, std::nullopt)));  // the packet request at the pause point
    e.engine->receiveStream(std::span<const std::uint8_t>(data.data() + firstRead, data.size() - firstRead));
    EXPECT_EQ(e.heardErrorNotice(), !waits) << e.problems();
    // The block is reported as stored in both runs: the early bytes are a recorded fault, not a
    // lost block.
    EXPECT_TRUE(e.heard(HeardEngine::control(1, 3, std::nullopt)));
  }
}

TEST(SimIdentity, TheInstrumentReadsTheSameEnvironmentWithItsOwnCode) {
  ::setenv("PRAXEN_FAMILY_CODE", "1234", 1);
  ::setenv("PRAXEN_MODEL_CODE", "8000", 1);       // a byte of 0x80: refused, the default kept
  ::setenv("PRAXEN_REVISION_CODES", "0x12", 1);   // not four hex digits
  // The variables are removed again before the checks, so that later tests in this process do not
  // see them.
  const sfe::Identity identity = sfe::identityFromEnvironment();
  ::unsetenv("PRAXEN_FAMILY_CODE");
  ::unsetenv("PRAXEN_MODEL_CODE");
  ::unsetenv("PRAXEN_REVISION_CODES");
  // The digits are read as hexadecimal, two to a byte: "1234" gives 0x12 and 0x34.
  EXPECT_EQ(identity.family, (std::array<std::uint8_t, 2>{0x12, 0x34}));
  // A refused value affects only its own field: model and revision keep their defaults while the
  // family is taken.
  EXPECT_EQ(identity.model, (std::array<std::uint8_t, 2>{0x02, 0x00}));
  EXPECT_EQ(identity.revision, (std::array<std::uint8_t, 2>{0x01, 0x00}));
}

}  // namespace
}  // namespace firmwaretest
