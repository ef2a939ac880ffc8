// The sender and receiver on their own queues, over a fake link: the
// 36-second timeout on the runtime clock, an instrument that answers at
// once, a host cancel racing queued messages, callbacks that call back in,
// and every host call from several threads at once; the path-independent
// ones both with every message through the queue and over a link that
// lets the transfer answer on its delivering thread, which has cases of
// its own: an answer taken there only when nothing is queued, and a
// timeout that comes while a message is handled there.
#include <gtest/gtest.h>

#include <carrow.h>

#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include "platform/runtime/semaphore.h"
#include "tests/support/manual_clock_fixture.h"
#include "transfer/engine/file_receiver.h"
#include "transfer/engine/file_sender.h"
#include "tests/transfer/support/content_dir.h"
#include "tests/transfer/support/fake_transport.h"
#include "tests/transfer/support/instrument_messages.h"
#include "tests/transfer/support/report_recorder.h"

namespace transfertest {
namespace {

using namespace std::chrono_literals;
using carrow::FileReceiver;
using carrow::FileSender;
using instrument::Bytes;
using SendReports = ReportRecorder<1>;
using ReceiveReports = ReportRecorder<2>;

// Eleven bytes, a length no other message in these tests has, so the responders below recognise it
// by size alone and leave it unanswered.
const Bytes kCancelRequest = {0xF0, 0x43, 0x10, 0x7F, 0x1C, 0x0C, 0x01, 0x10, 0x01, 0x01, 0xF7};

class TransferShellTest : public testsupport::ManualClockTest {
 protected:
  void SetUp() override {
    ManualClockTest::SetUp();
    // The recorders are reached through static functions, which a plain C callback needs, so
    // reports of an earlier test would still be there without this.
    SendReports::clear();
    ReceiveReports::clear();
  }

  template <typename Transfer>
  std::unique_ptr<Transfer> make(FakeTransport*& link, CarrowTransferCallback callback) {
    auto transport = std::make_unique<FakeTransport>();
    transport->setAnswersOnDeliveringThread(here_);
    link = transport.get();
    auto transfer = std::make_unique<Transfer>(std::move(transport), "test.Transfer");
    transfer->setCallback(callback);
    return transfer;
  }

  testsupport::ScratchDir dir;
  bool here_ = false;  // links let the transfer answer on their delivering thread
};

// Parameter: whether the links let the transfer answer on their
// delivering thread.
class TransferShellBothPaths : public TransferShellTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TransferShellTest::SetUp();
    here_ = GetParam();
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, TransferShellBothPaths, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "OnTheDeliveringThread" : "ThroughTheQueue";
                         });

TEST_P(TransferShellBothPaths, SendTimesOutAfter36SecondsOnTheRuntimeClock) {
  FakeTransport* link = nullptr;
  auto sender = make<FileSender>(link, &SendReports::callback);
  ASSERT_EQ(sender->sendFilesInDirectory(dir.str().c_str(), 3, 1, 0, 0, 0, 0), 0);
  sender->waitUntilIdle();
  EXPECT_TRUE(link->receiving());
  clock_->advance(35s);
  sender->waitUntilIdle();
  EXPECT_TRUE(SendReports::ends().empty());
  clock_->advance(1s);
  sender->waitUntilIdle();
  EXPECT_EQ(link->sent().back(), kCancelRequest);
  EXPECT_EQ(SendReports::all(), (std::vector<Report>{{0, 0, 0}, {2, CARROW_RESULT_TIMEOUT, 0}}));
  EXPECT_FALSE(link->receiving());
  EXPECT_EQ(clock_->pendingAlarms(), 0u);
}

TEST_P(TransferShellBothPaths, EveryAcknowledgeRestartsTheReceiveTimeout) {
  FakeTransport* link = nullptr;
  auto receiver = make<FileReceiver>(link, &ReceiveReports::callback);
  ASSERT_EQ(receiver->requestFiles(0, 3, dir.str("dest").c_str(), "p"), 0);
  clock_->advance(30s);
  link->deliver(instrument::dumpHeader(0x02, 0x00, 0x03, 1, 0, 0, {}));
  receiver->waitUntilIdle();
  ASSERT_EQ(link->sent().size(), 2u);  // request, acknowledge
  clock_->advance(35s);
  receiver->waitUntilIdle();
  EXPECT_TRUE(ReceiveReports::ends().empty());
  clock_->advance(1s);
  receiver->waitUntilIdle();
  EXPECT_EQ(ReceiveReports::ends(), (std::vector<Report>{{2, CARROW_RESULT_TIMEOUT, 0}}));
}

