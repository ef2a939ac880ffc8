// The link's event sequences against a loopback peer that the test drives.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <chrono>

#include "platform/runtime/log.h"
#include "tests/wifi/kernel_view.h"
#include "tests/wifi/link_probe.h"
#include "tests/wifi/loopback_peer.h"
#include "wifi/wifi_thread.h"

namespace {

using wifitest::LinkProbe;
using wifitest::LoopbackListener;
using wifitest::PeerConnection;

// Runs one link at a time against a loopback peer and checks the event sequence for the ways a
// link can start, fail, break and stop. The worker reports through a callback that LinkProbe
// records; the test thread plays the peer, waits for event counts, and mostly stops the link
// before it compares the whole list. A link that was connected ends with Disconnected, while a
// first connect that fails gives SetupError alone. Messages are pulled, not pushed: the worker
// asks with ReadyToSend and sends what the callback copies in, up to the buffer size given here.
constexpr unsigned kBufferSize = 5000;


class WiFiThreadTest : public ::testing::Test {
 protected:
  // Also runs after a failed ASSERT has left a test early, so the worker ends before the probe it
  // reports to is gone.
  void TearDown() override {
    link_.stopThread();
    plat::log::setSinkForTesting(nullptr);
  }

  // Starts the link to the listener and accepts its connection.
  PeerConnection connect() {
    // Set before start(), so that the first event finds a callback. The checks here are EXPECTs
    // because ASSERT can only be used in functions returning void.
    link_.setCallback(LinkProbe::callback());
    EXPECT_TRUE(link_.start("127.0.0.1", listener_.port(), kBufferSize));
    PeerConnection peer = listener_.accept();
    EXPECT_TRUE(peer.valid());
    EXPECT_TRUE(probe_.waitForCount(ThreadState::Connected, 1));
    return peer;
  }

  // Sends message once: the next ReadyToSend copies it in, later ones
  // report nothing.
  void sendOnce(const std::string& message) {
    // The callback runs on the worker after sendOnce() has returned, so it holds its own message
    // and flag, and copies of the lambda share the one flag. The message must fit into
    // kBufferSize, as it is copied without a length check.
    auto pending = std::make_shared<std::atomic<bool>>(true);
    probe_.setReadyToSend([message, pending](unsigned char* data, unsigned long* length) {
      if (pending->exchange(false)) {
        std::memcpy(data, message.data(), message.size());
        *length = message.size();
      }
    });
    // An idle worker sleeps in poll() and would not ask for the message until something else woke
    // it.
    link_.wake();
  }

  LinkProbe probe_;
  LoopbackListener listener_;
  WiFiThread link_;
};

TEST_F(WiFiThreadTest, RefusedConnectRaisesOnlySetupErrorWithTheConnectErrorNumber) {
  const std::uint16_t port = wifitest::closedLoopbackPort();
  link_.setCallback(LinkProbe::callback());
  ASSERT_TRUE(link_.start("127.0.0.1", port, kBufferSize));
  ASSERT_TRUE(probe_.waitForCount(ThreadState::SetupError, 1));
  link_.stopThread();  // joins the ended worker without further events

  const auto events = probe_.events();
  // Neither Connected nor Disconnected: a worker that never connected ends on SetupError, and the
  // join adds nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].state, ThreadState::SetupError);
  ASSERT_EQ(events[0].data.size(), 1u);
  EXPECT_EQ(events[0].data[0], ECONNREFUSED & 0xFF);
}

TEST_F(WiFiThreadTest, MalformedAddressFailsWithSetupError) {
  for (const char* address : {"1.2.3", "256.0.0.1", "127.0.0.1 ", "localhost", ""}) {
    SCOPED_TRACE(address);
    LinkProbe probe;
    WiFiThread link;
    link.setCallback(LinkProbe::callback());
    // start() answers true even for a malformed address; the fault is reported later, as an event.
    // No name is looked up, so localhost fails with EINVAL like the rest.
    ASSERT_TRUE(link.start(address, listener_.port(), kBufferSize));
    ASSERT_TRUE(probe.waitForCount(ThreadState::SetupError, 1));
    link.stopThread();
    const auto events = probe.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data.at(0), EINVAL);
  }
}

