// The MIDI firmware updater against the simulator's firmware engine behind
// a scripted port, on the manual clock: the whole update, its timers, its
// progress, and every way it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "firmware/midi/midi_firmware_updater.h"
#include "tests/firmware/support/scripted_ports.h"
#include "tests/firmware/support/update_fixture.h"
#include "tests/firmware/support/update_reports.h"

namespace firmwaretest {
namespace {

using MidiReports = UpdateReports<1>;

class MidiUpdaterTest : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    MidiReports::clear();
    midi = std::make_shared<ScriptedMidi>();
    updater = std::make_unique<praxen::MidiFirmwareUpdater>(std::make_unique<ScriptedMidiPort>(midi));
  }
  void TearDown() override {
    stopDeliveringThread();
    updater.reset();
    UpdateFixture::TearDown();
  }

  int start(const std::string& path, int blocks = 6) {
    midi->load(path);
    const int result = updater->startWithFile(path.c_str(), blocks, &MidiReports::callback);
    updater->waitUntilIdle();
    return result;
  }
  // Each step also waits for the port's delivering thread, when it has one.
  void advance(plat::Clock::duration d) { UpdateFixture::advance(d, *updater, pump()); }
  bool advanceUntil(const std::function<bool()>& condition, plat::Clock::duration limit = 300s) {
    return UpdateFixture::advanceUntil(condition, limit, *updater, pump());
  }
  std::function<bool()> pump() {
    return [midi = midi] { return midi->drainDeliveries(); };
  }
  // The port delivers the instrument's answers on a thread of its own, each
  // once the update's queue is idle, as an instrument that takes a moment
  // does (one answered at once inside the send would find the step that
  // sent it still running, and go through the queue).
  void deliverOnThreadOfItsOwn() {
    midi->deliverOnThreadOfItsOwn();
    std::lock_guard lock(midi->mutex);
    midi->beforeDelivery = [u = updater.get()] { u->waitUntilIdle(); };
  }
  void stopDeliveringThread() {
    {
      std::lock_guard lock(midi->mutex);
      midi->beforeDelivery = nullptr;
    }
    midi->drainDeliveries();
  }
  bool inState(int state) { return updater->state() == state; }
  const sf::FirmwareEngine& engine() { return *midi->engine; }

  // Runs an update to its end, bringing the instrument back 3 seconds after
  // each reboot.
  std::optional<int> runToEnd(plat::Clock::duration limit = 400s) {
    // The limit counts simulated time, including the 3 seconds added for each reboot. The result
    // is looked at before each step, so the loop stops as soon as an end report is there.
    for (plat::Clock::duration done{}; done < limit && !MidiReports::result(); done += 100ms) {
      advance(100ms);
      bool away;
      {
        // Held only to copy the flag. The lock is released before the clock moves and before
        // reconnect is called.
        std::lock_guard lock(midi->mutex);
        away = midi->away;
      }
      if (away) {
        advance(3s);
        done += 3s;
        midi->reconnect();
      }
    }
    // The end report can be seen before the updater has finished its last work; callers look at
    // listening and state right after this.
    updater->waitUntilIdle();
    return MidiReports::result();
  }

  std::shared_ptr<ScriptedMidi> midi;
  std::unique_ptr<praxen::MidiFirmwareUpdater> updater;
};

TEST_F(MidiUpdaterTest, FullUpdateSendsInstallerProgramAndWaveAndSkipsBoot) {
  // The Program size is chosen to need several packet groups with an incomplete last one. With
  // packets of 3500 bytes, 600000 bytes make 171 full packets and one of 1500, which is 172 in
  // all.
  const std::string path = writeFile(praxen::standardBlocks(7000, 1000, 600000, 3500));
  ASSERT_EQ(start(path), PRAXEN_START_OK);
  EXPECT_EQ(runToEnd(), PRAXEN_RESULT_COMPLETED);

  // Boot is in the file with 1000 bytes but must not appear here, so the Program comes directly
  // after the Installer.
  const auto& stored = engine().stored();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].name, "Installer");
  EXPECT_EQ(stored[1].name, "Program");
  EXPECT_EQ(stored[2].name, "Wave");
  for (const auto& block : stored) {
    EXPECT_TRUE(block.intact()) << block.name << ": " << (block.problems.empty() ? "" : block.problems[0]);
    EXPECT_TRUE(block.confirmed);
  }
  // 600000 bytes: groups of 75, 75 and 22 packets (the engine checks each
  // count and index); 3500 bytes: one packet.
  EXPECT_EQ(stored[1].packets, 75u + 75u + 22u);
  EXPECT_EQ(stored[2].packets, 1u);

  // Every state of the MIDI flow, in order.
  const std::vector<int> expected = {1, 2, 3, 4, 5, 6, 8, 9, 11, 13, 14, 20, 21, 25, 26, 29, 30};
  // Compared as a whole list, so an extra, missing or repeated state fails as well as a wrong
  // order.
  EXPECT_EQ(MidiReports::values(1), expected);
  // One reboot into the loader; the final reboot is the mode change 0.
  EXPECT_EQ(engine().lastRebootModes(), std::vector<std::uint8_t>{1});

  // Total progress: rises, and reaches 100 only with the last byte.
  const auto totals = MidiReports::values(4);
  ASSERT_FALSE(totals.empty());
  EXPECT_TRUE(std::is_sorted(totals.begin(), totals.end()));
  EXPECT_EQ(totals.back(), 100);
  EXPECT_EQ(std::count(totals.begin(), totals.end(), 100), 1);
  // The sort check lets equal neighbours pass; together the two checks make the values strictly
  // rising.
  EXPECT_EQ(std::adjacent_find(totals.begin(), totals.end()), totals.end()) << "a value reported twice in a row";
  const auto all = MidiReports::all();
  const auto hundred = std::find_if(all.begin(), all.end(), [](const UpdateReport& r) { return r.type == 4 && r.value == 100; });
  const auto waveData = std::find_if(all.begin(), all.end(), [](const UpdateReport& r) { return r.type == 1 && r.value == 26; });
  // Both iterators point into the same list, so the comparison is one of report order. If state 26
  // were missing, its iterator would be the end and the check would fail.
  EXPECT_GT(hundred, waveData);
  // After the end nothing is left: no listening, state 0.
  EXPECT_FALSE(midi->listening);
  EXPECT_EQ(updater->state(), 0);
}