TEST_P(TransferShellBothPaths, AnInstrumentThatAnswersAtOnceIsHeard) {
  FakeTransport* link = nullptr;
  auto sender = make<FileSender>(link, &SendReports::callback);
  link->setResponder([](const Bytes& sent, FakeTransport& l) { l.deliver(instrument::ack(0, sent)); });
  ASSERT_EQ(sender->sendFilesInDirectory(dir.str().c_str(), 3, 1, 0, 0, 0, 0), 0);
  sender->waitUntilIdle();
  EXPECT_EQ(SendReports::all(), (std::vector<Report>{{0, 0, 0}, {2, 0, 0}}));

  auto receiver = make<FileReceiver>(link, &ReceiveReports::callback);
  link->setResponder([](const Bytes& sent, FakeTransport& l) {
    if (sent.size() == 10) l.deliver(instrument::nothingToSend(sent[6], sent[7], sent[8]));
  });
  ASSERT_EQ(receiver->requestFiles(1, 9, dir.str("dest").c_str(), nullptr), 0);
  receiver->waitUntilIdle();
  EXPECT_EQ(ReceiveReports::all(), (std::vector<Report>{{0, 0, 0}, {2, CARROW_RESULT_NOTHING_TO_SEND, 0}}));
}

TEST_P(TransferShellBothPaths, MessagesTooShortForTheirKindAreIgnored) {
  FakeTransport* sendLink = nullptr;
  FakeTransport* receiveLink = nullptr;
  auto sender = make<FileSender>(sendLink, &SendReports::callback);
  auto receiver = make<FileReceiver>(receiveLink, &ReceiveReports::callback);
  ASSERT_EQ(sender->sendFilesInDirectory(dir.str().c_str(), 3, 1, 0, 0, 0, 0), 0);
  ASSERT_EQ(receiver->requestFiles(3, 1, dir.str("dest").c_str(), nullptr), 0);
  const Bytes ack = instrument::ackFor(0, 0x05, 0x00, 0x01, 0);
  for (size_t size = 0; size < ack.size(); ++size) {
    const Bytes cut(ack.begin(), ack.begin() + static_cast<long>(size));
    sendLink->deliver(cut);
    receiveLink->deliver(cut);
  }
  sender->waitUntilIdle();
  receiver->waitUntilIdle();
  EXPECT_EQ(sendLink->sent().size(), 1u);
  EXPECT_EQ(receiveLink->sent().size(), 1u);
  EXPECT_TRUE(sender->isSending());
  EXPECT_TRUE(receiver->isArmed());
  sendLink->deliver(ack);  // the whole one ends the send
  sender->waitUntilIdle();
  EXPECT_EQ(SendReports::ends(), (std::vector<Report>{{2, 0, 0}}));
  receiver->cancelReceivingFiles();
  receiver->waitUntilIdle();
  clock_->advance(36s);
  receiver->waitUntilIdle();
}

TEST_F(TransferShellTest, HostCancelOvertakesMessagesAlreadyQueued) {
  FakeTransport* link = nullptr;
  auto receiver = make<FileReceiver>(link, &ReceiveReports::callback);

  // The state-0 callback holds the receiver's queue until released, so the
  // header below is queued before the cancel and handled after it.
  std::promise<void> entered;
  std::promise<void> release;
  // A shared_future can be copied along with the hook that captures it; a plain future could not.
  std::shared_future<void> released = release.get_future().share();
  ReceiveReports::setHook([&entered, released](int state, int, int) {
    // The end report comes through this hook as well, and a second set_value() on the same promise
    // would throw.
    if (state != 0) return;
    entered.set_value();
    released.wait();
  });
  ASSERT_EQ(receiver->requestFiles(1, 4, dir.str("dest").c_str(), nullptr), 0);
  // Only once the callback is known to hold the queue is the header sure to wait behind it.
  entered.get_future().wait();
  link->deliver(instrument::dumpHeader(0x03, 0x00, 0x04, 0, 0, 0, {}));
  // This has to return while the queue is still held; if it waited for the queue, the release
  // below would never be reached.
  receiver->cancelReceivingFiles();
  release.set_value();
  receiver->waitUntilIdle();
  receiver->waitUntilIdle();  // the reports queued by the last step

  const auto sent = link->sent();
  ASSERT_EQ(sent.size(), 2u);
  // Offset 11 holds the result of an acknowledge, after the three address bytes.
  EXPECT_EQ(sent[1][11], 1);  // the header is refused: the cancel came first
  EXPECT_EQ(ReceiveReports::all(), (std::vector<Report>{{0, 0, 0}, {2, CARROW_RESULT_CANCELLED_BY_RECEIVER, 0}}));
  EXPECT_FALSE(receiver->isArmed());

  // The next request works, and a cancel without a receive still reports.
  ReceiveReports::clear();
  receiver->cancelReceivingFiles();
  receiver->waitUntilIdle();
  EXPECT_EQ(ReceiveReports::all(), (std::vector<Report>{{2, CARROW_RESULT_CANCELLED_BY_RECEIVER, 0}}));
}