TEST_F(WiFiThreadTest, NothingIsSentWhileTheCallbackLeavesTheLengthAtZeroButBytesStillArrive) {
  PeerConnection peer = connect();
  ASSERT_TRUE(peer.write("from the instrument"));
  ASSERT_TRUE(probe_.waitForReceived(19));
  EXPECT_EQ(probe_.received(), "from the instrument");
  EXPECT_GT(probe_.readyToSendCount(), 0u);
  link_.stopThread();

  EXPECT_EQ(probe_.count(ThreadState::Sent), 0u);
  EXPECT_EQ(peer.waitForEnd(), 0);  // an orderly end with no bytes before it
}

TEST_F(WiFiThreadTest, AMessageOfTheWholeBufferLeavesInOneSendWithOneSent) {
  PeerConnection peer = connect();
  std::string message(kBufferSize, '\0');
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7);
  sendOnce(message);
  EXPECT_EQ(peer.read(message.size()), message);
  ASSERT_TRUE(probe_.waitForCount(ThreadState::Sent, 1));
  link_.stopThread();
  EXPECT_EQ(probe_.count(ThreadState::Sent), 1u);
  // The one Sent says it completed the message: nothing is left to write.
  for (const auto& e : probe_.events()) {
    if (e.state == ThreadState::Sent) {
      EXPECT_EQ(e.remaining, 0ul);
    }
  }
}

TEST_F(WiFiThreadTest, ReceivedNeverCarriesMoreThan1024Bytes) {
  PeerConnection peer = connect();
  std::string stream;
  for (int i = 0; i < 10000; ++i) stream += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(peer.write(stream));
  // 10000 bytes need at least 10 Received events, since 9 * 1024 is only 9216.
  ASSERT_TRUE(probe_.waitForReceived(stream.size()));
  for (const auto& event : probe_.events()) {
    if (event.state == ThreadState::Received) {
      EXPECT_GE(event.data.size(), 1u);
      EXPECT_LE(event.data.size(), 1024u);
    }
  }
  EXPECT_EQ(probe_.received(), stream);
}

TEST_F(WiFiThreadTest, AfterAPeerResetTheLinkReconnectsAndSendsTheLastMessageAgainWithoutConnected) {
  PeerConnection first = connect();
  sendOnce("last message");
  ASSERT_EQ(first.read(12), "last message");
  ASSERT_TRUE(probe_.waitForCount(ThreadState::Sent, 1));
  first.reset();

  PeerConnection second = listener_.accept();
  ASSERT_TRUE(second.valid());
  // The callback has no message left at this point, so these bytes come from the link's own copy
  // of the last one sent.
  EXPECT_EQ(second.read(12), "last message");
  ASSERT_TRUE(probe_.waitForCount(ThreadState::Sent, 2));

  // The link goes on over the new connection.
  ASSERT_TRUE(second.write("still here"));
  ASSERT_TRUE(probe_.waitForReceived(10));
  link_.stopThread();

  EXPECT_EQ(probe_.states(), (std::vector<ThreadState>{ThreadState::Connected, ThreadState::Sent, ThreadState::Sent,
                                                       ThreadState::Received, ThreadState::Disconnected}));
}

TEST_F(WiFiThreadTest, AResetWithNobodyListeningAnyMoreEndsWithSetupErrorThenDisconnected) {
  PeerConnection peer = connect();
  // Closed before the reset, or the link could connect again and go on as in the test above.
  listener_.close();
  peer.reset();
  ASSERT_TRUE(probe_.waitForCount(ThreadState::Disconnected, 1));
  const auto events = probe_.events();
  ASSERT_EQ(events.size(), 3u);
  // A failed reconnect reports SetupError like a failed first connect, but then Disconnected as
  // well, since this link had been connected.
  EXPECT_EQ(events[1].state, ThreadState::SetupError);
  EXPECT_EQ(events[1].data.at(0), ECONNREFUSED);
  EXPECT_EQ(events[2].state, ThreadState::Disconnected);
}