TEST_F(MidiUpdaterTest, IdentityNeverAnsweredEndsWithResult8After12Seconds) {
  const std::string path = writeFile(praxen::standardBlocks(100, 0, 10, 10));
  midi->load(path);
  midi->engine->faults().silent = true;
  ASSERT_EQ(updater->startWithFile(path.c_str(), 2, &MidiReports::callback), PRAXEN_START_OK);
  ASSERT_TRUE(advanceUntil([] { return MidiReports::result().has_value(); }, 20s));
  EXPECT_EQ(MidiReports::result(), PRAXEN_RESULT_IDENTITY_OR_REBOOT_TIMEOUT);
  std::vector<double> times;
  for (auto at : midi->identityRequestTimes()) times.push_back(secondsAt(at));
  EXPECT_EQ(times, (std::vector<double>{0, 2, 4, 6, 8, 10}));
  EXPECT_DOUBLE_EQ(secondsAt(MidiReports::all().back().at), 12.0);
  // Ended in state 1: no reboot request.
  EXPECT_TRUE(engine().lastRebootModes().empty());
}

TEST_F(MidiUpdaterTest, InstrumentAlreadyInTheLoaderGoesStraightToTheModeChange) {
  const std::string path = writeFile(praxen::standardBlocks(3500, 10, 100, 10));
  midi->load(path);
  midi->engine->setMode(sf::Mode::Loader);
  ASSERT_EQ(updater->startWithFile(path.c_str(), 2, &MidiReports::callback), PRAXEN_START_OK);
  EXPECT_EQ(runToEnd(), PRAXEN_RESULT_COMPLETED);
  const auto states = MidiReports::values(1);
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0], 1);
  // States 2 to 5 belong to the reboot into the loader and are passed over, so no reboot request
  // may have been made either.
  EXPECT_EQ(states[1], 6);
  EXPECT_TRUE(engine().lastRebootModes().empty());
}

TEST_F(MidiUpdaterTest, MaskOfTwoSkipsBootAndTheLastBlockWithoutAMessage) {
  const std::string path = writeFile(praxen::standardBlocks(2000, 500, 4000, 9000));
  ASSERT_EQ(start(path, 2), PRAXEN_START_OK);
  EXPECT_EQ(runToEnd(), PRAXEN_RESULT_COMPLETED);
  const auto& stored = engine().stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].name, "Program");
  // The Wave skip leads straight from the Program to the final mode change.
  const auto states = MidiReports::values(1);
  const auto programData = std::find(states.begin(), states.end(), 21);
  ASSERT_NE(programData, states.end());
  EXPECT_EQ(*(programData + 1), 29);
  // The skipped Boot and Wave bytes do not hold the total below 100.
  EXPECT_EQ(MidiReports::values(4).back(), 100);
}

