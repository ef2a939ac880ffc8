// What only the MIDI link does, through the exported C functions against the
// simulated instrument on libhollin's virtual MIDI link: messages split over
// packets, every kind of end, transfers the instrument starts, and the
// pause of the host's own MIDI input during a transfer. The round trips of
// every file type run over both links in tests/transfer/round_trip/.
#include <carrow.h>
#include <hollin.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "sim/content/simulator.h"
#include "transfer/engine/file_receiver.h"
#include "sim/content/virtual_midi_link.h"
#include "tests/support/manual_clock_fixture.h"
#include "tests/transfer/support/example_content.h"
#include "tests/transfer/support/midi_rig.h"
#include "tests/transfer/support/report_recorder.h"
#include "tests/transfer/support/simulator_slots.h"

namespace transfertest {
namespace {

using namespace std::chrono_literals;
namespace sc = sim::content;
using SendReports = ReportRecorder<11>;
using ReceiveReports = ReportRecorder<12>;

class RoundTripTest : public testsupport::ManualClockTest {
 protected:
  void SetUp() override {
    ManualClockTest::SetUp();
    // A transfer that stops moving ends on its timeout at once.
    setStallAction([clock = clock_] { clock->advance(std::chrono::seconds(37)); });
    rig.connect();
    ASSERT_NE(HollinGetConnectedDeviceName(), nullptr);
    SendReports::clear();
    ReceiveReports::clear();
    CarrowSetFileSendCallback(&SendReports::callback);
    CarrowSetFileReceiveCallback(&ReceiveReports::callback);
    rig.simulator.clearRecords();
    rig.simulator.faults([](sc::FaultPlan& f) { f = sc::FaultPlan(); });
    rig.link->setSplit({});
  }
  void TearDown() override {
    rig.simulator.drain();
    setStallAction(nullptr);
    ManualClockTest::TearDown();
  }

  // Sends dir and waits for its end.
  Report send(int type, int number, const fs::path& dir, const ExampleContent& c) {
    return SendReports::runToEnd([&] {
      return CarrowSendFiles(static_cast<uint8_t>(type), static_cast<uint16_t>(number), dir.c_str(), c.sounds,
                             c.elements, c.waveforms, c.samples);
    });
  }

  // Requests and waits for the end.
  Report request(int type, int number, const fs::path& dest, const char* uuid) {
    return ReceiveReports::runToEnd([&] {
      return CarrowRequestFiles(static_cast<uint8_t>(type), static_cast<uint16_t>(number), dest.c_str(), uuid);
    });
  }

