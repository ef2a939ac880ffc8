// The WiFi firmware updater against the simulator's firmware engine behind
// a scripted link whose worker the test runs, on the manual clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tests/firmware/support/scripted_ports.h"
#include "tests/firmware/support/update_fixture.h"
#include "tests/firmware/support/update_reports.h"
#include "firmware/wifi/wifi_firmware_updater.h"

namespace firmwaretest {
namespace {

using WiFiReports = UpdateReports<2>;

// The updater owns a port and the test holds the ScriptedLink behind it, so a test can see what
// was written and raise link events itself. Nothing crosses the link until pump runs. Settling
// drains the updater's queue and pumps until nothing moves, without moving the clock; the advance
// calls then move time in steps of at most 100 ms and settle after each.
class WiFiUpdaterTest : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    WiFiReports::clear();
    link = std::make_shared<ScriptedLink>();
    updater = std::make_unique<praxen::WiFiFirmwareUpdater>(std::make_unique<ScriptedLinkPort>(link), nullptr);
    pump = [this] { return link->pass(); };
  }
  void TearDown() override {
    // The updater goes before the base class is torn down, while the link and the fixture it was
    // built on still exist.
    updater.reset();
    UpdateFixture::TearDown();
  }

  // Loading builds a fresh engine, so a mode or fault set earlier would be lost; tests that need
  // one load by hand and call startWithAddress themselves. With a normal engine the settling
  // carries the update through the identity exchange and the written reboot request into state 3,
  // with no simulated time passed.
  int start(const std::string& path, int blocks = 6, int mode = 0) {
    link->load(path);
    const int result = updater->startWithAddress(path.c_str(), blocks, "127.0.0.1", 5000, mode, &WiFiReports::callback);
    settle(*updater, pump);
    return result;
  }
  // This hides the base class's advance, which is why tests that must hold the link still call
  // UpdateFixture::advance with a null pump.
  void advance(plat::Clock::duration d) { UpdateFixture::advance(d, *updater, pump); }
  bool advanceUntil(const std::function<bool()>& condition, plat::Clock::duration limit = 400s) {
    return UpdateFixture::advanceUntil(condition, limit, *updater, pump);
  }
  // When the limit passes first, the answer is an empty optional, so comparing it with an expected
  // result fails the test. An end already reported is returned after settling, without moving
  // time.
  std::optional<int> runToEnd(plat::Clock::duration limit = 400s) {
    advanceUntil([] { return WiFiReports::result().has_value(); }, limit);
    return WiFiReports::result();
  }
  bool inState(int state) { return updater->state() == state; }
  // The reference holds until the next load, which replaces the engine; before the first load
  // there is none.
  sf::FirmwareEngine& engine() { return *link->engine; }
  // When the first report of a state came.
  std::optional<double> stateAt(int state) {
    for (const auto& r : WiFiReports::all()) {
      if (r.type == 1 && r.value == state) return secondsAt(r.at);
    }
    return std::nullopt;
  }
  // When the first written message equal to bytes left.
  std::optional<double> writtenAt(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(link->mutex);
    for (const auto& m : link->written) {
      if (m.bytes == bytes) return secondsAt(m.at);
    }
    return std::nullopt;
  }

  std::shared_ptr<ScriptedLink> link;
  std::unique_ptr<praxen::WiFiFirmwareUpdater> updater;
  std::function<bool()> pump;
};

const std::vector<std::uint8_t> kModeChangeOff = {0xF0, 0x43, 0x10, 0x7F, 0x1C, 0x0C, 0x64, 0x00, 0x00, 0x00, 0xF7};
// Differs from the mode change above in the last two bytes before F7: 06 02 here, 00 00 there. The
// same message with 06 00 asks for the reboot to normal operation.
const std::vector<std::uint8_t> kRebootIntoLoader = {0xF0, 0x43, 0x10, 0x7F, 0x1C, 0x0C, 0x64, 0x00, 0x06, 0x02, 0xF7};