TEST_F(MidiUpdaterTest, FilesTheUpdateCouldNotFinishAreRefusedAtTheStartWithNothingSent) {
  struct Case {
    const char* name;
    std::vector<praxen::BlockSpec> blocks;
    std::uintmax_t cutTo;  // 0: kept whole
    int mask;
    int code;
  };
  const std::uintmax_t ip = 128 + 100 + 128 + 100;  // Installer 100 and Program 100
  const std::vector<Case> cases = {
      {"unknown block name", {{"Installer", 10}, {"Firmware", 10}}, 0, 2, PRAXEN_START_FILE_MALFORMED},
      {"empty block name", {{"Installer", 10}, {"", 10}}, 0, 2, PRAXEN_START_FILE_MALFORMED},
      {"name filling all 24 bytes", {{"Installer", 10}, {"ProgramProgramProgramPro", 10}}, 0, 2,
       PRAXEN_START_FILE_MALFORMED},
      {"data cut short", {{"Installer", 100}, {"Program", 100}}, ip - 50, 2, PRAXEN_START_FILE_MALFORMED},
      {"header without data", {{"Installer", 100}, {"Program", 100}, {"Wave", 100}}, ip + 128, 2,
       PRAXEN_START_FILE_MALFORMED},
      {"half a header", {{"Installer", 100}, {"Program", 100}, {"Wave", 100}}, ip + 60, 2,
       PRAXEN_START_FILE_MALFORMED},
      {"last block without data", {{"Installer", 100}, {"Program", 100}, {"Wave", 0}}, 0, 2,
       PRAXEN_START_FILE_MALFORMED},
      {"a Boot block alone", {{"Boot", 100}}, 0, 6, PRAXEN_START_NOTHING_TO_SEND},
      {"no Installer", {{"Program", 100}, {"Wave", 100}}, 0, 6, PRAXEN_START_NOTHING_TO_SEND},
      {"no Wave for a mask of 4", {{"Installer", 100}, {"Program", 100}}, 0, 4, PRAXEN_START_NOTHING_TO_SEND},
      {"empty file", {{"Installer", 100}}, 1, 2, PRAXEN_START_FILE_EMPTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MidiReports::clear();
    const std::string path = writeFile(c.blocks, std::string("case-") + std::to_string(&c - cases.data()));
    if (c.cutTo != 0) fs::resize_file(path, c.cutTo == 1 ? 0 : c.cutTo);
    midi->load(path);
    EXPECT_EQ(updater->startWithFile(path.c_str(), c.mask, &MidiReports::callback), c.code);
    advance(1s);
    EXPECT_TRUE(MidiReports::all().empty());
    std::lock_guard lock(midi->mutex);
    EXPECT_TRUE(midi->sent.empty());
  }
  // A directory is not a firmware file.
  EXPECT_EQ(updater->startWithFile(dir_.c_str(), 2, &MidiReports::callback), PRAXEN_START_NOT_A_FILE);
  std::lock_guard lock(midi->mutex);
  EXPECT_TRUE(midi->sent.empty());
}

TEST_F(MidiUpdaterTest, ThirtyThousandSkippedBlocksAreWalkedWithoutDeepCalls) {
  // Each skipped block was once a nested call: this many overflowed the
  // update queue's stack.
  std::vector<praxen::BlockSpec> blocks = {{"Installer", 10}};
  blocks.insert(blocks.end(), 30000, praxen::BlockSpec{"Boot", 0});
  blocks.push_back({"Program", 3500});
  const std::string path = writeFile(blocks);
  ASSERT_EQ(start(path, 2), PRAXEN_START_OK);
  EXPECT_EQ(runToEnd(), PRAXEN_RESULT_COMPLETED);
  ASSERT_EQ(engine().stored().size(), 2u);
  EXPECT_TRUE(engine().stored()[1].intact());
  EXPECT_EQ(MidiReports::values(4).back(), 100);
}

TEST_F(MidiUpdaterTest, TheBootBitSelectsNothingAndTheBootBlockIsSkipped) {
  const std::string path = writeFile(praxen::standardBlocks(2000, 500, 4000, 900));
  for (int mask : {7, 3, 1}) {
    SCOPED_TRACE(mask);
    MidiReports::clear();
    ASSERT_EQ(start(path, mask), PRAXEN_START_OK);
    EXPECT_EQ(runToEnd(), PRAXEN_RESULT_COMPLETED);
    std::vector<std::string> names;
    for (const auto& block : engine().stored()) {
      EXPECT_TRUE(block.intact()) << block.name;
      names.push_back(block.name);
    }
    std::vector<std::string> expected = {"Installer"};
    if (mask & 2) expected.push_back("Program");
    if (mask & 4) expected.push_back("Wave");
    EXPECT_EQ(names, expected);
    EXPECT_EQ(engine().mode(), sf::Mode::Normal);
  }
}

TEST_F(MidiUpdaterTest, FileCutAfterTheStartEndsWithTheResultOfWhatIsWrong) {
  // The file changes between the start's look and the reading of its
  // blocks: Installer and Program only, so that each cut falls where it says.
  struct Case {
    const char* name;
    std::uintmax_t cutTo;
    int result;
  };
  const std::uintmax_t ip = 128 + 100 + 128 + 100;
  for (const Case& c : {Case{"cut inside the Program's data", ip - 50, PRAXEN_RESULT_FILE_MALFORMED},
                        Case{"Program header without data", 128 + 100 + 128, PRAXEN_RESULT_FILE_MALFORMED},
                        Case{"half a Program header", 128 + 100 + 60, PRAXEN_RESULT_FILE_MALFORMED},
                        Case{"emptied", 0, PRAXEN_RESULT_FILE_UNREADABLE}}) {
    SCOPED_TRACE(c.name);
    MidiReports::clear();
    const std::string path = writeFile({{"Installer", 100}, {"Program", 100}});
    midi->load(path);
    midi->engine->setMode(sf::Mode::Loader);
    midi->engine->faults().silent = true;
    ASSERT_EQ(updater->startWithFile(path.c_str(), 2, &MidiReports::callback), PRAXEN_START_OK);
    updater->waitUntilIdle();
    fs::resize_file(path, c.cutTo);
    midi->engine->faults().silent = false;
    EXPECT_EQ(runToEnd(60s), c.result);
    // Ended in state 6 to 9: the instrument is sent back to normal operation.
    EXPECT_EQ(engine().lastRebootModes(), std::vector<std::uint8_t>{0});
  }
}

TEST_F(MidiUpdaterTest, InstrumentFaultsEndTheUpdateWithTheirResults) {
  struct Case {
    const char* name;
    std::function<void(sf::FirmwareFaults&)> fault;
    int result;
  };
  const std::vector<Case> cases = {
      {"refused reboot", [](sf::FirmwareFaults& f) { f.refuseReboot = true; }, PRAXEN_RESULT_REBOOT_REFUSED},
      {"refused mode change", [](sf::FirmwareFaults& f) { f.refuseModeChange = true; },
       PRAXEN_RESULT_MODE_CHANGE_REFUSED},
      {"mode reply without result", [](sf::FirmwareFaults& f) { f.shortModeReply = true; },
       PRAXEN_RESULT_UNEXPECTED_MESSAGE},
      {"error notice", [](sf::FirmwareFaults& f) { f.errorNoticeAfterPackets = 5; }, PRAXEN_RESULT_ERROR_NOTICE},
      {"revision that does not fit", [](sf::FirmwareFaults& f) { f.wrongRevision = true; },
       PRAXEN_RESULT_UNEXPECTED_IDENTITY},
      {"loader that says it is the normal firmware", [](sf::FirmwareFaults& f) { f.identityMode = 0; },
       PRAXEN_RESULT_UNEXPECTED_IDENTITY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MidiReports::clear();
    const std::string path = writeFile(praxen::standardBlocks(20000, 0, 10, 10));
    midi->load(path);
    c.fault(midi->engine->faults());
    ASSERT_EQ(updater->startWithFile(path.c_str(), 2, &MidiReports::callback), PRAXEN_START_OK);
    EXPECT_EQ(runToEnd(120s), c.result);
    EXPECT_FALSE(midi->listening);
  }
}

TEST_F(MidiUpdaterTest, UnknownCommandsEndTheUpdateAndIgnoredOnesDoNot) {
  struct Case {
    std::uint8_t category, command;
    std::optional<int> result;  // nothing: ignored
  };
  for (const Case& c : {Case{0, 3, PRAXEN_RESULT_UNEXPECTED_MESSAGE}, Case{1, 4, PRAXEN_RESULT_UNEXPECTED_MESSAGE},
                        Case{1, 6, PRAXEN_RESULT_UNEXPECTED_MESSAGE}, Case{1, 1, std::nullopt},
                        Case{2, 5, std::nullopt}, Case{3, 0, std::nullopt},
                        Case{0, 7, std::nullopt} /* a reboot reply whose result is not 0 */,
                        // Echoes of the host's own mode change, reboot request, end of block, start.
                        Case{0, 0, std::nullopt}, Case{0, 6, std::nullopt}, Case{1, 2, std::nullopt},
                        Case{2, 3, std::nullopt}}) {
    SCOPED_TRACE(::testing::Message() << int{c.category} << "/" << int{c.command});
    MidiReports::clear();
    const std::string path = writeFile(praxen::standardBlocks(100, 0, 10, 10));
    midi->load(path);
    midi->engine->faults().silent = true;
    ASSERT_EQ(updater->startWithFile(path.c_str(), 2, &MidiReports::callback), PRAXEN_START_OK);
    std::vector<std::uint8_t> message = {0xF0, 0x43, 0x10, 0x7F, 0x1C, 0x0C, 0x64, c.category, c.command};
    if (c.category == 0 && (c.command == 7 || c.command == 0 || c.command == 6)) message.push_back(1);
    message.push_back(0xF7);
    {
      std::lock_guard lock(midi->mutex);
      midi->onMessage(message);
    }
    updater->waitUntilIdle();
    EXPECT_EQ(MidiReports::result(), c.result);
    updater->cancel();
    updater->waitUntilIdle();
  }
}

TEST_F(MidiUpdaterTest, MissingCreateConfirmEndsWithResult7After240Seconds) {
  const std::string path = writeFile(praxen::standardBlocks(3500, 0, 10, 10));
  midi->load(path);
  midi->engine->setMode(sf::Mode::Loader);
  midi->engine->faults().noCreateConfirm = true;
  ASSERT_EQ(updater->startWithFile(path.c_str(), 2, &MidiReports::callback), PRAXEN_START_OK);
  ASSERT_TRUE(advanceUntil([&] { return engine().counts().endsOfBlock == 1; }, 10s));
  const double sentAt = now();
  ASSERT_TRUE(advanceUntil([] { return MidiReports::result().has_value(); }, 300s));
  EXPECT_EQ(MidiReports::result(), PRAXEN_RESULT_NO_ANSWER);
  // The response timer was last restarted by the last data packet, whose
  // packet request brought the end of block data at once.
  EXPECT_NEAR(secondsAt(MidiReports::all().back().at) - sentAt, 240.0, 0.2);
}

TEST_F(MidiUpdaterTest, InstrumentThatNeverComesBackEndsWithResult8After60Seconds) {
  const std::string path = writeFile(praxen::standardBlocks(100, 0, 10, 10));
  ASSERT_EQ(start(path), PRAXEN_START_OK);
  ASSERT_TRUE(advanceUntil([&] { return inState(3); }, 5s));
  ASSERT_TRUE(advanceUntil([] { return MidiReports::result().has_value(); }, 70s));
  EXPECT_EQ(MidiReports::result(), PRAXEN_RESULT_IDENTITY_OR_REBOOT_TIMEOUT);
  EXPECT_NEAR(now(), 60.0, 0.2);
}

TEST_F(MidiUpdaterTest, ConnectionLostWhileBlockDataIsSentEndsWithResult15) {
  const std::string path = writeFile(praxen::standardBlocks(50000, 0, 10, 10));
  midi->load(path);
  midi->engine->setMode(sf::Mode::Loader);
  // Identity request, mode change, header and three packets reach the
  // instrument; then the connection is gone and the next packet cannot be
  // handed over.
  midi->disconnectAfterSends = 6;
  ASSERT_EQ(updater->startWithFile(path.c_str(), 2, &MidiReports::callback), PRAXEN_START_OK);
  advance(1s);
  EXPECT_EQ(MidiReports::result(), PRAXEN_RESULT_NOT_HANDED_OVER);
  EXPECT_EQ(engine().stored().at(0).packets, 3u);
}

TEST_F(MidiUpdaterTest, ConnectionLostWithAPacketInFlightEndsAtOnceWithResult15) {
  const std::string path = writeFile(praxen::standardBlocks(50000, 0, 10, 10));
  midi->load(path);
  midi->engine->setMode(sf::Mode::Loader);
  // The sixth message (the third packet) leaves and the cable is pulled
  // before the instrument answers it.
  midi->pullInFlightAtSend = 6;
  ASSERT_EQ(updater->startWithFile(path.c_str(), 2, &MidiReports::callback), PRAXEN_START_OK);
  advance(1s);
  EXPECT_EQ(MidiReports::result(), PRAXEN_RESULT_NOT_HANDED_OVER) << "not after the 240-second answer timeout";
  EXPECT_EQ(engine().stored().at(0).packets, 2u);
}

TEST_F(MidiUpdaterTest, BlockDataThatCannotBeReadEndsWithResult16AtThePacketAskedFor) {
  // The file loses the second half of the Installer's data once its header
  // has gone out: the first packet (3500 bytes) can still be read and goes
  // out whole; the second cannot, and its request ends the update.
  const std::string path = writeFile({{"Installer", 10000}, {"Program", 100}});
  midi->load(path);
  midi->engine->setMode(sf::Mode::Loader);
  midi->onSend = [&path](std::span<const std::uint8_t> m) {
    if (m.size() > 17 && m[1] == 0x43 && m[10] == 1) fs::resize_file(path, praxen::kBlockHeaderSize + 5000);
  };
  ASSERT_EQ(updater->startWithFile(path.c_str(), 2, &MidiReports::callback), PRAXEN_START_OK);
  advance(1s);
  EXPECT_EQ(MidiReports::result(), PRAXEN_RESULT_FILE_UNREADABLE);
  ASSERT_EQ(engine().stored().size(), 1u);
  EXPECT_EQ(engine().stored()[0].packets, 1u);
  EXPECT_EQ(engine().stored()[0].received, 3500u);
  EXPECT_EQ(engine().stored()[0].mismatches, 0u);
  // Ended in state 9: the instrument is sent back to normal operation.
  EXPECT_EQ(engine().lastRebootModes(), std::vector<std::uint8_t>{0});
}

TEST_F(MidiUpdaterTest, DisconnectionInState11ChangesNothing) {
  const std::string path = writeFile(praxen::standardBlocks(100, 10, 100, 10));
  midi->load(path);
  midi->engine->setMode(sf::Mode::Loader);
  // Without the ready message the update stops in state 11 and stays there, which gives the test
  // time to unplug and plug in again.
  midi->engine->faults().noUpdaterReady = true;
  ASSERT_EQ(updater->startWithFile(path.c_str(), 2, &MidiReports::callback), PRAXEN_START_OK);
  ASSERT_TRUE(advanceUntil([&] { return inState(11); }, 10s));
  midi->disconnect();
  advance(1s);
  midi->reconnect();
  advance(1s);
  // The state was 11 before the break and is 11 after it: neither losing nor regaining the
  // connection counts as progress or as an end here.
  EXPECT_TRUE(inState(11));
  // The updater-ready message moves it on.
  {
    std::lock_guard lock(midi->mutex);
    // Category 2, command 0, sent by hand in place of the message the fault held back. It is the
    // ten-byte form without a result.
    midi->onMessage(std::vector<std::uint8_t>{0xF0, 0x43, 0x10, 0x7F, 0x1C, 0x0C, 0x64, 0x02, 0x00, 0xF7});
  }
  EXPECT_EQ(runToEnd(), PRAXEN_RESULT_COMPLETED);
}

TEST_F(MidiUpdaterTest, CancelInStates1And2EndsWithoutARebootRequest) {
  for (int state : {1, 2}) {
    SCOPED_TRACE(state);
    MidiReports::clear();
    const std::string path = writeFile(praxen::standardBlocks(100, 0, 10, 10));
    midi->load(path);
    if (state == 1) midi->engine->faults().silent = true;
    // State 2 lasts until the instrument goes away; here it stays.
    midi->stayOnReboot = true;
    ASSERT_EQ(updater->startWithFile(path.c_str(), 2, &MidiReports::callback), PRAXEN_START_OK);
    updater->waitUntilIdle();
    ASSERT_EQ(updater->state(), state);
    updater->cancel();
    updater->waitUntilIdle();
    EXPECT_EQ(MidiReports::result(), PRAXEN_RESULT_CANCELLED);
    const auto reboots = engine().lastRebootModes();
    EXPECT_EQ(std::count(reboots.begin(), reboots.end(), 0), 0);
  }
}

TEST_F(MidiUpdaterTest, CancelDuringTheStabilizationPauseSendsTheInstrumentBackAndStops) {
  const std::string path = writeFile(praxen::standardBlocks(100, 0, 10, 10));
  ASSERT_EQ(start(path), PRAXEN_START_OK);
  ASSERT_TRUE(advanceUntil([&] { return inState(3); }, 5s));
  midi->reconnect();
  updater->waitUntilIdle();
  ASSERT_TRUE(inState(4));
  updater->cancel();
  advance(200ms);
  EXPECT_EQ(MidiReports::result(), PRAXEN_RESULT_CANCELLED);
  EXPECT_EQ(engine().lastRebootModes(), (std::vector<std::uint8_t>{1, 0}));
  // The delayed step of the pause finds the update gone.
  advance(12s);
  EXPECT_FALSE(MidiReports::sawState(5));
  EXPECT_EQ(MidiReports::values(3).size(), 1u);
}

TEST_F(MidiUpdaterTest, RefusedStartsReportNothing) {
  const std::string path = writeFile(praxen::standardBlocks(100, 0, 10, 10));
  midi->load(path);
  EXPECT_EQ(updater->startWithFile((dir_ / "missing.bin").c_str(), 2, &MidiReports::callback), PRAXEN_START_NO_FILE);
  EXPECT_EQ(updater->startWithFile("", 2, &MidiReports::callback), PRAXEN_START_NO_FILE);
  EXPECT_EQ(updater->startWithFile(path.c_str(), 0, &MidiReports::callback), PRAXEN_START_INVALID_ARGUMENT);
  EXPECT_EQ(updater->startWithFile(path.c_str(), 2, nullptr), PRAXEN_START_INVALID_ARGUMENT);
  midi->disconnect();
  EXPECT_EQ(updater->startWithFile(path.c_str(), 2, &MidiReports::callback), PRAXEN_START_NOT_CONNECTED);
  EXPECT_TRUE(MidiReports::all().empty());
  midi->reconnect();
  midi->engine->faults().silent = true;
  ASSERT_EQ(updater->startWithFile(path.c_str(), 2, &MidiReports::callback), PRAXEN_START_OK);
  EXPECT_EQ(updater->startWithFile(path.c_str(), 2, &MidiReports::callback), PRAXEN_START_ALREADY_RUNNING);
  updater->waitUntilIdle();
  EXPECT_EQ(updater->state(), 1);
}

TEST_F(MidiUpdaterTest, EveryMaskEndsWithTheInstrumentBackInNormalOperation) {
  for (int mask : {2, 4, 6, 8}) {
    SCOPED_TRACE(mask);
    MidiReports::clear();
    const std::string path = writeFile(praxen::standardBlocks(3000, 100, 4000, 5000));
    ASSERT_EQ(start(path, mask), PRAXEN_START_OK);
    EXPECT_EQ(runToEnd(), PRAXEN_RESULT_COMPLETED);
    // Loader: 1, after the Installer: 0, updater: 1, after the last block: 0.
    EXPECT_EQ(engine().counts().modeChanges, 4u);
    EXPECT_EQ(engine().mode(), sf::Mode::Normal);
  }
}

TEST_F(MidiUpdaterTest, EchoesOfTheHostsOwnMessagesAreIgnored) {
  const std::string path = writeFile(praxen::standardBlocks(7000, 10, 8000, 100));
  midi->echo = true;
  ASSERT_EQ(start(path, 6), PRAXEN_START_OK);
  EXPECT_EQ(runToEnd(), PRAXEN_RESULT_COMPLETED);
  EXPECT_EQ(engine().stored().size(), 3u);
}

TEST_F(MidiUpdaterTest, ModeAndRebootRepliesLongerThanElevenBytesAreRead) {
  const std::string path = writeFile(praxen::standardBlocks(7000, 10, 8000, 100));
  midi->load(path);
  midi->engine->faults().longReplies = true;
  ASSERT_EQ(updater->startWithFile(path.c_str(), 6, &MidiReports::callback), PRAXEN_START_OK);
  EXPECT_EQ(runToEnd(), PRAXEN_RESULT_COMPLETED);
  // A refused reboot in a 12-byte reply still ends the update.
  MidiReports::clear();
  midi->load(path);
  midi->engine->faults().longReplies = true;
  midi->engine->faults().refuseReboot = true;
  ASSERT_EQ(updater->startWithFile(path.c_str(), 6, &MidiReports::callback), PRAXEN_START_OK);
  EXPECT_EQ(runToEnd(), PRAXEN_RESULT_REBOOT_REFUSED);
}

TEST_F(MidiUpdaterTest, LoaderAfterTheUpdaterRebootEndsTheUpdateAndSendsTheInstrumentBack) {
  const std::string path = writeFile(praxen::standardBlocks(3000, 10, 4000, 100));
  midi->load(path);
  midi->engine->faults().updaterIdentityMode = 1;
  ASSERT_EQ(updater->startWithFile(path.c_str(), 2, &MidiReports::callback), PRAXEN_START_OK);
  EXPECT_EQ(runToEnd(), PRAXEN_RESULT_UNEXPECTED_IDENTITY);
  EXPECT_TRUE(MidiReports::sawState(13));
  EXPECT_FALSE(MidiReports::sawState(14));
  EXPECT_EQ(engine().lastRebootModes(), (std::vector<std::uint8_t>{1, 0}));
}

TEST_F(MidiUpdaterTest, TheLoaderIsAskedForItsIdentityExactlyTenSecondsAfterItIsBack) {
  const std::string path = writeFile(praxen::standardBlocks(100, 0, 10, 10));
  ASSERT_EQ(start(path, 2), PRAXEN_START_OK);
  ASSERT_TRUE(advanceUntil([&] { return inState(3); }, 5s));
  advance(1s);
  const double back = now();
  const std::size_t before = midi->identityRequestTimes().size();
  midi->reconnect();
  updater->waitUntilIdle();
  EXPECT_TRUE(inState(4));
  advance(9900ms);
  EXPECT_TRUE(inState(4));
  EXPECT_EQ(midi->identityRequestTimes().size(), before);
  advance(100ms);
  ASSERT_EQ(midi->identityRequestTimes().size(), before + 1);
  EXPECT_NEAR(secondsAt(midi->identityRequestTimes().back()) - back, 10.0, 1e-6);
  EXPECT_NE(updater->state(), 4);
}

TEST_F(MidiUpdaterTest, ResponseTimerIsFifteenSecondsForAModeChange) {
  const std::string path = writeFile(praxen::standardBlocks(100, 0, 10, 10));
  midi->load(path);
  midi->engine->setMode(sf::Mode::Loader);
  midi->engine->faults().noModeReply = true;
  ASSERT_EQ(updater->startWithFile(path.c_str(), 2, &MidiReports::callback), PRAXEN_START_OK);
  updater->waitUntilIdle();
  ASSERT_TRUE(inState(6));
  const double changed = now();
  advance(14900ms);
  EXPECT_FALSE(MidiReports::result());
  advance(200ms);
  EXPECT_EQ(MidiReports::result(), PRAXEN_RESULT_NO_ANSWER);
  const auto all = MidiReports::all();
  EXPECT_NEAR(secondsAt(all.back().at) - changed, 15.1, 0.15);  // 15 s and the 100 ms before the end
}

TEST_F(MidiUpdaterTest, FullGroupsEndWithA3144BytePacketAndBlockProgressRisesToAHundred) {
  const std::string path = writeFile(praxen::standardBlocks(7000, 10, 600000, 7000));
  ASSERT_EQ(start(path, 6), PRAXEN_START_OK);
  EXPECT_EQ(runToEnd(), PRAXEN_RESULT_COMPLETED);
  // Data packets with index 74 (the last of a full group): 3144 bytes.
  std::vector<std::size_t> lastOfGroup;
  {
    std::lock_guard lock(midi->mutex);
    for (const SentMessage& m : midi->sent) {
      if (m.bytes.size() > 17 && m.bytes[1] == 0x43 && m.bytes[2] == 0x00 && m.bytes[10] == 2 &&
          ((m.bytes[13] << 7) | m.bytes[14]) == 74) {
        lastOfGroup.push_back(m.bytes.size());
      }
    }
  }
  EXPECT_EQ(lastOfGroup, (std::vector<std::size_t>{getEncodedByteCount(3144) + 17, getEncodedByteCount(3144) + 17}));
  for (const auto& block : engine().stored()) {
    EXPECT_TRUE(block.problems.empty()) << block.name << ": " << block.problems[0];
  }
  // Block progress: rising within each block, 100 at its end, never the
  // same value twice in a row; one 100 for each of the three blocks.
  const auto blocks = MidiReports::values(5);
  EXPECT_EQ(std::count(blocks.begin(), blocks.end(), 100), 3);
  EXPECT_EQ(std::adjacent_find(blocks.begin(), blocks.end()), blocks.end());
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks.back(), 100);
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    if (blocks[i - 1] != 100) {
      EXPECT_GT(blocks[i], blocks[i - 1]) << "at " << i;
    }
  }
}