TEST_P(TransferShellBothPaths, CallbacksRunOnTheTransferThreadAndMayStartTheNextTransfer) {
  FakeTransport* link = nullptr;
  auto sender = make<FileSender>(link, &SendReports::callback);
  link->setResponder([](const Bytes& sent, FakeTransport& l) {
    if (sent.size() != 11) l.deliver(instrument::ack(0, sent));
  });
  std::atomic<int> restarts{0};
  std::atomic<int> secondStart{-1};
  const std::string path = dir.str();
  SendReports::setHook([&](int state, int, int) {
    if (state == 2 && restarts.fetch_add(1) == 0) {
      // From inside the callback, on the sender's own thread.
      secondStart = sender->sendFilesInDirectory(path.c_str(), 3, 2, 0, 0, 0, 0);
    }
  });
  ASSERT_EQ(sender->sendFilesInDirectory(path.c_str(), 3, 1, 0, 0, 0, 0), 0);
  for (int i = 0; i < 4; ++i) sender->waitUntilIdle();
  EXPECT_EQ(secondStart.load(), 0);
  EXPECT_EQ(SendReports::all(), (std::vector<Report>{{0, 0, 0}, {2, 0, 0}, {0, 0, 0}, {2, 0, 0}}));
  for (std::thread::id id : SendReports::callingThreads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_P(TransferShellBothPaths, HostCallsFromManyThreadsAtOnce) {
  FakeTransport* sendLink = nullptr;
  FakeTransport* receiveLink = nullptr;
  auto sender = make<FileSender>(sendLink, &SendReports::callback);
  auto receiver = make<FileReceiver>(receiveLink, &ReceiveReports::callback);
  // The instrument answers every other message at once, from the link.
  std::atomic<int> turn{0};
  sendLink->setResponder([&](const Bytes& sent, FakeTransport& l) {
    if (sent.size() != 11 && turn.fetch_add(1) % 2 == 0) l.deliver(instrument::ack(0, sent));
  });
  writeText(dir.path() / "sound.xml", soundXml(1));
  const std::string path = dir.str();
  const std::string dest = dir.str("dest");

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      sender->sendFilesInDirectory(path.c_str(), 1, static_cast<uint16_t>(i % 100), 1, 0, 0, 0);
      if (i % 3 == 0) sender->cancelSendingFiles();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      receiver->requestFiles(1, static_cast<uint16_t>(i % 100), dest.c_str(), nullptr);
      if (i % 2 == 0) receiver->cancelReceivingFiles();
      sender->prepareToSendFiles(i % 2 == 0, path.c_str());
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      sendLink->deliver(instrument::ackFor(0, 0x03, 0x00, 0x01, 0));
      receiveLink->deliver(instrument::dumpHeader(0x03, 0x00, 0x01, 0, 0, 0, {}));
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 50 && !stop; ++i) clock_->advance(36s);
  });
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();

  // Whatever still runs ends; then every transfer that started has ended
  // exactly once.
  sender->cancelSendingFiles();
  receiver->cancelReceivingFiles();
  for (int i = 0; i < 3; ++i) {
    sender->waitUntilIdle();
    receiver->waitUntilIdle();
  }
  clock_->advance(36s);
  sender->waitUntilIdle();
  receiver->waitUntilIdle();
  auto count = [](const std::vector<Report>& reports, int state) {
    return std::count_if(reports.begin(), reports.end(), [&](const Report& r) { return r.state == state; });
  };
  const auto sends = SendReports::all();
  EXPECT_GT(count(sends, 0), 0);
  EXPECT_EQ(count(sends, 0), count(sends, 2));
  const auto receives = ReceiveReports::all();
  EXPECT_GT(count(receives, 0), 0);
  // Receive cancels without a receive report an end of their own.
  EXPECT_LE(count(receives, 0), count(receives, 2));
  EXPECT_FALSE(sender->isSending());
  EXPECT_FALSE(receiver->isArmed());
}

TEST_F(TransferShellTest, AnAnswerFindingTheQueueIdleIsTakenOnTheDeliveringThread) {
  here_ = true;
  FakeTransport* link = nullptr;
  auto receiver = make<FileReceiver>(link, &ReceiveReports::callback);
  ASSERT_EQ(receiver->requestFiles(0, 3, dir.str("dest").c_str(), "p"), 0);
  receiver->waitUntilIdle();
  ASSERT_EQ(link->senders().size(), 1u);
  EXPECT_NE(link->senders()[0], std::this_thread::get_id());  // the request went out from the queue
  // Idle queue: the acknowledge of the header goes out from this thread,
  // within the delivery.
  link->deliver(instrument::dumpHeader(0x02, 0x00, 0x03, 1, 0, 0, {}));
  ASSERT_EQ(link->senders().size(), 2u);
  EXPECT_EQ(link->senders()[1], std::this_thread::get_id());
}