TEST_F(WiFiUpdaterTest, FullUpdateStreamsEveryBlockAndReopensTheLinkAfterEachReboot) {
  const std::string path = writeFile(praxen::standardBlocks(5000, 700, 300000, 1025));
  ASSERT_EQ(start(path), PRAXEN_START_OK);
  EXPECT_EQ(runToEnd(), PRAXEN_RESULT_COMPLETED);
  const auto& stored = engine().stored();
  ASSERT_EQ(stored.size(), 3u);
  for (const auto& block : stored) {
    EXPECT_TRUE(block.intact()) << block.name << ": " << (block.problems.empty() ? "" : block.problems[0]);
    EXPECT_TRUE(block.confirmed);
  }
  EXPECT_EQ(stored[0].name, "Installer");
  EXPECT_EQ(stored[1].name, "Program");
  EXPECT_EQ(stored[2].name, "Wave");
  // Create confirms in 23 lead to 24 before the next block.
  const std::vector<int> expected = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 20, 21, 23, 24, 25, 26, 28, 29, 30};
  // Compares the whole sequence, repeats included, so an extra, missing or reordered state report
  // fails here. State 22 is absent because no block reaches the 64 MiB pause.
  EXPECT_EQ(WiFiReports::values(1), expected);
  // Three links: the first, after the loader reboot, after the updater reboot.
  EXPECT_EQ(link->starts.size(), 3u);
  EXPECT_EQ(WiFiReports::values(4).back(), 100);
  // Data follows each header 2 seconds later at the earliest.
  EXPECT_GE(*stateAt(9) - *stateAt(8), 2.0);
  // The final mode change written, result 0 52 seconds later.
  const double finalChange = secondsAt(link->written.back().at);
  // The tolerance of 0.2 s covers two 100 ms clock steps.
  EXPECT_NEAR(secondsAt(WiFiReports::all().back().at) - finalChange, 52.0, 0.2);
  EXPECT_EQ(link->running, 0u);
}

TEST_F(WiFiUpdaterTest, UpdaterReadyIsIgnoredAndTheLinkReopens22SecondsAfterTheModeChange) {
  const std::string path = writeFile(praxen::standardBlocks(2000, 10, 10, 10));
  link->load(path);
  // The mode and the fault belong to the engine, so they are set after load and before the start.
  link->engine->setMode(sf::Mode::Loader);
  link->engine->faults().sendUpdaterReadyOverTcp = true;
  ASSERT_EQ(updater->startWithAddress(path.c_str(), 2, "127.0.0.1", 5000, 0, &WiFiReports::callback), PRAXEN_START_OK);
  ASSERT_TRUE(advanceUntil([&] { return stateAt(13).has_value(); }, 60s));
  const double modeChangeWritten = *writtenAt(kModeChangeOff);
  EXPECT_NEAR(*stateAt(13) - modeChangeWritten, 22.0, 0.2);
  // State 12 comes with the write itself and state 13 closes the 22-second wait, so both are
  // measured from the same written message.
  EXPECT_NEAR(*stateAt(12) - modeChangeWritten, 0.0, 0.2);
  EXPECT_EQ(runToEnd(), PRAXEN_RESULT_COMPLETED);
}

TEST_F(WiFiUpdaterTest, AccessPointModeWaitsForTheHostAfterTheLoaderReboot) {
  const std::string path = writeFile(praxen::standardBlocks(2000, 10, 10, 10));
  ASSERT_EQ(start(path, 2, 1), PRAXEN_START_OK);
  ASSERT_TRUE(advanceUntil([] { return !WiFiReports::values(2).empty(); }, 60s));
  // The wait above ends at the first settled step that shows a report of type 2, so the last
  // report is taken to be that one.
  EXPECT_NEAR(secondsAt(WiFiReports::all().back().at) - *writtenAt(kRebootIntoLoader), 52.0, 0.2);
  // No reboot timer bounds this wait; nothing happens until the host resumes.
  advance(120s);
  EXPECT_TRUE(inState(3));
  EXPECT_FALSE(WiFiReports::result());
  // In state 3 of access-point mode this call is what lets the update go on to the next link.
  updater->resume();
  EXPECT_EQ(runToEnd(), PRAXEN_RESULT_COMPLETED);
}

TEST_F(WiFiUpdaterTest, RebootTimerDoesNotEndTheUpdateWhileTheRebootWaitingTimeRuns) {
  const std::string path = writeFile(praxen::standardBlocks(2000, 10, 10, 10));
  link->load(path);
  ASSERT_EQ(updater->startWithAddress(path.c_str(), 2, "127.0.0.1", 5000, 0, &WiFiReports::callback), PRAXEN_START_OK);
  // The identity request and its reply go; the reboot request waits 30 s
  // for the link to write it.
  link->pass();
  settle(*updater, nullptr);
  ASSERT_TRUE(inState(2));
  // With no pump, 30 s pass while the reboot request stays unwritten. The pumping call after it
  // writes the request at about 30 s, which brings state 3.
  UpdateFixture::advance(30s, *updater, nullptr);
  ASSERT_TRUE(advanceUntil([&] { return inState(3); }, 1s));
  // 60 s after the request the reboot timer would have run out; the waiting
  // time (2 + 50 s from the write) bounds the reboot instead.
  advance(35s);
  EXPECT_FALSE(WiFiReports::result());
  EXPECT_TRUE(inState(3));
  EXPECT_EQ(runToEnd(), PRAXEN_RESULT_COMPLETED);
  // No time passed before the held-back 30 s, so 30.0 is the moment of the write on the test's own
  // time scale.
  EXPECT_NEAR(*stateAt(5) - 30.0, 52.0, 0.3);
}