TEST_F(MidiUpdaterTest, StartReportsComeOnTheCallingThreadBeforeTheStartReturns) {
  const std::string path = writeFile(praxen::standardBlocks(100, 0, 10, 10));
  midi->load(path);
  midi->engine->setMode(sf::Mode::Loader);  // answers at once: state 6 follows on the queue
  static std::mutex hostLock;
  static std::thread::id caller;
  static std::vector<std::pair<int, bool>> seen;  // type, on the caller's thread
  seen.clear();
  caller = std::this_thread::get_id();
  auto callback = +[](int type, int value, const char* message) {
    std::lock_guard lock(hostLock);  // the host's lock, held by the starting thread too
    seen.emplace_back(type, std::this_thread::get_id() == caller);
    MidiReports::callback(type, value, message);
  };
  {
    std::unique_lock lock(hostLock, std::defer_lock);
    // A recursive-free host: it holds its lock while it starts and takes
    // it in the callback; the reports of the start come on this thread
    // after the start has let go of the queue.
    ASSERT_EQ(updater->startWithFile(path.c_str(), 2, callback), PRAXEN_START_OK);
    lock.lock();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(0, true));
    EXPECT_EQ(seen[1], std::make_pair(1, true));
    EXPECT_EQ(seen[2], std::make_pair(6, true));
  }
  updater->waitUntilIdle();
  // What came later came from the update's queue, after them.
  const auto states = MidiReports::values(1);
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0], 1);
  EXPECT_EQ(states[1], 6);
  std::lock_guard lock(hostLock);
  EXPECT_FALSE(seen.back().second);
  updater->cancel();
  updater->waitUntilIdle();
}

