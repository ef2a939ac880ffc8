// What only the WiFi link does, through the exported C functions against
// the simulator's TCP server on loopback: messages cut and joined in every
// way TCP may deliver them, cancels, timeouts, the end of the link, and the
// starts refused for the link's own reasons. The round trips of every file
// type run over both links in tests/transfer/round_trip/.
#include <carrow.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <chrono>
#include <thread>

#include "sim/content_tcp/content_tcp_role.h"
#include "tests/support/manual_clock_fixture.h"
#include "tests/transfer/support/example_content.h"
#include "tests/transfer/support/report_recorder.h"
#include "tests/transfer/support/simulator_slots.h"
#include "transfer/wifi/file_transfer_via_wifi.h"
#include "transfer/wifi/wifi_transport.h"
#include "tests/wifi/kernel_view.h"
#include "wifi/wifi_thread.h"

namespace transfertest {
namespace {

using namespace std::chrono_literals;
namespace sc = sim::content;
using carrow::WiFiTransport;
using SendReports = ReportRecorder<21>;
using ReceiveReports = ReportRecorder<22>;

constexpr const char* kLoopback = "127.0.0.1";

// A loopback port where nothing listens.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Writes of the instrument cut at cuts, each one waiting until the host's
// link has taken a read, so that every write arrives as a read of its own.
sc::WritePlan pacedPlan(std::vector<size_t> cuts, WiFiTransport::Slot slot) {
  sc::WritePlan plan;
  plan.cuts = std::move(cuts);
  plan.pace = [slot](const std::function<void()>& write) {
    const uint64_t before = WiFiTransport::readsTaken(slot);
    write();
    const auto limit = std::chrono::steady_clock::now() + 10s;  // only stops a hang
    while (WiFiTransport::readsTaken(slot) == before && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
  };
  return plan;
}

// Reads the host takes for the instrument's messages when each message is
// written in pieces cut at cuts (the rest in one more).
size_t piecesOf(const std::vector<sc::MessageRecord>& records, const std::vector<size_t>& cuts) {
  size_t pieces = 0;
  for (const sc::MessageRecord& r : records) {
    if (r.direction != sc::Direction::ToHost) continue;
    size_t left = r.size;
    for (size_t cut : cuts) {
      if (left == 0) break;
      left -= std::min(left, cut);
      ++pieces;
    }
    if (left > 0) ++pieces;
  }
  return pieces;
}

size_t countOf(const std::vector<sc::MessageRecord>& records, sc::Direction direction) {
  return static_cast<size_t>(std::count_if(records.begin(), records.end(),
                                           [&](const sc::MessageRecord& r) { return r.direction == direction; }));
}

class WiFiRoundTripTest : public testsupport::ManualClockTest {
 protected:
  void SetUp() override {
    ManualClockTest::SetUp();
    // A transfer that stops moving ends on its timeout at once.
    setStallAction([clock = clock_] { clock->advance(std::chrono::seconds(37)); });
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    SendReports::clear();
    ReceiveReports::clear();
    CarrowSetFileSendCallback(&SendReports::callback);
    CarrowSetFileReceiveCallback(&ReceiveReports::callback);
  }
  void TearDown() override {
    carrow::FileSenderViaWiFi::sharedInstance().sender().waitUntilIdle();
    carrow::FileReceiverViaWiFi::sharedInstance().receiver().waitUntilIdle();
    simulator.drain();
    server.stop();
    setStallAction(nullptr);
    ManualClockTest::TearDown();
  }

  int port() const { return server.port(); }
  sc::ContentTcpRole& role() { return server.role(); }

  int startSend(int type, int number, const fs::path& dir, const ExampleContent& c, int toPort = -1) {
    return CarrowSendFilesViaWiFi(static_cast<uint8_t>(type), static_cast<uint16_t>(number), dir.c_str(), c.sounds,
                                  c.elements, c.waveforms, c.samples, kLoopback, toPort < 0 ? port() : toPort);
  }
  int startRequest(int type, int number, const fs::path& dest, const char* uuid, int toPort = -1) {
    return CarrowRequestFilesViaWiFi(static_cast<uint8_t>(type), static_cast<uint16_t>(number), dest.c_str(), uuid,
                                     kLoopback, toPort < 0 ? port() : toPort);
  }

  // Sends dir and waits for its end.
  Report send(int type, int number, const fs::path& dir, const ExampleContent& c) {
    return SendReports::runToEnd([&] { return startSend(type, number, dir, c); });
  }

  // Requests and waits for the end.
  Report request(int type, int number, const fs::path& dest, const char* uuid) {
    return ReceiveReports::runToEnd([&] { return startRequest(type, number, dest, uuid); });
  }

  // Every connection so far has ended, each the way wanted.
  void expectConnectionsEnded(bool reset) {
    const size_t n = role().connections().size();
    ASSERT_TRUE(role().waitForEndedConnections(n));
    for (const sc::ConnectionRecord& c : role().connections()) EXPECT_EQ(c.reset, reset) << "connection " << c.id;
  }

  // A sound in slot 1 written, sent and fetched back: the clean transfer
  // after whatever came before.
  void expectCleanRoundTrip(const std::string& uuid = "11111111-2222-3333-4444-555555555555") {
    testsupport::ScratchDir content;
    const ExampleContent c = writeExampleContent(content.path(), 1, 1, uuid);
    EXPECT_EQ(send(1, 1, content.path(), c), (Report{2, 0, 1}));
    EXPECT_EQ(request(1, 1, root.path() / "clean", nullptr), (Report{2, 0, 0}));
    expectSameContent(content.path(), root.path() / "clean" / uuid, "");
  }

  sc::ContentSimulator simulator;
  sc::ContentTcpServer server{simulator};
  testsupport::ScratchDir root;
};

// One connection per transfer, each closed in order (the round trips of
// every file type run over both links in tests/transfer/round_trip/).
TEST_F(WiFiRoundTripTest, EachTransferHasAConnectionOfItsOwnClosedInOrder) {
  expectCleanRoundTrip();
  EXPECT_EQ(role().connections().size(), 2u);
  expectConnectionsEnded(false);
}

TEST_F(WiFiRoundTripTest, ASoundArrivingAs1024And1024And142BytesIsJoinedOnce) {
  testsupport::ScratchDir content;
  const ExampleContent c = writeExampleContent(content.path(), 1, 300, kUuidA);
  ASSERT_EQ(send(1, 300, content.path(), c), (Report{2, 0, 300}));
  simulator.drain();
  simulator.clearRecords();
  const std::vector<size_t> cuts = {1024, 1024};
  role().setWritePlan(pacedPlan(cuts, WiFiTransport::Slot::Receiver));
  const uint64_t readsBefore = WiFiTransport::readsTaken(WiFiTransport::Slot::Receiver);
  EXPECT_EQ(request(1, 300, root.path() / "dest", nullptr), (Report{2, 0, 0}));
  expectSameContent(content.path(), root.path() / "dest" / kUuidA, "");
  simulator.drain();
  const auto records = simulator.messages();
  const auto sound = std::find_if(records.begin(), records.end(), [](const sc::MessageRecord& r) {
    return r.direction == sc::Direction::ToHost && r.address.ah == static_cast<uint8_t>(sc::Ah::SoundData);
  });
  ASSERT_NE(sound, records.end());
  EXPECT_EQ(sound->size, 2190u);
  // Every piece reached the host as a read of its own: the sound as three.
  EXPECT_EQ(WiFiTransport::readsTaken(WiFiTransport::Slot::Receiver) - readsBefore, piecesOf(records, cuts));
  EXPECT_EQ(countOf(records, sc::Direction::FromHost), countOf(records, sc::Direction::ToHost) + 1);
}

TEST_F(WiFiRoundTripTest, AnAcknowledgeInOneReadOrSplitIntoTenAndElevenBytes) {
  testsupport::ScratchDir content;
  const ExampleContent c = writeExampleContent(content.path(), 1, 42, kUuidA);
  for (const std::vector<size_t>& cuts : {std::vector<size_t>{}, std::vector<size_t>{10}}) {
    SCOPED_TRACE(cuts.size());
    simulator.drain();
    simulator.clearRecords();
    role().setWritePlan(pacedPlan(cuts, WiFiTransport::Slot::Sender));
    const uint64_t readsBefore = WiFiTransport::readsTaken(WiFiTransport::Slot::Sender);
    EXPECT_EQ(send(1, 42, content.path(), c), (Report{2, 0, 42}));
    simulator.drain();
    const auto records = simulator.messages();
    for (const sc::MessageRecord& r : records)
      if (r.direction == sc::Direction::ToHost) {
        EXPECT_EQ(r.size, 21u);
      }
    EXPECT_EQ(WiFiTransport::readsTaken(WiFiTransport::Slot::Sender) - readsBefore, piecesOf(records, cuts));
  }
}

TEST_F(WiFiRoundTripTest, TwoMessagesInOneRead) {
  testsupport::ScratchDir content;
  const ExampleContent c = writeExampleContent(content.path(), 1, 7, kUuidA);
  // Each acknowledge together with a copy of the one before it: the copy is
  // for a message already answered and passes unnoticed.
  sc::WritePlan withPrevious = pacedPlan({}, WiFiTransport::Slot::Sender);
  withPrevious.withPrevious = true;
  role().setWritePlan(withPrevious);
  EXPECT_EQ(send(1, 7, content.path(), c), (Report{2, 0, 7}));

  // Each piece behind another device's message, stray bytes and a fragment
  // shorter than a header, all in one read.
  sc::WritePlan behindOthers = pacedPlan({}, WiFiTransport::Slot::Receiver);
  behindOthers.before = {0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x43, 0x00, 0x41, 0x12, 0x05, 0x00, 0x00, 0x00, 0x7F, 0xF7,
                         0x01, 0x02, 0xF0, 0x43, 0xF7};
  role().setWritePlan(behindOthers);
  EXPECT_EQ(request(1, 7, root.path() / "dest", nullptr), (Report{2, 0, 0}));
  expectSameContent(content.path(), root.path() / "dest" / kUuidA, "");
}

TEST_F(WiFiRoundTripTest, ACancelOfAReceiveEndsAtOnceAndResetsTheLink) {
  writeExampleContent(root.path() / "slot", 0, 9, "4e4e4e4e-0000-4000-8000-000000000004");
  ASSERT_EQ(send(0, 9, root.path() / "slot", ExampleContent{2, 1, 2, 2}), (Report{2, 0, 0}));
  expectConnectionsEnded(false);
  simulator.drain();
  simulator.clearRecords();
  ReceiveReports::clear();
  ReceiveReports::setHook([](int state, int, int) {
    if (state == 1) CarrowCancelReceivingFilesViaWiFi();
  });
  ASSERT_EQ(startRequest(0, 9, root.path() / "dest", "p"), 0);
  ASSERT_TRUE(ReceiveReports::waitForEnds(1));
  ReceiveReports::setHook(nullptr);
  EXPECT_EQ(ReceiveReports::ends(), (std::vector<Report>{{2, CARROW_RESULT_CANCELLED_BY_RECEIVER, 0}}));
  // The instrument sees the connection reset and no refusing acknowledge.
  ASSERT_TRUE(role().waitForEndedConnections(2));
  EXPECT_TRUE(role().connections().back().reset);
  simulator.drain();
  for (const sc::MessageRecord& r : simulator.messages())
    if (r.acknowledgeResult) {
      EXPECT_EQ(*r.acknowledgeResult, 0);
    }
  EXPECT_FALSE(fs::exists(root.path() / "dest" / "p"));
  EXPECT_EQ(checkReportSequence(ReceiveReports::all()), "");
  expectCleanRoundTrip();
}

TEST_F(WiFiRoundTripTest, ALinkThatNeverConnectsEndsWithTheTimeout) {
  testsupport::ScratchDir content;
  const ExampleContent c = writeExampleContent(content.path(), 3, 1, kUuidA);
  const int nowhere = closedPort();
  ASSERT_EQ(startSend(3, 1, content.path(), c, nowhere), 0);
  ASSERT_EQ(startRequest(3, 1, root.path() / "dest", nullptr, nowhere), 0);
  clock_->advance(35s);
  ASSERT_TRUE(SendReports::waitForReports(1));
  ASSERT_TRUE(ReceiveReports::waitForReports(1));
  EXPECT_TRUE(SendReports::ends().empty());
  EXPECT_TRUE(ReceiveReports::ends().empty());
  clock_->advance(1s);
  ASSERT_TRUE(SendReports::waitForEnds(1));
  ASSERT_TRUE(ReceiveReports::waitForEnds(1));
  EXPECT_EQ(SendReports::all(), (std::vector<Report>{{0, 0, 0}, {2, CARROW_RESULT_TIMEOUT, 0}}));
  EXPECT_EQ(ReceiveReports::all(), (std::vector<Report>{{0, 0, 0}, {2, CARROW_RESULT_TIMEOUT, 0}}));
  EXPECT_TRUE(role().connections().empty());
  expectCleanRoundTrip();
}

TEST_F(WiFiRoundTripTest, AnOrderlyEndLetsTheLastAcknowledgeReachTheInstrument) {
  testsupport::ScratchDir content;
  const ExampleContent c = writeExampleContent(content.path(), 1, 5, kUuidA);
  ASSERT_EQ(send(1, 5, content.path(), c), (Report{2, 0, 5}));
  struct Case {
    const char* name;
    std::function<void(sc::FaultPlan&)> fault;
    int number;
    Report end;
    sc::Outcome outcome;  // on the instrument's side
  };
  const std::vector<Case> cases = {
      {"success", nullptr, 5, {2, 0, 0}, sc::Outcome::Completed},
      {"a piece with a wrong checksum", [](sc::FaultPlan& f) { f.badPieceChecksum = sc::Trigger::of(sc::Ah::SoundData); },
       5, {2, CARROW_RESULT_CHECKSUM_ERROR, 0}, sc::Outcome::HostRefused},
      {"nothing to send", nullptr, 6, {2, CARROW_RESULT_NOTHING_TO_SEND, 0}, sc::Outcome::NothingToSend},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    simulator.drain();
    if (k.fault) simulator.faults(k.fault);
    EXPECT_EQ(request(1, k.number, root.path() / "dest", nullptr), k.end);
    // The link is closed in order only after the acknowledge has gone.
    expectConnectionsEnded(false);
    simulator.drain();
    const auto records = simulator.transfers();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().direction, sc::Direction::ToHost);
    EXPECT_EQ(records.back().outcome, k.outcome) << records.back().detail;
    EXPECT_FALSE(simulator.busy());
  }
}

TEST_F(WiFiRoundTripTest, ARefusedStartLeavesTheRunningTransferAlone) {
  testsupport::ScratchDir content;
  const ExampleContent c = writeExampleContent(content.path(), 1, 8, kUuidA);
  const std::string dir = content.path().string();
  const int toPort = port();
  static std::atomic<int> again, elsewhere;
  again = -1;
  elsewhere = -1;
  SendReports::clear();
  SendReports::setHook([&](int state, int, int) {
    if (state != 1 || again != -1) return;
    again = CarrowSendFilesViaWiFi(1, 8, dir.c_str(), 1, 0, 1, 1, kLoopback, toPort);
    elsewhere = CarrowSendFilesViaWiFi(1, 8, dir.c_str(), 1, 0, 1, 1, nullptr, 0);
  });
  ASSERT_EQ(startSend(1, 8, content.path(), c), 0);
  ASSERT_TRUE(SendReports::waitForEnds(1));
  SendReports::setHook(nullptr);
  EXPECT_EQ(again.load(), CARROW_RESULT_ALREADY_RUNNING);
  EXPECT_EQ(elsewhere.load(), CARROW_RESULT_ALREADY_RUNNING);
  EXPECT_EQ(SendReports::ends(), (std::vector<Report>{{2, 0, 8}}));

  const std::string dest = (root.path() / "dest").string();
  again = -1;
  ReceiveReports::clear();
  ReceiveReports::setHook([&](int state, int, int) {
    if (state == 1 && again == -1) again = CarrowRequestFilesViaWiFi(1, 8, dest.c_str(), nullptr, kLoopback, toPort);
  });
  ASSERT_EQ(startRequest(1, 8, dest, nullptr), 0);
  ASSERT_TRUE(ReceiveReports::waitForEnds(1));
  ReceiveReports::setHook(nullptr);
  EXPECT_EQ(again.load(), CARROW_RESULT_ALREADY_RUNNING);
  EXPECT_EQ(ReceiveReports::ends(), (std::vector<Report>{{2, 0, 0}}));
  expectSameContent(content.path(), root.path() / "dest" / kUuidA, "");
  // One connection each, closed in order at the end.
  EXPECT_EQ(role().connections().size(), 2u);
  expectConnectionsEnded(false);
}

TEST_F(WiFiRoundTripTest, EndsAndCancelsStopOnlyTheirOwnLink) {
  testsupport::ScratchDir slot;
  const ExampleContent inSlot = writeExampleContent(slot.path(), 1, 1, kUuidA);
  ASSERT_EQ(send(1, 1, slot.path(), inSlot), (Report{2, 0, 1}));

  // A send held by a lost acknowledge.
  testsupport::ScratchDir held;
  const ExampleContent c = writeExampleContent(held.path(), 1, 2, "3c3c3c3c-0000-4000-8000-000000000003");
  simulator.drain();
  simulator.faults([](sc::FaultPlan& f) { f.dropAcknowledge = sc::Trigger::of(sc::Ah::SoundData); });
  SendReports::clear();
  ASSERT_EQ(startSend(1, 2, held.path(), c), 0);
  const auto limit = std::chrono::steady_clock::now() + 20s;
  auto soundTaken = [&] {
    for (const sc::MessageRecord& r : simulator.messages())
      if (r.direction == sc::Direction::FromHost && r.address.ah == static_cast<uint8_t>(sc::Ah::SoundData)) return true;
    return false;
  };
  while (!soundTaken() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_TRUE(soundTaken());

  // A fetch takes the process's one link over; in its first progress
  // report the held send is cancelled (twice): the send ends, and the
  // fetch, whose link that end must not touch, goes on to succeed.
  ReceiveReports::clear();
  ReceiveReports::setHook([](int state, int, int) {
    if (state != 1 || !SendReports::ends().empty()) return;
    CarrowCancelSendingFilesViaWiFi();
    CarrowCancelSendingFilesViaWiFi();
    SendReports::waitForEnds(1);
  });
  ASSERT_EQ(startRequest(1, 1, root.path() / "dest", nullptr), 0);
  ASSERT_TRUE(ReceiveReports::waitForEnds(1));
  ReceiveReports::setHook(nullptr);
  EXPECT_EQ(SendReports::ends(), (std::vector<Report>{{2, CARROW_RESULT_CANCELLED_BY_SENDER, 0}}));
  EXPECT_EQ(ReceiveReports::ends(), (std::vector<Report>{{2, 0, 0}}));
  expectSameContent(slot.path(), root.path() / "dest" / kUuidA, "");
  // The held send's link was closed in order by the fetch's start; the
  // fetch's own link in order at its end.
  expectConnectionsEnded(false);
}

TEST_F(WiFiRoundTripTest, AResetOfTheMidiCallbacksLeavesTheWiFiOnes) {
  CarrowResetFileSendCallback();
  CarrowResetFileReceiveCallback();
  expectCleanRoundTrip();
  EXPECT_EQ(checkReportSequence(SendReports::all()), "");
}

TEST_F(WiFiRoundTripTest, RefusedStartsReturnAtOnce) {
  testsupport::ScratchDir content;
  writeExampleContent(content.path(), 1, 1, kUuidA);  // a sound with one waveform and one sample
  const char* dir = content.path().c_str();
  EXPECT_EQ(CarrowSendFilesViaWiFi(1, 1, dir, 1, 0, 1, 1, nullptr, port()), CARROW_RESULT_NOT_SENT);
  EXPECT_EQ(CarrowSendFilesViaWiFi(1, 1, dir, 1, 0, 1, 2, kLoopback, port()), CARROW_RESULT_INVALID_CONTENT);
  EXPECT_EQ(CarrowRequestFilesViaWiFi(1, 1, root.str().c_str(), nullptr, nullptr, port()), CARROW_RESULT_NOT_SENT);
  EXPECT_EQ(CarrowRequestFilesViaWiFi(1, 16384, root.str().c_str(), nullptr, kLoopback, port()),
            CARROW_RESULT_OUT_OF_RANGE);
  CarrowCancelSendingFilesViaWiFi();  // nothing runs: nothing happens
  carrow::FileSenderViaWiFi::sharedInstance().sender().waitUntilIdle();
  EXPECT_TRUE(SendReports::all().empty());
  EXPECT_TRUE(ReceiveReports::all().empty());
  EXPECT_TRUE(role().connections().empty());
  // A cancel of a receive that does not run still reports its end.
  CarrowCancelReceivingFilesViaWiFi();
  ASSERT_TRUE(ReceiveReports::waitForEnds(1));
  EXPECT_EQ(ReceiveReports::ends(), (std::vector<Report>{{2, CARROW_RESULT_CANCELLED_BY_RECEIVER, 0}}));
}

// The instrument's side of the link goes away mid-fetch, in order (FIN)
// or with a reset: the host takes neither as the end; the receive ends
// with 48 on its timeout, 36 s after the last message, and moves nothing.
TEST_F(WiFiRoundTripTest, APeerThatClosesOrResetsMidTransferEndsOnTheTimeout) {
  putExampleProject(simulator, root.path() / "slot", 9, "5f5f5f5f-0000-4000-8000-000000000009");
  const fs::path dest = root.path() / "dest";
  ASSERT_EQ(request(0, 9, dest, "my project"), (Report{2, 0, 0}));
  writeText(dest / "my project" / "marker.txt", "earlier copy");
  const std::set<std::string> before = listTree(dest / "my project");

  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    // The instrument's sixth message waits until the link has gone.
    std::mutex mutex;
    std::condition_variable changed;
    int writes = 0;
    bool held = false, gone = false;
    sc::WritePlan plan;
    plan.pace = [&](const std::function<void()>& write) {
      std::unique_lock lock(mutex);
      if (++writes == 6) {
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return gone; });
      }
      lock.unlock();
      write();
    };
    role().setWritePlan(plan);
    ReceiveReports::clear();
    ASSERT_EQ(startRequest(0, 9, dest, "my project"), 0);
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return held; }));
    }
    ASSERT_TRUE(role().endCurrentConnection(reset));
    {
      std::lock_guard lock(mutex);
      gone = true;
      changed.notify_all();
    }
    // What the instrument wrote before it went is taken by the host's link
    // (its reads stop) and handled.
    for (uint64_t reads = ~uint64_t{0}; reads != WiFiTransport::readsTaken(WiFiTransport::Slot::Receiver);) {
      reads = WiFiTransport::readsTaken(WiFiTransport::Slot::Receiver);
      std::this_thread::sleep_for(100ms);
    }
    carrow::FileReceiverViaWiFi::sharedInstance().receiver().waitUntilIdle();
    clock_->advance(35s);
    carrow::FileReceiverViaWiFi::sharedInstance().receiver().waitUntilIdle();
    EXPECT_TRUE(ReceiveReports::ends().empty()) << "the link's end is not the transfer's end";
    clock_->advance(1s);
    ASSERT_TRUE(ReceiveReports::waitForEnds(1));
    EXPECT_EQ(ReceiveReports::ends(), (std::vector<Report>{{2, CARROW_RESULT_TIMEOUT, 0}}));
    EXPECT_EQ(checkReportSequence(ReceiveReports::all()), "");
    // Nothing half-moved: the earlier copy as it was, no other folder.
    EXPECT_EQ(listTree(dest / "my project"), before);
    for (const auto& entry : fs::directory_iterator(dest)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "my project" || name == "tmp") << name;
    }
    simulator.drain();
    role().setWritePlan({});
  }
  expectCleanRoundTrip();
}