TEST_F(WiFiUpdaterTest, ResumeOutsideState3DoesNothing) {
  const std::string path = writeFile(praxen::standardBlocks(2000, 10, 10, 10));
  link->load(path);
  // Without an identity reply the update stays in state 1. The start uses access-point mode, so
  // the state alone is what makes the resume do nothing.
  link->engine->faults().silent = true;
  ASSERT_EQ(updater->startWithAddress(path.c_str(), 2, "127.0.0.1", 5000, 1, &WiFiReports::callback), PRAXEN_START_OK);
  updater->resume();
  settle(*updater, pump);
  EXPECT_EQ(link->starts.size(), 1u);
  EXPECT_TRUE(inState(1));
}

TEST_F(WiFiUpdaterTest, LinkErrorsReportTheirTextAndResult) {
  struct Case {
    ThreadState state;
    int error;
    const char* what;
    int result;
  };
  // One updater serves the three cases, so each update must have ended before the next start, or
  // that start would be refused as already running.
  for (const Case& c : {Case{ThreadState::SetupError, 61, "Setup Error", PRAXEN_RESULT_LINK_SETUP_FAILED},
                        Case{ThreadState::SendingError, 32, "Sending Error", PRAXEN_RESULT_SEND_ERROR},
                        Case{ThreadState::ReceivingError, 104, "Receiving Error", PRAXEN_RESULT_RECEIVE_ERROR}}) {
    SCOPED_TRACE(c.what);
    WiFiReports::clear();
    const std::string path = writeFile(praxen::standardBlocks(2000, 10, 10, 10));
    link->load(path);
    link->engine->faults().silent = true;
    ASSERT_EQ(updater->startWithAddress(path.c_str(), 2, "127.0.0.1", 5000, 0, &WiFiReports::callback), PRAXEN_START_OK);
    // The code travels as a single byte, so case values must stay within 0 to 255.
    link->raise(c.state, c.error);
    settle(*updater, pump);
    const auto all = WiFiReports::all();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2].type, 7);
    // The text comes from strerror at run time because the wording for a number differs between
    // platforms.
    EXPECT_EQ(all[all.size() - 2].message, std::string(c.what) + " (" + std::to_string(c.error) + ") : " +
                                               std::strerror(c.error));
    EXPECT_EQ(all.back().type, 3);
    EXPECT_EQ(all.back().value, c.result);
  }
}

TEST_F(WiFiUpdaterTest, ResetWhileBlockDataStreamsEndsWithResult6) {
  const std::string path = writeFile(praxen::standardBlocks(50000, 10, 10, 10));
  link->load(path);
  link->engine->setMode(sf::Mode::Loader);
  ASSERT_EQ(updater->startWithAddress(path.c_str(), 2, "127.0.0.1", 5000, 0, &WiFiReports::callback), PRAXEN_START_OK);
  // The header leaves and its 2-second pause begins; the data starts after
  // it, and the link resends a packet after a reset.
  ASSERT_TRUE(advanceUntil([&] { return inState(8); }, 10s));
  // Time passes unpumped so that the data does not stream yet; a pumping settle would run on until
  // nothing moved. The three single passes below then write at most one message each and leave the
  // update in the middle of state 9.
  UpdateFixture::advance(2s, *updater, nullptr);
  for (int i = 0; i < 3; ++i) {
    link->pass();
    settle(*updater, nullptr);
  }
  ASSERT_TRUE(inState(9));
  // A Sent with no write before it is how the updater sees the resend.
  link->resendAfterReset();
  // Ended in state 9: the reboot request to normal operation, 100 ms, the end.
  advance(200ms);
  EXPECT_EQ(WiFiReports::result(), PRAXEN_RESULT_SEND_ERROR);
  EXPECT_TRUE(writtenAt({0xF0, 0x43, 0x10, 0x7F, 0x1C, 0x0C, 0x64, 0x00, 0x06, 0x00, 0xF7}));
}