// A flood of messages while the update's queue is held (here: behind the
// start's reports): only what may be a reply waits, and at most 256 of it.
praxen::MidiFirmwareUpdater* floodedUpdater = nullptr;
std::shared_ptr<ScriptedMidi> floodedMidi;
int waitingAfterFlood = -1;
void floodingCallback(int type, int value, const char* message) {
  MidiReports::callback(type, value, message);
  if (type != 0) return;
  std::vector<std::uint8_t> big(60000, 0x11);
  big.front() = 0xF0;
  big.back() = 0xF7;
  const std::vector<std::uint8_t> ignored = {0xF0, 0x43, 0x10, 0x7F, 0x1C, 0x0C, 0x64, 0x01, 0x01, 0xF7};
  std::lock_guard lock(floodedMidi->mutex);
  for (int i = 0; i < 1000; ++i) floodedMidi->onMessage(big);
  const int afterBig = floodedUpdater->waitingReplies();
  for (int i = 0; i < 1000; ++i) floodedMidi->onMessage(ignored);
  waitingAfterFlood = afterBig == 0 ? floodedUpdater->waitingReplies() : -afterBig;
}

TEST_F(MidiUpdaterTest, AFloodOfMessagesIsClassifiedFirstAndBounded) {
  const std::string path = writeFile(praxen::standardBlocks(100, 0, 10, 10));
  midi->load(path);
  midi->engine->faults().silent = true;
  floodedUpdater = updater.get();
  floodedMidi = midi;
  waitingAfterFlood = -1;
  ASSERT_EQ(updater->startWithFile(path.c_str(), 2, &floodingCallback), PRAXEN_START_OK);
  EXPECT_EQ(waitingAfterFlood, 256);
  updater->waitUntilIdle();
  EXPECT_EQ(updater->waitingReplies(), 0);
  EXPECT_EQ(updater->state(), 1);
  updater->cancel();
  updater->waitUntilIdle();
  floodedMidi.reset();
}