// The instrument closes its side and then resets instead of acknowledging
// a piece: the host's link reports nothing the send acts on, and while the
// send waits for its acknowledge the link's worker sleeps (a wake-up costs
// it a few passes, no more); the send ends with 48 on its timeout.
TEST_F(WiFiRoundTripTest, AnInstrumentThatClosesThenResetsLeavesTheLinkAsleepUntilTheTimeout) {
  testsupport::ScratchDir content;
  const ExampleContent c = writeExampleContent(content.path(), 1, 1, kUuidA);
  std::mutex mutex;
  std::condition_variable changed;
  int writes = 0;
  bool gone = false;
  sc::WritePlan plan;
  plan.pace = [&](const std::function<void()>& write) {
    std::unique_lock lock(mutex);
    if (++writes < 2) {
      lock.unlock();
      write();
      return;
    }
    if (gone) return;
    role().endCurrentConnection(false);
    role().endCurrentConnection(true);
    gone = true;
    changed.notify_all();
  };
  role().setWritePlan(plan);
  ASSERT_EQ(startSend(1, 1, content.path(), c), 0);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return gone; }));
  }
  const auto serverPort = static_cast<std::uint16_t>(port());
  ASSERT_TRUE(wifitest::waitForState([&] { return wifitest::tcpState(0, serverPort) < 0; }))
      << "the reset did not reach the host's link";

  const pid_t worker = WiFiThread::workerThreadForTesting();
  ASSERT_TRUE(wifitest::waitForState([&] { return wifitest::asleepInPoll(worker); }))
      << "the link does not wait (" << WiFiThread::passesForTesting() << " passes so far)";
  const std::uint64_t passes = WiFiThread::passesForTesting();
  clock_->advance(35s);
  carrow::FileSenderViaWiFi::sharedInstance().sender().waitUntilIdle();
  EXPECT_TRUE(SendReports::ends().empty()) << "the link's end is not the transfer's end";
  WiFiLink::shared().wakeThread();
  ASSERT_TRUE(wifitest::waitForState([&] { return WiFiThread::passesForTesting() > passes; }));
  ASSERT_TRUE(wifitest::waitForState([&] { return wifitest::asleepInPoll(worker); }));
  EXPECT_LE(WiFiThread::passesForTesting() - passes, 64u + 1u);
  clock_->advance(1s);
  ASSERT_TRUE(SendReports::waitForEnds(1));
  EXPECT_EQ(SendReports::ends(), (std::vector<Report>{{2, CARROW_RESULT_TIMEOUT, 0}}));
  EXPECT_EQ(role().connections().size(), 1u);
  role().setWritePlan({});
  expectCleanRoundTrip();
}

}  // namespace
}  // namespace transfertest