TEST_F(WiFiThreadTest, AnOrderlyCloseByThePeerIsNoEvent) {
  PeerConnection peer = connect();
  ASSERT_TRUE(peer.write("bye"));
  peer.close();
  ASSERT_TRUE(probe_.waitForReceived(3));
  // The loop goes on (and waits) until a stop is requested.
  link_.stopThread();
  EXPECT_EQ(probe_.states(), (std::vector<ThreadState>{ThreadState::Connected, ThreadState::Received,
                                                       ThreadState::Disconnected}));
}

// The ways a peer ends its side of an idle connection.
enum class PeerEnd {
  Close,                   // FIN; the link's socket stays half open
  CloseThenReset,          // FIN, then a reset: the link's socket is closed with an error pending
  CloseThenResetOnASend,   // FIN; the peer's kernel answers the link's next message with a reset
  Reset,                   // a reset while still listening: the link connects again
};

// Whatever the peer did, an idle link waits: its worker sleeps in poll()
// and a wake-up costs it at most the few passes it runs before waiting.
// The events stay those of an orderly close (none), of a reset (the last
// message sent again) and, once the connection is gone, of the next send
// (SendingError with the pending error, then Disconnected).
TEST_F(WiFiThreadTest, AfterThePeerEndsTheConnectionTheIdleLinkWaitsInsteadOfSpinning) {
  constexpr std::uint64_t kPassesPerWakeUp = 64 + 1;  // the idle passes before waiting, and the woken one
  struct Case {
    const char* name;
    PeerEnd end;
    std::vector<ThreadState> states;  // after Connected and the first message's Sent
  };
  const Case cases[] = {
      {"close", PeerEnd::Close, {ThreadState::Disconnected}},
      {"close then reset", PeerEnd::CloseThenReset, {ThreadState::SendingError, ThreadState::Disconnected}},
      {"close then reset on a send", PeerEnd::CloseThenResetOnASend,
       {ThreadState::Sent, ThreadState::SendingError, ThreadState::Disconnected}},
      {"reset", PeerEnd::Reset, {ThreadState::Sent, ThreadState::Disconnected}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkProbe probe;
    LoopbackListener listener;
    WiFiThread link;
    const auto sendOnce = [&](const std::string& message) {
      auto pending = std::make_shared<std::atomic<bool>>(true);
      probe.setReadyToSend([message, pending](unsigned char* data, unsigned long* length) {
        if (pending->exchange(false)) {
          std::memcpy(data, message.data(), message.size());
          *length = message.size();
        }
      });
      link.wake();
    };
    link.setCallback(LinkProbe::callback());
    ASSERT_TRUE(link.start("127.0.0.1", listener.port(), kBufferSize));
    PeerConnection peer = listener.accept();
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(probe.waitForCount(ThreadState::Connected, 1));
    sockaddr_in linkSide{};
    socklen_t size = sizeof linkSide;
    ASSERT_EQ(::getpeername(peer.fd(), reinterpret_cast<sockaddr*>(&linkSide), &size), 0);
    const std::uint16_t linkPort = ntohs(linkSide.sin_port);
    sendOnce("hello");
    ASSERT_EQ(peer.read(5), "hello");
    ASSERT_TRUE(probe.waitForCount(ThreadState::Sent, 1));

    const auto linkSocketIs = [&](int state) {
      return wifitest::waitForState([&] { return wifitest::tcpState(linkPort, listener.port()) == state; });
    };
    switch (c.end) {
      case PeerEnd::Close:
        peer.close();
        ASSERT_TRUE(linkSocketIs(wifitest::kTcpCloseWait));
        break;
      case PeerEnd::CloseThenReset:
        ASSERT_EQ(::shutdown(peer.fd(), SHUT_WR), 0);
        ASSERT_TRUE(linkSocketIs(wifitest::kTcpCloseWait));
        peer.reset();
        ASSERT_TRUE(linkSocketIs(-1));
        break;
      case PeerEnd::CloseThenResetOnASend:
        peer.close();
        ASSERT_TRUE(linkSocketIs(wifitest::kTcpCloseWait));
        sendOnce("late");
        ASSERT_TRUE(probe.waitForCount(ThreadState::Sent, 2));
        ASSERT_TRUE(linkSocketIs(-1));
        break;
      case PeerEnd::Reset:
        peer.reset();
        peer = listener.accept();
        ASSERT_TRUE(peer.valid());
        ASSERT_EQ(peer.read(5), "hello");
        ASSERT_TRUE(probe.waitForCount(ThreadState::Sent, 2));
        break;
    }

    const pid_t worker = WiFiThread::workerThreadForTesting();
    ASSERT_TRUE(wifitest::waitForState([&] { return wifitest::asleepInPoll(worker); }))
        << "the idle link does not wait (" << WiFiThread::passesForTesting() << " passes so far)";
    for (int round = 0; round < 3; ++round) {
      const std::uint64_t before = WiFiThread::passesForTesting();
      const std::uint64_t writesBefore = WiFiThread::wakeWritesForTesting();
      link.wake();
      // A worker asleep in poll is woken through its descriptor, once.
      EXPECT_EQ(WiFiThread::wakeWritesForTesting() - writesBefore, 1u);
      ASSERT_TRUE(wifitest::waitForState([&] { return WiFiThread::passesForTesting() > before; }));
      ASSERT_TRUE(wifitest::waitForState([&] { return wifitest::asleepInPoll(worker); }));
      EXPECT_LE(WiFiThread::passesForTesting() - before, kPassesPerWakeUp);
    }

    if (c.end == PeerEnd::CloseThenReset || c.end == PeerEnd::CloseThenResetOnASend) {
      sendOnce("after the end");
      ASSERT_TRUE(probe.waitForCount(ThreadState::Disconnected, 1));
      const auto events = probe.events();
      ASSERT_GE(events.size(), 2u);
      EXPECT_EQ(events[events.size() - 2].data, std::vector<unsigned char>{EPIPE});
    }
    link.stopThread();
    auto expected = std::vector<ThreadState>{ThreadState::Connected, ThreadState::Sent};
    expected.insert(expected.end(), c.states.begin(), c.states.end());
    EXPECT_EQ(probe.states(), expected);
  }
}

// Every message placed and announced with wake() leaves, whenever the wake
// falls: while the worker runs its passes, while it gets ready to wait, or
// while it waits. The delay before each message sweeps across the worker's
// idle passes and its way into poll; a lost wake leaves a message behind
// (the peer sends nothing that would wake the worker otherwise). Wakes of
// a running worker write nothing.
TEST_F(WiFiThreadTest, NoWakeIsLostWhileTheWorkerGoesToSleep) {
  constexpr int kMessages = 3000;
  PeerConnection peer = connect();
  std::mutex mutex;
  std::string waiting;  // the message the next ReadyToSend takes
  probe_.setReadyToSend([&](unsigned char* data, unsigned long* length) {
    std::lock_guard lock(mutex);
    std::memcpy(data, waiting.data(), waiting.size());
    *length = waiting.size();
    waiting.clear();
  });
  const std::uint64_t writesBefore = WiFiThread::wakeWritesForTesting();
  std::uint64_t delay = 1;
  for (int i = 0; i < kMessages; ++i) {
    const std::string message = std::to_string(100000 + i);  // six bytes each
    {
      std::lock_guard lock(mutex);
      waiting = message;
    }
    link_.wake();
    ASSERT_EQ(peer.read(message.size()), message) << "message " << i << " did not leave: a wake was lost";
    // A delay of 0 to about 200 µs, different each time.
    delay = delay * 6364136223846793005ULL + 1442695040888963407ULL;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((delay >> 33) % 200);
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  // At most one write per wake: only the wakes that found the worker
  // waiting wrote.
  const std::uint64_t writes = WiFiThread::wakeWritesForTesting() - writesBefore;
  EXPECT_LE(writes, static_cast<std::uint64_t>(kMessages));
  link_.stopThread();
  EXPECT_EQ(probe_.count(ThreadState::Sent), static_cast<std::size_t>(kMessages));
}

// A stream of wakes to a worker that keeps streaming writes the descriptor
// hardly ever: only a wake that finds it waiting (between two of its
// messages, when the machine stalled it) does; before, every wake wrote.
TEST_F(WiFiThreadTest, WakesOfAStreamingWorkerHardlyEverWriteTheDescriptor) {
  PeerConnection peer = connect();
  std::atomic<int> toSend{2000};
  probe_.setReadyToSend([&](unsigned char* data, unsigned long* length) {
    if (toSend.load() > 0) {
      data[0] = 'x';
      *length = 1;
    }
  });
  probe_.setOnSent([&] { toSend.fetch_sub(1); });
  link_.wake();
  // The worker is busy with the stream; every wake meanwhile finds it running.
  const std::uint64_t writesBefore = WiFiThread::wakeWritesForTesting();
  int wakes = 0;
  while (toSend.load() > 1000) {
    link_.wake();
    ++wakes;
  }
  const std::uint64_t writes = WiFiThread::wakeWritesForTesting() - writesBefore;
  // The worker still streams and calls the callbacks above, which hold
  // this test's locals: it ends before they go.
  link_.stopThread();
  ASSERT_EQ(peer.read(1000).size(), 1000u);
  ASSERT_GT(wakes, 1000);
  EXPECT_LT(writes * 100, static_cast<std::uint64_t>(wakes)) << writes << " writes for " << wakes << " wakes";
}

TEST_F(WiFiThreadTest, StopThreadTwiceEndsOnceWithOneDisconnected) {
  PeerConnection peer = connect();
  link_.stopThread();
  link_.stopThread();
  EXPECT_EQ(probe_.states(), (std::vector<ThreadState>{ThreadState::Connected, ThreadState::Disconnected}));
  EXPECT_EQ(peer.waitForEnd(), 0);
}

TEST_F(WiFiThreadTest, ForceStopResetsThePeerAndReportsNoError) {
  PeerConnection peer = connect();
  link_.forceStopThread();
  // A forced stop resets the connection, where stopThread() gives the peer an orderly end with 0.
  // The worker still reports Disconnected, so a callback sees the end either way.
  EXPECT_EQ(peer.waitForEnd(), ECONNRESET);
  EXPECT_EQ(probe_.states(), (std::vector<ThreadState>{ThreadState::Connected, ThreadState::Disconnected}));
}

TEST_F(WiFiThreadTest, ForceStopReturnsPromptlyWhileTheWorkerIsBlockedInSend) {
  PeerConnection peer = connect();  // the peer never reads
  std::atomic<unsigned long> offered{0};
  probe_.setReadyToSend([&](unsigned char* data, unsigned long* length) {
    std::memset(data, 'x', kBufferSize);
    *length = kBufferSize;
    offered += kBufferSize;
  });
  link_.wake();
  // Wait until the socket buffers are full and sending has stalled.
  std::size_t lastSent = 0;
  // Each turn waits up to 50 ms for one more Sent. Five turns in a row without one, about 250 ms,
  // count as stalled; a single new Sent sets the count back to 0.
  for (int quietRounds = 0; quietRounds < 5;) {
    probe_.waitForCount(ThreadState::Sent, lastSent + 1, std::chrono::milliseconds(50));
    const std::size_t sent = probe_.count(ThreadState::Sent);
    quietRounds = sent == lastSent ? quietRounds + 1 : 0;
    lastSent = sent;
  }
  const auto before = std::chrono::steady_clock::now();
  link_.forceStopThread();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));  // not the 30-second send timeout
  EXPECT_EQ(probe_.count(ThreadState::SendingError), 0u);
  EXPECT_EQ(probe_.states().back(), ThreadState::Disconnected);
  EXPECT_EQ(peer.waitForEnd(), ECONNRESET);
}