// A host that starts the next update from inside the end report.
std::atomic<int> restartResult{-1};
// The callback receives no pointer of the caller's, so the path and the updater reach it through
// variables outside the test. Both must be set before the update starts.
std::string restartPath;
praxen::MidiFirmwareUpdater* restartUpdater = nullptr;
// Records each report first, then restarts on the first end report only. A restartResult of -1
// means that no restart has been tried yet, which is why the test resets it.
void restartingCallback(int type, int value, const char* message) {
  MidiReports::callback(type, value, message);
  if (type == 3 && restartResult.load() == -1) {
    // Runs while the updater is still inside its end report. The start succeeds only if the old
    // update no longer counts as running by then. The new one gets the ordinary callback, so its
    // own end starts nothing.
    restartResult = restartUpdater->startWithFile(restartPath.c_str(), 2, &MidiReports::callback);
  }
}

TEST_F(MidiUpdaterTest, HostMayStartAgainFromInsideTheEndReport) {
  restartPath = writeFile(praxen::standardBlocks(100, 0, 10, 10));
  restartUpdater = updater.get();
  restartResult = -1;
  midi->load(restartPath);
  midi->engine->faults().silent = true;
  ASSERT_EQ(updater->startWithFile(restartPath.c_str(), 2, &restartingCallback), PRAXEN_START_OK);
  ASSERT_TRUE(advanceUntil([] { return restartResult.load() != -1; }, 20s));
  EXPECT_EQ(restartResult.load(), PRAXEN_START_OK);
  updater->waitUntilIdle();
  EXPECT_EQ(updater->state(), 1);
  updater->cancel();
  updater->waitUntilIdle();
}