  // A sound of slot 1 sent and fetched back cleanly: the next transfer after
  // whatever ended before.
  void expectCleanRoundTrip() {
    testsupport::ScratchDir content;
    const ExampleContent c = writeExampleContent(content.path(), 1, 1, "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(send(1, 1, content.path(), c), (Report{2, 0, 1}));
    EXPECT_EQ(request(1, 1, root.path() / "clean", nullptr), (Report{2, 0, 0}));
    expectSameContent(content.path(), root.path() / "clean" / "11111111-2222-3333-4444-555555555555", "");
  }

  MidiRig& rig = MidiRig::get();
  testsupport::ScratchDir root;
};

TEST_F(RoundTripTest, MessagesSplitOverManyPacketsAndPacketLists) {
  rig.link->setSplit({5, 3});
  expectCleanRoundTrip();
}

TEST_F(RoundTripTest, EndsReportedThroughTheCallbacks) {
  testsupport::ScratchDir content;
  const ExampleContent c = writeExampleContent(content.path(), 1, 7, "7a7a7a7a-0000-4000-8000-000000000007");
  writeExampleContent(root.path() / "slot", 0, 1, "7b7b7b7b-0000-4000-8000-000000000007");
  struct Case {
    const char* name;
    bool sending;
    std::function<void(sc::FaultPlan&)> fault;
    int expected;
  };
  const std::vector<Case> cases = {
      {"instrument refuses to receive on", true,
       [](sc::FaultPlan& f) { f.acknowledgeError = sc::AcknowledgeErrorFault{sc::Trigger::of(sc::Ah::SoundData), 1}; },
       CARROW_RESULT_CANCELLED_BY_RECEIVER},
      {"instrument error code", true,
       [](sc::FaultPlan& f) { f.acknowledgeError = sc::AcknowledgeErrorFault{sc::Trigger::of(sc::Ah::SampleData), 0x45}; },
       0x45},
      {"acknowledge with a wrong checksum", true,
       [](sc::FaultPlan& f) { f.badAcknowledgeChecksum = sc::Trigger::of(sc::Ah::WaveformData); },
       CARROW_RESULT_CHECKSUM_ERROR},
      {"piece with a wrong checksum", false,
       [](sc::FaultPlan& f) { f.badPieceChecksum = sc::Trigger::of(sc::Ah::WaveformData); },
       CARROW_RESULT_CHECKSUM_ERROR},
      {"cancel notice", false,
       [](sc::FaultPlan& f) { f.cancelNotice = sc::CancelNoticeFault{sc::Trigger::of(sc::Ah::SoundData), 1}; },
       CARROW_RESULT_CANCELLED_BY_SENDER},
      {"cancel notice with reason 33", false,
       [](sc::FaultPlan& f) { f.cancelNotice = sc::CancelNoticeFault{sc::Trigger::of(sc::Ah::SoundData), 33}; },
       CARROW_RESULT_CANCELLED_BY_RECEIVER},
      {"sample packets out of order", false,
       [](sc::FaultPlan& f) { f.outOfOrder = sc::Trigger::of(sc::Ah::SampleData); },
       CARROW_RESULT_SAMPLE_SEQUENCE_ERROR},
      {"truncated sample packet", false,
       [](sc::FaultPlan& f) { f.truncate = sc::TruncateFault{sc::Trigger::of(sc::Ah::SampleData), 1}; },
       CARROW_RESULT_SAMPLE_SEQUENCE_ERROR},
      {"truncated sound", false,
       [](sc::FaultPlan& f) { f.truncate = sc::TruncateFault{sc::Trigger::of(sc::Ah::SoundData), 3}; },
       CARROW_RESULT_PROTOCOL_ERROR},
  };
  // The project in slot 1 (with a 3000-byte sample of two packets) for the
  // fetches.
  const ExampleContent project = {2, 1, 2, 2};
  ASSERT_EQ(send(0, 1, root.path() / "slot", project), (Report{2, 0, 0}));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    rig.simulator.drain();
    rig.simulator.faults([&](sc::FaultPlan& f) { k.fault(f); });
    if (k.sending) {
      EXPECT_EQ(send(1, 7, content.path(), c), (Report{2, k.expected, 0}));
    } else {
      EXPECT_EQ(request(0, 1, root.path() / "dest", "p").value, k.expected);
      EXPECT_FALSE(fs::exists(root.path() / "dest" / "p"));
    }
    expectCleanRoundTrip();
  }
}

TEST_F(RoundTripTest, TimeoutOnTheManualClockAfterTheCancelRequest) {
  testsupport::ScratchDir content;
  const ExampleContent c = writeExampleContent(content.path(), 1, 2, "3c3c3c3c-0000-4000-8000-000000000003");
  rig.simulator.faults([](sc::FaultPlan& f) { f.dropAcknowledge = sc::Trigger::of(sc::Ah::WaveformData); });
  ASSERT_EQ(CarrowSendFiles(1, 2, content.path().c_str(), c.sounds, c.elements, c.waveforms, c.samples), 0);
  // Wait until the instrument has taken the waveform and kept quiet.
  ASSERT_TRUE(SendReports::waitForReports(3));
  rig.simulator.drain();
  EXPECT_EQ(CarrowSendFiles(1, 2, content.path().c_str(), 1, 0, 0, 0), CARROW_RESULT_ALREADY_RUNNING);
  clock_->advance(35s);
  EXPECT_TRUE(SendReports::ends().empty());
  clock_->advance(1s);
  ASSERT_TRUE(SendReports::waitForEnds(1));
  EXPECT_EQ(SendReports::ends(), (std::vector<Report>{{2, CARROW_RESULT_TIMEOUT, 0}}));
  rig.simulator.drain();
  const auto records = rig.simulator.transfers();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().outcome, sc::Outcome::HostCancelled);  // the cancel request came first
  expectCleanRoundTrip();
}

TEST_F(RoundTripTest, HostCancels) {
  testsupport::ScratchDir content;
  const ExampleContent c = writeExampleContent(content.path(), 1, 2, "4d4d4d4d-0000-4000-8000-000000000004");
  // A send held by a lost acknowledge, then cancelled: the cancel request
  // goes out and the end is 32.
  rig.simulator.faults([](sc::FaultPlan& f) { f.dropAcknowledge = sc::Trigger::of(sc::Ah::SampleData); });
  ASSERT_EQ(CarrowSendFiles(1, 2, content.path().c_str(), c.sounds, c.elements, c.waveforms, c.samples), 0);
  ASSERT_TRUE(SendReports::waitForReports(2));
  rig.simulator.drain();
  CarrowCancelSendingFiles();
  ASSERT_TRUE(SendReports::waitForEnds(1));
  EXPECT_EQ(SendReports::ends(), (std::vector<Report>{{2, CARROW_RESULT_CANCELLED_BY_SENDER, 0}}));
  rig.simulator.drain();
  EXPECT_EQ(rig.simulator.transfers().back().outcome, sc::Outcome::HostCancelled);

  // A project fetch cancelled from the first progress report: 33 at once,
  // the instrument's next message refused with 1, no second end.
  writeExampleContent(root.path() / "slot", 0, 9, "4e4e4e4e-0000-4000-8000-000000000004");
  ASSERT_EQ(send(0, 9, root.path() / "slot", ExampleContent{2, 1, 2, 2}), (Report{2, 0, 0}));
  rig.simulator.drain();
  ReceiveReports::clear();
  ReceiveReports::setHook([](int state, int, int) {
    if (state == 1) CarrowCancelReceivingFiles();
  });
  ASSERT_EQ(CarrowRequestFiles(0, 9, (root.path() / "dest").c_str(), "p"), 0);
  ASSERT_TRUE(ReceiveReports::waitForEnds(1));
  ReceiveReports::setHook(nullptr);
  ASSERT_TRUE(rig.waitUntilInstrumentIdle());
  EXPECT_EQ(ReceiveReports::ends(), (std::vector<Report>{{2, CARROW_RESULT_CANCELLED_BY_RECEIVER, 0}}));
  const auto records = rig.simulator.transfers();
  EXPECT_EQ(records.back().outcome, sc::Outcome::HostRefused);
  EXPECT_EQ(records.back().result, 1);
  expectCleanRoundTrip();
}

// Without a connection both directions end at once with 51 (the refusals
// for arguments are in the suite of both links, tests/transfer/round_trip/).
TEST_F(RoundTripTest, StartsWithoutAConnectionReturnAtOnce) {
  EXPECT_EQ(CarrowSendFiles(1, 1, nullptr, 1, 0, 0, 0), CARROW_RESULT_EMPTY_PATH);  // a null path, as C hosts pass it
  testsupport::ScratchDir content;
  const ExampleContent c = writeExampleContent(content.path(), 3, 1, "5e5e5e5e-0000-4000-8000-000000000005");
  HollinDisconnectToDevice();
  ASSERT_EQ(HollinGetConnectedDeviceName(), nullptr);
  EXPECT_EQ(CarrowSendFiles(3, 1, content.path().c_str(), c.sounds, c.elements, c.waveforms, c.samples),
            CARROW_RESULT_NOT_SENT);
  EXPECT_EQ(CarrowRequestFiles(3, 1, root.str().c_str(), nullptr), CARROW_RESULT_NOT_SENT);
  EXPECT_TRUE(SendReports::all().empty());
  EXPECT_TRUE(ReceiveReports::all().empty());
  rig.connect();
  expectCleanRoundTrip();
}

TEST_F(RoundTripTest, TransfersTheInstrumentStarts) {
  testsupport::ScratchDir content;
  writeExampleContent(content.path(), 1, 0, "6f6f6f6f-0000-4000-8000-000000000006");
  CarrowPrepareToSendFiles(true, content.path().c_str());
  rig.simulator.startRequest(sc::FileType::Sound, 321);
  ASSERT_TRUE(SendReports::waitForEnds(1));
  EXPECT_EQ(checkReportSequence(SendReports::all()), "");
  EXPECT_EQ(SendReports::ends(), (std::vector<Report>{{2, 0, 321}}));
  rig.simulator.drain();
  ASSERT_TRUE(rig.simulator.slot(sc::FileType::Sound, 321));

  const fs::path push = root.path() / "push";
  CarrowPrepareToReceiveFiles(true, push.c_str());
  ASSERT_TRUE(rig.simulator.startPush(sc::FileType::Sound, 321));
  ASSERT_TRUE(ReceiveReports::waitForEnds(1));
  // The instrument pushed a sound; the host takes pushes as projects, whose
  // header announces no sound: the sound is refused.
  rig.simulator.drain();
  EXPECT_EQ(ReceiveReports::ends(), (std::vector<Report>{{2, CARROW_RESULT_PROTOCOL_ERROR, 0}}));
  EXPECT_EQ(checkReportSequence(ReceiveReports::all()), "");

  // A pushed project ends in a directory beside the push directory, named
  // by a new UUID.
  writeExampleContent(root.path() / "proj", 0, 5, "6e6e6e6e-0000-4000-8000-000000000006");
  ASSERT_EQ(send(0, 5, root.path() / "proj", ExampleContent{2, 1, 2, 2}), (Report{2, 0, 0}));
  rig.simulator.drain();
  ReceiveReports::clear();
  CarrowPrepareToReceiveFiles(true, push.c_str());
  ASSERT_TRUE(rig.simulator.startPush(sc::FileType::Project, 5));
  ASSERT_TRUE(ReceiveReports::waitForEnds(1));
  EXPECT_EQ(ReceiveReports::ends(), (std::vector<Report>{{2, 0, 0}}));
  EXPECT_FALSE(fs::exists(push));
  int moved = 0;
  for (const auto& entry : fs::directory_iterator(root.path())) {
    const std::string name = entry.path().filename().string();
    if (name.size() == 36) {
      ++moved;
      EXPECT_TRUE(readFile(entry.path() / "project.bin") == readFile(root.path() / "proj" / "project.bin"));
    }
  }
  EXPECT_EQ(moved, 1);
}

TEST_F(RoundTripTest, TheHostsOwnMidiInputPausesDuringATransfer) {
  HollinAddReceiptCallback(&MidiRig::onExternal, true);
  auto externalCount = [&] {
    std::lock_guard lock(rig.mutex);
    return rig.external.size();
  };
  auto waitExternal = [&](size_t n) {
    std::unique_lock lock(rig.mutex);
    return rig.changed.wait_for(lock, 30s, [&] { return rig.external.size() >= n; });
  };
  // Nothing prepared: a request from the instrument reaches the host.
  rig.simulator.startRequest(sc::FileType::Element, 5);
  ASSERT_TRUE(waitExternal(1));

  // Prepared: the transfer hears everything, the host nothing.
  testsupport::ScratchDir content;
  writeExampleContent(content.path(), 2, 0, "7d7d7d7d-0000-4000-8000-000000000007");
  CarrowPrepareToSendFiles(true, content.path().c_str());
  rig.simulator.startRequest(sc::FileType::Element, 6);
  ASSERT_TRUE(SendReports::waitForEnds(1));
  EXPECT_EQ(SendReports::ends(), (std::vector<Report>{{2, 0, 6}}));
  EXPECT_EQ(externalCount(), 1u);

  // After the end, the host hears the instrument again.
  rig.simulator.startRequest(sc::FileType::Element, 7);
  EXPECT_TRUE(waitExternal(2));
  HollinRemoveReceiptCallback(&MidiRig::onExternal);
  rig.simulator.drain();
}

// ---- Faults of the host's side, through the exported functions ---------

// An earlier fetch of project 9 as "my project", for the cases below to
// keep intact.
class HostFaultTest : public RoundTripTest {
 protected:
  void SetUp() override {
    RoundTripTest::SetUp();
    // Project 9 straight into the instrument's slot (a transfer the
    // instrument started in an earlier test may still wait for the host).
    putExampleProject(rig.simulator, root.path() / "slot", 9, "5f5f5f5f-0000-4000-8000-000000000009");
    ASSERT_EQ(request(0, 9, dest(), "my project"), (Report{2, 0, 0}));
    writeText(earlier() / "marker.txt", "earlier copy");
    before_ = listTree(earlier());
  }