// A host call's step ends on the queue, and so does its count among what a
// message must not overtake: an answer that comes right after it (here
// from the state-0 callback, the next task on the queue, while the host's
// thread may still be waking up from its call) is taken within its
// delivery, not handed to the queue (where every answer after it would
// follow it, each one finding the one before still running).
TEST_F(TransferShellTest, AnAnswerRightAfterAHostCallIsTakenWithinItsDelivery) {
  here_ = true;
  FakeTransport* link = nullptr;
  auto receiver = make<FileReceiver>(link, &ReceiveReports::callback);
  int taken = 0;  // on the receiver's queue only, read after it is idle
  ReceiveReports::setHook([&](int state, int, int) {
    if (state != 0) return;
    const size_t before = link->sent().size();
    link->deliver(instrument::dumpHeader(0x02, 0x00, 0x03, 1, 0, 0, {}));
    if (link->sent().size() == before + 1) ++taken;  // acknowledged within the delivery
  });
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(receiver->requestFiles(0, 3, dir.str("dest").c_str(), "p"), 0);
    for (int j = 0; j < 3; ++j) receiver->waitUntilIdle();
    receiver->cancelReceivingFiles();
    for (int j = 0; j < 3; ++j) receiver->waitUntilIdle();
  }
  EXPECT_EQ(taken, kRounds);
}

TEST_F(TransferShellTest, AMessageOnTheDeliveringThreadWaitsBehindWhatIsQueued) {
  here_ = true;
  FakeTransport* link = nullptr;
  auto receiver = make<FileReceiver>(link, &ReceiveReports::callback);
  // The state-0 callback queues a cancel and holds the queue until
  // released: the header delivered meanwhile must wait behind the cancel.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ReceiveReports::setHook([&entered, released, r = receiver.get()](int state, int, int) {
    if (state != 0) return;
    r->cancelReceivingFiles();
    entered.set_value();
    released.wait();
  });
  ASSERT_EQ(receiver->requestFiles(1, 4, dir.str("dest").c_str(), nullptr), 0);
  entered.get_future().wait();
  link->deliver(instrument::dumpHeader(0x03, 0x00, 0x04, 0, 0, 0, {}));
  EXPECT_EQ(link->sent().size(), 1u);  // not handled within the delivery
  release.set_value();
  for (int i = 0; i < 3; ++i) receiver->waitUntilIdle();
  const auto sent = link->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1][11], 1);  // the header is refused: the cancel came first
  EXPECT_EQ(ReceiveReports::all(), (std::vector<Report>{{0, 0, 0}, {2, CARROW_RESULT_CANCELLED_BY_RECEIVER, 0}}));
  EXPECT_FALSE(receiver->isArmed());
}

TEST_F(TransferShellTest, ATimeoutDuringAStepOnTheDeliveringThreadIsDroppedWhenTheStepRestartsIt) {
  here_ = true;
  FakeTransport* link = nullptr;
  auto receiver = make<FileReceiver>(link, &ReceiveReports::callback);
  ASSERT_EQ(receiver->requestFiles(0, 3, dir.str("dest").c_str(), "p"), 0);
  receiver->waitUntilIdle();
  // The acknowledge of the header is sent from inside the step, before the
  // step restarts the timeout: the 36 seconds pass right then, and the
  // timer's action runs on the queue while the step still holds the
  // machine.
  link->setResponder([&](const Bytes&, FakeTransport&) {
    clock_->advance(36s);
    std::this_thread::sleep_for(20ms);  // the queue takes the timeout meanwhile
  });
  link->deliver(instrument::dumpHeader(0x02, 0x00, 0x03, 1, 0, 0, {}));
  link->setResponder(nullptr);
  for (int i = 0; i < 3; ++i) receiver->waitUntilIdle();
  EXPECT_TRUE(ReceiveReports::ends().empty());
  EXPECT_TRUE(receiver->isArmed());
  // The restarted timeout still ends it, once.
  clock_->advance(35s);
  receiver->waitUntilIdle();
  EXPECT_TRUE(ReceiveReports::ends().empty());
  clock_->advance(1s);
  for (int i = 0; i < 3; ++i) receiver->waitUntilIdle();
  EXPECT_EQ(ReceiveReports::ends(), (std::vector<Report>{{2, CARROW_RESULT_TIMEOUT, 0}}));
}

}  // namespace
}  // namespace transfertest