// --- Packet requests answered on the port's delivering thread -------------------

// A host that asks for a second update from inside every progress report:
// such a report of a step on the delivering thread is made on the queue
// without the update held, and the call takes it there.
praxen::MidiFirmwareUpdater* progressUpdater = nullptr;
std::string progressPath;
std::vector<int> startsFromProgress;
void startingFromProgressCallback(int type, int value, const char* message) {
  MidiReports::callback(type, value, message);
  if (type == 4 && progressUpdater != nullptr) {
    startsFromProgress.push_back(progressUpdater->startWithFile(progressPath.c_str(), 2, &MidiReports::callback));
  }
}

TEST_F(MidiUpdaterTest, RequestsAnsweredOnTheDeliveringThreadSendTheSameMessagesAndReports) {
  // The same update twice: every answer through the update's queue, then
  // with the port delivering on a thread of its own, where packet requests
  // are answered.
  const std::string path = writeFile(praxen::standardBlocks(20000, 10, 300000, 9000));
  progressPath = path;
  struct Run {
    std::vector<std::vector<std::uint8_t>> sent;
    std::vector<std::tuple<int, int, std::string>> reports;
    std::uint64_t handledHere = 0;
    std::optional<int> result;
  };
  auto run = [&](bool delivering) {
    MidiReports::clear();
    startsFromProgress.clear();
    stopDeliveringThread();
    midi = std::make_shared<ScriptedMidi>();
    updater = std::make_unique<praxen::MidiFirmwareUpdater>(std::make_unique<ScriptedMidiPort>(midi));
    if (delivering) deliverOnThreadOfItsOwn();
    progressUpdater = updater.get();
    midi->load(path);
    EXPECT_EQ(updater->startWithFile(path.c_str(), 6, &startingFromProgressCallback), PRAXEN_START_OK);
    Run r;
    r.result = runToEnd();
    for (const auto& block : engine().stored()) EXPECT_TRUE(block.intact() && block.confirmed) << block.name;
    std::lock_guard lock(midi->mutex);
    for (const SentMessage& m : midi->sent) r.sent.push_back(m.bytes);
    for (const UpdateReport& report : MidiReports::all()) r.reports.emplace_back(report.type, report.value, report.message);
    r.handledHere = updater->repliesHandledHere();
    return r;
  };
  const Run queued = run(false);
  const Run here = run(true);
  progressUpdater = nullptr;
  EXPECT_EQ(queued.result, PRAXEN_RESULT_COMPLETED);
  EXPECT_EQ(here.result, PRAXEN_RESULT_COMPLETED);
  EXPECT_EQ(queued.handledHere, 0u);
  // Packets of the three blocks, each with its end of block data: all but
  // the few requests that came while the queue was busy went on there.
  EXPECT_GT(here.handledHere, 80u);
  EXPECT_TRUE(here.sent == queued.sent) << here.sent.size() << " messages against " << queued.sent.size();
  EXPECT_TRUE(here.reports == queued.reports) << here.reports.size() << " reports against " << queued.reports.size();
  ASSERT_FALSE(startsFromProgress.empty());
  EXPECT_EQ(std::count(startsFromProgress.begin(), startsFromProgress.end(), PRAXEN_START_ALREADY_RUNNING),
            static_cast<std::ptrdiff_t>(startsFromProgress.size()));
}