// A send that stays blocked past the send timeout (a peer that never
// reads) raises SendingError with the error number, then Disconnected, and
// the worker ends. The timeout is the kernel's, in real time: shortened
// here from 30 s.
TEST_F(WiFiThreadTest, ASendBlockedPastTheSendTimeoutRaisesSendingErrorThenDisconnected) {
  // The setting is static and would reach later tests, so it is withdrawn as soon as the link is
  // connected. It must be set before connect(), and the running link keeps it: the 20 s wait below
  // is shorter than the normal 30 s timeout.
  WiFiThread::setSendTimeoutForTesting(std::chrono::milliseconds(300));
  PeerConnection peer = connect();  // the peer never reads
  WiFiThread::setSendTimeoutForTesting(std::chrono::milliseconds(0));
  probe_.setReadyToSend([&](unsigned char* data, unsigned long* length) {
    std::memset(data, 'x', kBufferSize);
    *length = kBufferSize;
  });
  link_.wake();
  ASSERT_TRUE(probe_.waitForCount(ThreadState::Disconnected, 1, std::chrono::seconds(20)));
  const auto events = probe_.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 2].state, ThreadState::SendingError);
  const int error = events[events.size() - 2].data.empty() ? 0 : events[events.size() - 2].data.at(0);
  // A socket send that runs into its timeout gives EAGAIN or EWOULDBLOCK, which POSIX allows to be
  // one number or two.
  EXPECT_TRUE(error == EAGAIN || error == EWOULDBLOCK) << error;
  EXPECT_EQ(events.back().state, ThreadState::Disconnected);
  EXPECT_EQ(probe_.count(ThreadState::SendingError), 1u);
  link_.stopThread();
}