TEST_F(WiFiUpdaterTest, MessagesWrittenInSeveralCallsReleaseTheNextOnlyWhenComplete) {
  // Every message leaves in two write calls, each with its Sent; only the
  // second completes it.
  const std::string path = writeFile(praxen::standardBlocks(5000, 10, 30000, 10));
  link->splitWrites = true;
  ASSERT_EQ(start(path, 2), PRAXEN_START_OK);
  EXPECT_EQ(runToEnd(), PRAXEN_RESULT_COMPLETED);
  ASSERT_EQ(engine().stored().size(), 2u);
  for (const auto& block : engine().stored()) EXPECT_TRUE(block.intact()) << block.name;
}

TEST_F(WiFiUpdaterTest, EveryMaskEndsWithTheInstrumentBackInNormalOperation) {
  // A start goes out only when a block follows it: otherwise the instrument
  // takes the final mode change for a block header.
  for (int mask : {2, 4, 6, 8}) {
    SCOPED_TRACE(mask);
    WiFiReports::clear();
    const std::string path = writeFile(praxen::standardBlocks(3000, 100, 4000, 5000));
    ASSERT_EQ(start(path, mask), PRAXEN_START_OK);
    EXPECT_EQ(runToEnd(), PRAXEN_RESULT_COMPLETED);
    EXPECT_EQ(engine().counts().modeChanges, 4u);
    EXPECT_EQ(engine().mode(), sf::Mode::Normal);
    // One start for each block sent: the Installer and what the mask asks for.
    EXPECT_EQ(engine().counts().starts, 1u + ((mask & 2) ? 1 : 0) + ((mask & 4) ? 1 : 0));
  }
}

TEST_F(WiFiUpdaterTest, EventsOfTheLinkClosedForARebootAreIgnored) {
  const std::string path = writeFile(praxen::standardBlocks(2000, 10, 10, 10));
  ASSERT_EQ(start(path, 2), PRAXEN_START_OK);
  ASSERT_TRUE(inState(3));
  // The instrument has gone: the closing link reports a reset and an error.
  link->resendAfterReset();
  link->raise(ThreadState::ReceivingError, ECONNRESET);
  settle(*updater, pump);
  EXPECT_FALSE(WiFiReports::result());
  EXPECT_EQ(runToEnd(), PRAXEN_RESULT_COMPLETED);
}

TEST_F(WiFiUpdaterTest, ProgramDataPausesAfter64MiBUntilThePacketRequest) {
  // 2^26 is 67108864 bytes, exactly 64 MiB; the further 1024 bytes make the data cross the pause
  // point once and stop far short of a second one.
  const std::uint32_t size = (1u << 26) + 1024;
  const std::string path = writeFile({{"Installer", 10}, {"Program", size}});
  link->load(path);
  link->engine->setMode(sf::Mode::Loader);
  ASSERT_EQ(updater->startWithAddress(path.c_str(), 2, "127.0.0.1", 5000, 0, &WiFiReports::callback), PRAXEN_START_OK);
  EXPECT_EQ(runToEnd(), PRAXEN_RESULT_COMPLETED);
  const auto states = WiFiReports::values(1);
  const auto pause = std::find(states.begin(), states.end(), 22);
  // Must stop the test when 22 is missing, since the next lines read the two states after it.
  ASSERT_NE(pause, states.end());
  EXPECT_EQ(*(pause + 1), 21);
  EXPECT_EQ(*(pause + 2), 23);
  EXPECT_EQ(std::count(states.begin(), states.end(), 22), 1);
  ASSERT_EQ(engine().stored().size(), 2u);
  EXPECT_TRUE(engine().stored()[1].intact());
}

TEST_F(WiFiUpdaterTest, RefusedSecondStartLeavesTheRunningUpdatesAddress) {
  const std::string path = writeFile(praxen::standardBlocks(2000, 10, 10, 10));
  ASSERT_EQ(start(path, 2), PRAXEN_START_OK);
  ASSERT_TRUE(inState(3));
  // Address, port and mode all differ from the running update's, so a refused start that stored
  // one of them would show in the checks below.
  EXPECT_EQ(updater->startWithAddress(path.c_str(), 2, "10.9.9.9", 1, 1, &WiFiReports::callback),
            PRAXEN_START_ALREADY_RUNNING);
  EXPECT_EQ(runToEnd(), PRAXEN_RESULT_COMPLETED);
  // The port records an address before it decides whether to open a link, so refused attempts are
  // covered too.
  for (const std::string& address : link->addresses) EXPECT_EQ(address, "127.0.0.1:5000");
  EXPECT_TRUE(WiFiReports::values(2).empty());  // not switched to access-point mode
}