TEST_F(MidiUpdaterTest, AnEndReachedOnTheDeliveringThreadIsFinishedOnTheQueue) {
  // Three packets of the Program reach the instrument; then the port
  // refuses to hand anything over (without a word of a disconnection), so
  // the fourth packet, answering a request on the delivering thread, ends
  // the update there. The port stops listening on the queue, not inside
  // its own delivery.
  deliverOnThreadOfItsOwn();
  const std::string path = writeFile(praxen::standardBlocks(100, 0, 50000, 10));
  midi->load(path);
  int headers = 0;
  int programPackets = 0;
  midi->onSend = [&](std::span<const std::uint8_t> m) {
    if (m.size() <= 17 || m[1] != 0x43 || m[2] != 0x00) return;
    if (m[10] == 1) ++headers;
    if (m[10] == 2 && headers == 2 && ++programPackets == 3) midi->connected = false;
  };
  ASSERT_EQ(updater->startWithFile(path.c_str(), 2, &MidiReports::callback), PRAXEN_START_OK);
  EXPECT_EQ(runToEnd(), PRAXEN_RESULT_NOT_HANDED_OVER);
  EXPECT_EQ(programPackets, 3);
  EXPECT_GT(updater->repliesHandledHere(), 0u);
  std::lock_guard lock(midi->mutex);
  EXPECT_EQ(midi->refused, 1u);
  EXPECT_FALSE(midi->listening);
  EXPECT_FALSE(midi->stoppedInsideDelivery);
}

TEST_F(MidiUpdaterTest, AnswerTimeoutRestartedOnTheDeliveringThreadEndsTheBlockAfter240Seconds) {
  deliverOnThreadOfItsOwn();
  const std::string path = writeFile(praxen::standardBlocks(12000, 0, 10, 10));
  midi->load(path);
  midi->engine->setMode(sf::Mode::Loader);
  midi->engine->faults().noCreateConfirm = true;
  ASSERT_EQ(updater->startWithFile(path.c_str(), 2, &MidiReports::callback), PRAXEN_START_OK);
  ASSERT_TRUE(advanceUntil([&] { return engine().counts().endsOfBlock == 1; }, 10s));
  EXPECT_GT(updater->repliesHandledHere(), 0u);
  const double sentAt = now();
  ASSERT_TRUE(advanceUntil([] { return MidiReports::result().has_value(); }, 300s));
  EXPECT_EQ(MidiReports::result(), PRAXEN_RESULT_NO_ANSWER);
  EXPECT_NEAR(secondsAt(MidiReports::all().back().at) - sentAt, 240.0, 0.2);
}

}  // namespace
}  // namespace firmwaretest