TEST_F(WiFiThreadTest, APortAbove65535UsesItsLow16Bits) {
  link_.setCallback(LinkProbe::callback());
  // 65536 * 3 is 196608, whose low 16 bits are zero, so a listener on port 40000 is started as
  // 236608 and must still be reached.
  ASSERT_TRUE(link_.start("127.0.0.1", 65536 * 3 + listener_.port(), kBufferSize));
  PeerConnection peer = listener_.accept();
  EXPECT_TRUE(peer.valid());
  EXPECT_TRUE(probe_.waitForCount(ThreadState::Connected, 1));
}

TEST_F(WiFiThreadTest, StoppingFromInsideTheCallbackIsRefusedWithoutDeadlock) {
  std::vector<std::string> lines;
  // The sink is called on the worker for the refused stops, while the test thread reads the lines
  // at the end.
  std::mutex linesMutex;
  plat::log::setSinkForTesting([&](plat::log::Stream, const std::string& line) {
    std::lock_guard lock(linesMutex);
    lines.push_back(line);
  });
  PeerConnection peer = connect();
  std::atomic<int> attempts{0};
  probe_.setReadyToSend([&](unsigned char*, unsigned long*) {
    // Only the first ReadyToSend tries, so exactly two lines are expected however often the link
    // asks.
    if (attempts++ == 0) {
      link_.stopThread();
      link_.forceStopThread();
    }
  });
  link_.wake();
  ASSERT_TRUE(peer.write("x"));
  ASSERT_TRUE(probe_.waitForReceived(1));  // the worker went on after the refused stops
  link_.stopThread();
  EXPECT_EQ(probe_.states().back(), ThreadState::Disconnected);
  std::lock_guard lock(linesMutex);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("### stopThread refused"), std::string::npos);
  EXPECT_NE(lines[1].find("### forceStopThread refused"), std::string::npos);
}

