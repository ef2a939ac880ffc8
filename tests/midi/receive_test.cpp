/*
 * Drives the receive path of a `MIDIManager` from a virtual instrument: bytes leave the
 * instrument's source cut into packets and lists, are put back together into whole messages, and
 * reach the registered callbacks. Those callbacks write to the shared `Recorder`. A test registers
 * callbacks, sends, waits with `settle()` and only then compares a snapshot, because delivery
 * happens on other threads. Callbacks are plain functions that capture nothing, so those that call
 * back into the manager reach it through file-level pointers, which their tests set before
 * registering and reset at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/midi/midi_test_support.h"

namespace {

using plat::midi::virt::Packet;
using plat::midi::virt::Ref;
using miditest::Bytes;
using miditest::Received;
using miditest::Recorder;

class ReceiveTest : public miditest::ManagerTest {
 protected:
  // The order matters: the base set-up comes first, the device must exist before it can be
  // connected, and `source_` is looked up from `device_`.
  void SetUp() override {
    ManagerTest::SetUp();
    device_ = addInstrument();
    connectInstrument(device_);
    source_ = midi_->source(device_, 0);
  }
  // A failed ASSERT here returns from this helper only, so the calling test carries on without the
  // wait and then fails on its own checks.
  void fromInstrument(const Bytes& bytes, std::size_t packetSize = 256, std::size_t perList = 1) {
    ASSERT_TRUE(midi_->sendFromSource(source_, bytes, packetSize, perList));
    settle();
  }
  Ref device_ = 0;
  Ref source_ = 0;
};

// The internal callback is registered second and still silences the external one, so the flag
// decides who hears a message, not the order of registration.
TEST_F(ReceiveTest, InternalCallbacksPauseExternalOnesAndRunOnTheReceiveThread) {
  manager_->registerCallback(miditest::externalReceiver, true);
  manager_->registerCallback(miditest::internalReceiver, false);
  fromInstrument({0x90, 0x3C, 0x40});
  EXPECT_EQ(Recorder::get().receivedSnapshot(),
            (std::vector<Received>{{"internal", miditest::kReceiveThread, 0, {0x90, 0x3C, 0x40}}}));

  // The reset drops the first message, so the next comparison sees only what arrives after the
  // removal. The external callback is not registered again; it simply resumes.
  Recorder::get().reset();
  manager_->removeReceiptCallback(miditest::internalReceiver);
  fromInstrument({0xF0, 0x43, 0x10, 0xF7});
  EXPECT_EQ(Recorder::get().receivedSnapshot(),
            (std::vector<Received>{{"external", miditest::kReceiptQueue, 0, {0xF0, 0x43, 0x10, 0xF7}}}));
}

// Nothing waits between the sends, so messages may pile up on their way to the queue. The last
// byte carries the index, which exposes a swap, a loss or a buffer shared between deliveries.
TEST_F(ReceiveTest, ExternalCallbacksGetCopiesInArrivalOrder) {
  manager_->registerCallback(miditest::externalReceiver, true);
  for (std::uint8_t i = 0; i < 50; ++i) {
    ASSERT_TRUE(midi_->sendFromSource(source_, Bytes{0xB0, 0x07, i}, 3));
  }
  settle();
  auto got = Recorder::get().receivedSnapshot();
  ASSERT_EQ(got.size(), 50u);
  for (std::uint8_t i = 0; i < 50; ++i) EXPECT_EQ(got[i].bytes, (Bytes{0xB0, 0x07, i}));
}

TEST_F(ReceiveTest, RegisteringOneFunctionTwiceKeepsTheFirstRegistration) {
  manager_->registerCallback(miditest::externalReceiver, true);
  // Had this call replaced the first, the message would be recorded on the receive thread; had it
  // added a second entry, two messages would be recorded.
  manager_->registerCallback(miditest::externalReceiver, false);
  fromInstrument({0x90, 0x3C, 0x40});
  auto got = Recorder::get().receivedSnapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].thread, miditest::kReceiptQueue) << "still external";
}

TEST_F(ReceiveTest, SysExArrivesWholeWhateverThePacketsAndLists) {
  manager_->registerCallback(miditest::internalReceiver, false);
  Bytes sysex(3017);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  // The mask keeps the filling below 0x80, so no byte inside reads as a status byte: index 127
  // gives 0x7F and index 128 gives 0x00. The loop stops one short to leave the closing 0xF7 alone.
  for (std::size_t i = 1; i + 1 < sysex.size(); ++i) sysex[i] = static_cast<std::uint8_t>(i & 0x7F);
  struct Split {
    std::size_t packet, perList;
  };
  // 256-byte packets one per list, two per list, longer packets than 256
  // bytes (their tails count), and the whole message as one packet.
  for (Split s : {Split{256, 1}, Split{256, 2}, Split{1000, 3}, Split{3017, 1}}) {
    SCOPED_TRACE(s.packet);
    Recorder::get().reset();
    fromInstrument(sysex, s.packet, s.perList);
    auto got = Recorder::get().receivedSnapshot();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, sysex);
  }
}

TEST_F(ReceiveTest, PacketsOfOneListAreParsedInOrderWithTheirOwnBoundaries) {
  manager_->registerCallback(miditest::internalReceiver, false);
  // The first packet holds a complete message and the opening of a SysEx; the second closes that
  // SysEx and adds another message. Three messages come out of two packets, the middle one joined
  // across the boundary.
  const Bytes a{0x90, 0x3C, 0x40, 0xF0, 0x01}, b{0x02, 0xF7, 0xB0, 0x07, 0x7F};
  const Packet list[] = {{10, a}, {20, b}};
  ASSERT_TRUE(midi_->sendFromSource(source_, plat::midi::virt::PacketListView(list)));
  settle();
  std::vector<Bytes> got;
  for (const auto& r : Recorder::get().receivedSnapshot()) got.push_back(r.bytes);
  EXPECT_EQ(got, (std::vector<Bytes>{{0x90, 0x3C, 0x40}, {0xF0, 0x01, 0x02, 0xF7}, {0xB0, 0x07, 0x7F}}));
}

TEST_F(ReceiveTest, BrokenSysExWritesItsDiagnostic) {
  manager_->registerCallback(miditest::internalReceiver, false);
  miditest::LogCapture log;
  // 0x90 arrives while the SysEx is open and breaks it. The diagnostic counts that byte too, hence
  // 144 at the end and length 3, and carries the time of the packet that broke it, 1234 rather
  // than 5. The 0x02 left over is then delivered alone.
  const Bytes a{0xF0, 0x01}, b{0x90, 0x02};
  const Packet list[] = {{5, a}, {1234, b}};
  ASSERT_TRUE(midi_->sendFromSource(source_, plat::midi::virt::PacketListView(list)));
  settle();
  EXPECT_TRUE(log.has("SysEx is Broken: [240, 1, 144]  \n length: 3 \n timeStamp: 1234"));
  auto got = Recorder::get().receivedSnapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, (Bytes{0x02}));
}

TEST_F(ReceiveTest, ALongBrokenSysExsLineShowsItsLengthAndFirstBytesOnly) {
  manager_->registerCallback(miditest::internalReceiver, false);
  miditest::LogCapture log;
  // The 20000 bytes plus the 0x90 that breaks them give the length of 20001. The line is cut to
  // its first bytes, so the 0x90 (144) shows only in the length.
  Bytes a(20000, 0x11);
  a[0] = 0xF0;
  const Bytes b{0x90, 0x3C, 0x64};
  const Packet list[] = {{5, a}, {6, b}};
  ASSERT_TRUE(midi_->sendFromSource(source_, plat::midi::virt::PacketListView(list)));
  settle();
  EXPECT_TRUE(log.has("SysEx is Broken: [240, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, ...]  \n"
                      " length: 20001 \n timeStamp: 6"));
}

// A receive callback that tries to register from inside its call.
std::shared_ptr<hollin::MIDIManager> gReentrantManager;
std::atomic<int> gReentrantCalls{0};
// Registered as internal, so it runs on the receive thread in the middle of a delivery. All three
// registration calls must return at once for the send below to be reached.
void reentrantReceiver(std::uint64_t, std::uint64_t, std::uint8_t*) {
  ++gReentrantCalls;
  gReentrantManager->registerCallback(miditest::externalReceiver, true);
  gReentrantManager->removeReceiptCallback(miditest::internalReceiver);
  gReentrantManager->registerConnectionUpdateCallback(miditest::updateB);
  // Sending from inside a callback is allowed.
  const std::uint8_t ack[] = {0xF0, 0x7E, 0xF7};
  gReentrantManager->sendDataBridge(ack, 3);
}

TEST_F(ReceiveTest, RegistrationFromInsideACallbackIsRefusedNotHung) {
  // Set before registering, since the callback uses the pointer without checking it.
  gReentrantManager = manager_;
  gReentrantCalls = 0;  // counted afresh in each repetition of the test
  manager_->registerCallback(reentrantReceiver, false);
  miditest::LogCapture log;
  fromInstrument({0x90, 0x3C, 0x40});
  EXPECT_EQ(gReentrantCalls.load(), 1);
  EXPECT_TRUE(log.has("HollinAddReceiptCallback refused: called while this thread delivers a callback"));
  EXPECT_TRUE(log.has("HollinRemoveReceiptCallback refused: called while this thread delivers a callback"));
  EXPECT_TRUE(log.has("HollinAddConnectionUpdateCallback refused: called while this thread delivers a callback"));
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].packets[0].second, (Bytes{0xF0, 0x7E, 0xF7}));

  // Nothing was registered: the next message reaches only the internal one.
  fromInstrument({0x90, 0x3C, 0x00});
  EXPECT_EQ(gReentrantCalls.load(), 2);
  EXPECT_TRUE(Recorder::get().receivedSnapshot().empty());
  // Removed before the pointer is reset, or a later message would call through a null pointer.
  manager_->removeReceiptCallback(reentrantReceiver);
  gReentrantManager.reset();
}

// A receive callback that disconnects: the connection's last owner lets go
// inside the delivery, on the receive thread, while the rest of the packet
// and the lists after it are still being handed to its input port.
std::shared_ptr<hollin::MIDIManager> gDisconnectingManager;
// Weak, so that the test's own reference does not keep the connection alive and hide the moment
// its last owner lets go.
std::weak_ptr<hollin::ConnectedDevice> gConnectionSeenInside;
std::atomic<bool> gConnectionGoneInside{false};
// Records first, so a further call after the disconnect would show up as an extra message. The
// expiry is read before returning, while the delivery is still on the stack.
void disconnectingReceiver(std::uint64_t ts, std::uint64_t size, std::uint8_t* m) {
  miditest::internalReceiver(ts, size, m);
  gDisconnectingManager->disconnectDeviceBridge();
  gConnectionGoneInside = gConnectionSeenInside.expired();
}

TEST_F(ReceiveTest, ACallbackThatDisconnectsEndsTheConnectionWhileTheRestOfTheBurstGoesByUnheard) {
  gDisconnectingManager = manager_;
  gConnectionSeenInside = manager_->connection(manager_->connectedDeviceId());
  // Without this check, a connection that was never there would also count as gone inside the
  // callback.
  ASSERT_FALSE(gConnectionSeenInside.expired());
  manager_->registerCallback(disconnectingReceiver, false);
  // Two messages in the first packet, and more packets of the same list and
  // lists after it, all in one burst (one delivery on the receive thread).
  Bytes burst;
  // Eight messages of three bytes make 24 bytes. Cut into packets of 6 that is four packets of two
  // messages, sent as two lists of two, so a message is left over in the same packet, in the same
  // list and in the next one.
  for (std::uint8_t i = 0; i < 8; ++i) burst.insert(burst.end(), {0xF0, i, 0xF7});
  ASSERT_TRUE(midi_->sendFromSource(source_, burst, 6, 2));
  settle();
  std::vector<Bytes> got;
  for (const auto& r : Recorder::get().receivedSnapshot()) got.push_back(r.bytes);
  EXPECT_EQ(got, (std::vector<Bytes>{{0xF0, 0x00, 0xF7}})) << "only the message whose callback disconnected";
  EXPECT_TRUE(gConnectionGoneInside.load()) << "the connection was freed inside its own delivery";
  EXPECT_EQ(midi_->portCount(), 0u);
  EXPECT_EQ(midi_->connectionsTo(source_), 0u);
  // The manager connects again and hears the instrument.
  manager_->removeReceiptCallback(disconnectingReceiver);
  manager_->registerCallback(miditest::internalReceiver, false);
  connectInstrument(device_);
  fromInstrument({0x90, 0x3C, 0x40});
  // The recorder was not reset, so the message from before the disconnect is still at index 0 and
  // the new one is at index 1.
  ASSERT_EQ(Recorder::get().receivedSnapshot().size(), 2u);
  EXPECT_EQ(Recorder::get().receivedSnapshot()[1].bytes, (Bytes{0x90, 0x3C, 0x40}));
  gDisconnectingManager.reset();
}

// The callback stays registered throughout, so the silence comes from the closed connection alone.
TEST_F(ReceiveTest, AClosedConnectionDeliversNothingMore) {
  manager_->registerCallback(miditest::internalReceiver, false);
  manager_->disconnectDeviceBridge();
  fromInstrument({0x90, 0x3C, 0x40});
  EXPECT_TRUE(Recorder::get().receivedSnapshot().empty());
}

TEST_F(ReceiveTest, ANewConnectionStartsIdleAndWithTheCurrentCallbacks) {
  manager_->registerCallback(miditest::internalReceiver, false);
  fromInstrument({0xF0, 0x01, 0x02});  // left open
  // Connects to the same device again with no disconnect in between and no new registration. Had
  // the parser state carried over, the next bytes would complete F0 01 02 03 F7; instead 03 F7
  // arrives by itself, through the callback registered earlier.
  manager_->connectToDevice("Groovebox", plat::midi::virt::VirtualMidi::deviceId(device_, 0), "native", std::nullopt);
  fromInstrument({0x03, 0xF7});
  std::vector<Bytes> got;
  for (const auto& r : Recorder::get().receivedSnapshot()) got.push_back(r.bytes);
  EXPECT_EQ(got, (std::vector<Bytes>{{0x03, 0xF7}})) << "the open SysEx died with the old connection";
}

}  // namespace