  fs::path dest() const { return root.path() / "dest"; }
  fs::path earlier() const { return dest() / "my project"; }

  // The earlier copy as it was, and nothing else beside the receive folder.
  void expectEarlierCopyIntact() {
    EXPECT_EQ(listTree(earlier()), before_);
    EXPECT_EQ(readFile(earlier() / "marker.txt"), (std::vector<uint8_t>{'e', 'a', 'r', 'l', 'i', 'e', 'r', ' ', 'c',
                                                                        'o', 'p', 'y'}));
    for (const auto& entry : fs::directory_iterator(dest())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "my project" || name == "tmp") << name;
    }
  }

  std::set<std::string> before_;
};

// A project UUID that names the receive folder would have the final move
// replace the received content by itself: refused before anything is sent.
TEST_F(HostFaultTest, AProjectUuidThatNamesTheReceiveFolderIsRefused) {
  rig.simulator.clearRecords();
  EXPECT_EQ(CarrowRequestFiles(0, 9, dest().c_str(), "tmp"), CARROW_RESULT_INVALID_PROJECT_UUID);
  EXPECT_EQ(CarrowRequestFiles(0, 9, dest().c_str(), std::string(256, 'u').c_str()),
            CARROW_RESULT_INVALID_PROJECT_UUID);
  rig.simulator.drain();
  EXPECT_TRUE(rig.simulator.transfers().empty());
  EXPECT_TRUE(ReceiveReports::all().empty() || ReceiveReports::ends().size() == 1);  // the earlier fetch only
  expectEarlierCopyIntact();
}