TEST_F(WiFiThreadTest, EventsWithoutACallbackAreDropped) {
  ASSERT_TRUE(link_.start("127.0.0.1", listener_.port(), kBufferSize));
  PeerConnection peer = listener_.accept();
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(peer.write("unseen"));
  link_.stopThread();
  EXPECT_TRUE(probe_.events().empty());
}

TEST_F(WiFiThreadTest, AStartWithAWorkerOrAZeroBufferIsRefused) {
  // A refused start leaves the link free: connect() starts the same object right after.
  EXPECT_FALSE(link_.start("127.0.0.1", listener_.port(), 0));
  PeerConnection peer = connect();
  EXPECT_FALSE(link_.start("127.0.0.1", listener_.port(), kBufferSize));
  EXPECT_FALSE(link_.startThread());
  EXPECT_FALSE(listener_.accept(std::chrono::milliseconds(100)).valid());
}

TEST_F(WiFiThreadTest, DummyStartProbesWithoutCallbacks) {
  link_.setCallback(LinkProbe::callback());
  // The outcome comes back only as the return value, for the closed port and the malformed address
  // too, although a callback is set.
  EXPECT_TRUE(link_.dummyStart("127.0.0.1", listener_.port()));
  EXPECT_FALSE(link_.dummyStart("127.0.0.1", wifitest::closedLoopbackPort()));
  EXPECT_FALSE(link_.dummyStart("not an address", listener_.port()));
  EXPECT_TRUE(probe_.events().empty());
}

}  // namespace