TEST_F(WiFiUpdaterTest, CancelWhileTheLinkIsClosedEndsAtOnceWithoutARebootRequest) {
  const std::string path = writeFile(praxen::standardBlocks(2000, 10, 10, 10));
  ASSERT_EQ(start(path, 2), PRAXEN_START_OK);
  // Three seconds take the update past the closing of the link, which the check on running
  // confirms, and leave it inside the 52-second reboot wait.
  advance(3s);
  ASSERT_TRUE(inState(3));
  ASSERT_EQ(link->running, 0u);
  const std::size_t starts = link->starts.size();
  updater->cancel();
  settle(*updater, pump);
  EXPECT_EQ(WiFiReports::result(), PRAXEN_RESULT_CANCELLED);
  // With no link open, a reboot request would need a new one; the unchanged count shows that none
  // was asked for.
  EXPECT_EQ(link->starts.size(), starts);
  // The reboot-waiting time that was running does nothing any more.
  advance(60s);
  EXPECT_EQ(WiFiReports::values(3).size(), 1u);
}

TEST_F(WiFiUpdaterTest, LinkThatCannotStartEndsWithResult8) {
  const std::string path = writeFile(praxen::standardBlocks(2000, 10, 10, 10));
  link->load(path);
  link->refuseStart = true;
  // The start itself still succeeds: a link that cannot open shows later, as a timeout 12 s in,
  // well within the 20 s limit.
  ASSERT_EQ(updater->startWithAddress(path.c_str(), 2, "127.0.0.1", 5000, 0, &WiFiReports::callback), PRAXEN_START_OK);
  EXPECT_EQ(runToEnd(20s), PRAXEN_RESULT_IDENTITY_OR_REBOOT_TIMEOUT);
  EXPECT_NEAR(secondsAt(WiFiReports::all().back().at), 12.0, 0.2);
}

// Block data leaves in runs: each write carries whole 1024-byte packets, up
// to the link's buffer (16 packets), the block's last write what is left;
// the instrument receives the block byte for byte, and block progress comes
// per write, up to 100.
TEST_F(WiFiUpdaterTest, BlockDataLeavesSeveralPacketsPerWriteAndProgressComesPerWrite) {
  constexpr std::uint32_t kProgram = 300000;
  const std::string path = writeFile({{"Installer", 10}, {"Program", kProgram}});
  link->load(path);
  link->engine->setMode(sf::Mode::Loader);
  ASSERT_EQ(updater->startWithAddress(path.c_str(), 2, "127.0.0.1", 5000, 0, &WiFiReports::callback), PRAXEN_START_OK);
  EXPECT_EQ(runToEnd(), PRAXEN_RESULT_COMPLETED);
  ASSERT_EQ(engine().stored().size(), 2u);
  EXPECT_TRUE(engine().stored()[1].intact());
  // The Program's data: the writes after its 128-byte header.
  std::vector<std::size_t> sizes;
  {
    std::lock_guard lock(link->mutex);
    std::size_t at = 0;
    // Its header: a 128-byte write followed by data (the Installer's comes first).
    while (at + 1 < link->written.size() &&
           !(link->written[at].bytes.size() == 128 && link->written[at + 1].bytes.size() > 128)) {
      ++at;
    }
    ASSERT_LT(at + 1, link->written.size());
    std::size_t total = 0;
    for (++at; at < link->written.size() && total < kProgram; ++at) {
      sizes.push_back(link->written[at].bytes.size());
      total += sizes.back();
    }
    EXPECT_EQ(total, kProgram);
  }
  ASSERT_EQ(sizes.size(), (kProgram + 16383) / 16384);
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 16384u) << i;
  EXPECT_EQ(sizes.back(), kProgram % 16384);
  const auto block = WiFiReports::values(5);
  ASSERT_FALSE(block.empty());
  EXPECT_EQ(block.back(), 100);
  EXPECT_GE(block.size(), 10u);  // 19 writes: a report for most of them
}

// The worker reads the data from the file itself: a file cut while its
// block streams ends the update with result 16, as a cut read on the queue
// did.
TEST_F(WiFiUpdaterTest, AFileCutWhileItsDataStreamsEndsWithResult16) {
  const std::string path = writeFile({{"Installer", 10}, {"Program", 200000}});
  link->load(path);
  link->engine->setMode(sf::Mode::Loader);
  ASSERT_EQ(updater->startWithAddress(path.c_str(), 2, "127.0.0.1", 5000, 0, &WiFiReports::callback), PRAXEN_START_OK);
  ASSERT_TRUE(advanceUntil([&] { return inState(20); }, 400s));
  ASSERT_EQ(::truncate(path.c_str(), 1000), 0);
  EXPECT_EQ(runToEnd(), PRAXEN_RESULT_FILE_UNREADABLE);
}

}  // namespace
}  // namespace firmwaretest
