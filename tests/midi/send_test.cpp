/*
 * Sends through the manager and checks the answer, the log and what reached the virtual transport.
 * The fixture connects one instrument before each test, and sendDataBridge takes no device
 * argument, so where a message goes depends on the connection made last. Failures are checked from
 * both sides: the call answers false and no list was sent. The last test listens as the instrument
 * itself to see whether sends from several threads overlap.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/midi/midi_test_support.h"

namespace {

using plat::midi::virt::Query;
using plat::midi::virt::Ref;
using miditest::Bytes;

class SendTest : public miditest::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    device_ = addInstrument();
    connectInstrument(device_);
  }
  Ref device_ = 0;
};

TEST_F(SendTest, AMessageGoesAsOnePacketWithTimeZero) {
  miditest::LogCapture log;
  const std::uint8_t note[] = {0x90, 0x3C, 0x40};
  EXPECT_TRUE(manager_->sendDataBridge(note, 3));
  auto lists = sent();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].destination, midi_->destination(device_, 0));
  ASSERT_EQ(lists[0].packets.size(), 1u);
  EXPECT_EQ(lists[0].packets[0].first, 0u);
  EXPECT_EQ(lists[0].packets[0].second, (Bytes{0x90, 0x3C, 0x40}));
  // The whole output is compared, so a send that logged an extra line would fail; the capture
  // starts after SetUp has connected.
  EXPECT_EQ(log.out(), std::vector<std::string>{"sendData: -> " + plat::midi::virt::VirtualMidi::deviceId(device_, 0)});
}

TEST_F(SendTest, AnEmptyMessageIsSentAsAnEmptyPacket) {
  // A null pointer is accepted when the size is 0, and the packet still goes out, with no bytes in
  // it.
  EXPECT_TRUE(manager_->sendDataBridge(nullptr, 0));
  auto lists = sent();
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].packets.size(), 1u);
  EXPECT_TRUE(lists[0].packets[0].second.empty());
}

TEST_F(SendTest, NothingHandedOverAnswersFalse) {
  const std::uint8_t note[] = {0x90, 0x3C, 0x40};
  {
    SCOPED_TRACE("transport refuses");
    midi_->failQuery(midi_->destination(device_, 0), Query::Send, -9);
    miditest::LogCapture log;
    EXPECT_FALSE(manager_->sendDataBridge(note, 3));
    EXPECT_TRUE(log.has("Error -9 while calling MIDISend for id " + manager_->connectedDeviceId()));
    // The injected failure would otherwise stay on this destination, and the later block that
    // connects to it again could answer false for the wrong reason.
    midi_->clearFailures();
  }
  {
    SCOPED_TRACE("device gone before its removal is handled");
    const Ref other = addInstrument("Other");
    manager_->connectToDevice("Other", plat::midi::virt::VirtualMidi::deviceId(other, 0), "native", std::nullopt);
    midi_->removeDevice(other);
    // Nothing settles between the removal and this send, so the manager may still hold the
    // connection; the send itself has to answer false.
    EXPECT_FALSE(manager_->sendDataBridge(note, 3));
    settle();
  }
  {
    SCOPED_TRACE("after disconnect");
    // The block before moved the connection to another device, so the instrument is connected
    // again to give the disconnect something to end.
    manager_->connectToDevice("Groovebox", plat::midi::virt::VirtualMidi::deviceId(device_, 0), "native", std::nullopt);
    manager_->disconnectDeviceBridge();
    miditest::LogCapture log;
    EXPECT_FALSE(manager_->sendDataBridge(note, 3));
    EXPECT_EQ(log.out(), std::vector<std::string>{"sendData: -> "});
  }
  {
    SCOPED_TRACE("null bytes with a size");
    EXPECT_FALSE(manager_->sendDataBridge(nullptr, 3));
  }
  // Covers all the blocks above: none of their sends left a list behind.
  EXPECT_TRUE(sent().empty());
}

TEST_F(SendTest, AMessageLongerThanOnePacketGoesAsOneListOfFullPackets) {
  // 131080 bytes fill two packets of 65535 and leave 10 for the third.
  Bytes big(65535 * 2 + 10, 0x11);
  big.front() = 0xF0;
  big.back() = 0xF7;
  EXPECT_TRUE(manager_->sendDataBridge(big.data(), static_cast<std::uint32_t>(big.size())));
  auto lists = sent();
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].packets.size(), 3u);
  EXPECT_EQ(lists[0].packets[0].second.size(), 65535u);
  EXPECT_EQ(lists[0].packets[1].second.size(), 65535u);
  EXPECT_EQ(lists[0].packets[2].second.size(), 10u);
  Bytes joined;
  for (const auto& p : lists[0].packets) joined.insert(joined.end(), p.second.begin(), p.second.end());
  // Sizes alone would not show bytes repeated or swapped where packets meet; the joined bytes do.
  EXPECT_EQ(joined, big);
}

TEST_F(SendTest, SendDataToAllOrToOneId) {
  const std::uint8_t note[] = {0x90, 0x3C, 0x40};
  miditest::LogCapture log;
  EXPECT_TRUE(manager_->sendData(note, std::nullopt, std::nullopt));
  // No connected device has this id, so the answer is false, yet the attempt is logged like the
  // first, which names no id and logs null.
  EXPECT_FALSE(manager_->sendData(note, std::string("77:0"), 0));
  EXPECT_TRUE(log.has("sendData: -> null"));
  EXPECT_TRUE(log.has("sendData: -> 77:0"));
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(SendTest, SendsFromSeveralThreadsAreSerialised) {
  std::atomic<int> inside{0}, overlaps{0}, lists{0};
  midi_->attachPeer(device_, [&](Ref, plat::midi::virt::PacketListView list) {
    // fetch_add returns the count before the addition, so anything but 0 means that another send
    // is already inside this callback.
    if (inside.fetch_add(1) != 0) ++overlaps;
    // Keeps the callback busy for a moment, which gives an unguarded second send time to enter.
    for (int spin = 0; spin < 200; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
    EXPECT_EQ(list.size(), 1u);
    ++lists;
    inside.fetch_sub(1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is used
    // by reference and outlives them through the join.
    threads.emplace_back([&, t] {
      const std::uint8_t msg[] = {0xF0, static_cast<std::uint8_t>(t), 0xF7};
      for (int i = 0; i < 200; ++i) EXPECT_TRUE(manager_->sendDataBridge(msg, 3));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(lists.load(), 800);
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