// The destination fills up while the project data is written (a file size
// limit stands in for a full disk: the write fails the same way): 0x53,
// the instrument told with acknowledge 1, the earlier copy intact.
TEST_F(HostFaultTest, ADestinationThatFillsUpEndsWith53) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = 500000;  // the project data is 1101825 bytes
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const Report end = request(0, 9, dest(), "my project");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(end, (Report{2, CARROW_RESULT_WRITE_FAILED, 0}));
  ASSERT_TRUE(rig.waitUntilInstrumentIdle());
  const auto records = rig.simulator.transfers();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().outcome, sc::Outcome::HostRefused);
  EXPECT_EQ(records.back().result, 1);
  expectEarlierCopyIntact();
  expectCleanRoundTrip();
}

// The instrument unplugged (its virtual device removed) while a project
// comes: the fetch ends, no final folder is made, the earlier copy stays.
TEST_F(HostFaultTest, TheInstrumentUnpluggedMidTransfer) {
  std::mutex mutex;
  std::condition_variable progressed;
  bool moving = false;
  ReceiveReports::clear();
  ReceiveReports::setHook([&](int state, int value, int) {
    if (state != 1 || value < 10) return;
    std::lock_guard lock(mutex);
    moving = true;
    progressed.notify_all();
  });
  ASSERT_EQ(CarrowRequestFiles(0, 9, dest().c_str(), "my project"), 0);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(progressed.wait_for(lock, 30s, [&] { return moving; }));
  }
  rig.link.reset();  // unplugged
  ReceiveReports::setHook(nullptr);
  // A message still on its way when the device went is taken, and its
  // acknowledge cannot leave: 51 at once. Otherwise nothing more comes and
  // the receive waits for its timeout, 36 s after the last message it
  // took: 48 then.
  carrow::FileReceiver::sharedInstance().waitUntilIdle();
  clock_->advance(35s);
  carrow::FileReceiver::sharedInstance().waitUntilIdle();
  const bool endedAtOnce = !ReceiveReports::ends().empty();
  if (!endedAtOnce) clock_->advance(1s);
  ASSERT_TRUE(ReceiveReports::waitForEnds(1));
  EXPECT_EQ(ReceiveReports::ends(),
            (std::vector<Report>{{2, endedAtOnce ? CARROW_RESULT_NOT_SENT : CARROW_RESULT_TIMEOUT, 0}}));
  EXPECT_EQ(checkReportSequence(ReceiveReports::all()), "");
  EXPECT_FALSE(fs::exists(dest() / "tmp" / "project.bin"));
  expectEarlierCopyIntact();

  // Plugged in again: the next transfers run clean.
  rig.link = std::make_unique<sc::VirtualMidiLink>(rig.simulator);
  rig.connect();
  ASSERT_NE(HollinGetConnectedDeviceName(), nullptr);
  expectCleanRoundTrip();
}

}  // namespace
}  // namespace transfertest
