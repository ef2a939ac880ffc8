// The simulator on a device of a virtual MIDI system, reached as a host
// reaches it: through a client, an input port on the device's source and an
// output port to its destination.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/midi/midi_platform.h"
#include "sim/content/sysex_assembler.h"
#include "sim/content/simulator.h"
#include "sim/content/virtual_midi_link.h"
#include "tests/sim/content/hand_built.h"

namespace sc = sim::content;
using simtest::Bytes;

namespace {

TEST(SysExAssembler, ReassemblesAcrossPacketsAndSkipsRealTimeBytes) {
  sc::SysExAssembler a;
  std::vector<Bytes> got;
  auto keep = [&](Bytes m) { got.push_back(std::move(m)); };
  a.feed(Bytes{0x90, 0x3C, 0x40, 0xF0, 0x43}, keep);  // a note before: not ours
  a.feed(Bytes{0x20, 0xF8, 0x7F}, keep);              // clock byte inside
  a.feed(Bytes{0x1C, 0xF7, 0xF0, 0x01}, keep);
  a.feed(Bytes{0x80, 0x02, 0xF7}, keep);              // a status byte breaks the second one off
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Bytes{0xF0, 0x43, 0x20, 0x7F, 0x1C, 0xF7}));
  EXPECT_EQ(a.broken(), 1u);
}

class VirtualMidiLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = midi.backend();
    ASSERT_EQ(backend->createClient("test host", [](const plat::midi::Notification&) {}, client), 0);
    ASSERT_EQ(backend->createInputPort(client, "in",
                                       [this](plat::midi::PacketList list) {
                                         std::lock_guard lock(mutex);
                                         lists.emplace_back();
                                         for (const auto& p : list) lists.back().emplace_back(p.bytes.begin(), p.bytes.end());
                                       },
                                       in),
              0);
    ASSERT_EQ(backend->createOutputPort(client, "out", out), 0);
    ASSERT_EQ(backend->connectSource(in, midi.source(link.device(), 0)), 0);
  }
  void TearDown() override { backend->disposeClient(client); }

  // Sends bytes to the device in the given packets (one list).
  void hostSends(const std::vector<Bytes>& packets) {
    std::vector<plat::midi::Packet> list;
    for (const Bytes& p : packets) list.push_back({0, p});
    ASSERT_EQ(backend->send(out, midi.destination(link.device(), 0), list), 0);
  }

  // Everything the host has received, after the simulator and the virtual
  // system have handled what was sent.
  std::vector<std::vector<Bytes>> received() {
    simulator.drain();
    midi.flush();
    std::lock_guard lock(mutex);
    return lists;
  }

  static Bytes joined(const std::vector<std::vector<Bytes>>& ls) {
    Bytes all;
    for (const auto& l : ls)
      for (const Bytes& p : l) all.insert(all.end(), p.begin(), p.end());
    return all;
  }

  plat::midi::virt::VirtualMidi midi;
  sc::ContentSimulator simulator;
  sc::VirtualMidiLink link{simulator, midi, "Test Groovebox"};
  std::shared_ptr<plat::midi::Backend> backend;
  plat::midi::ObjectRef client = 0, in = 0, out = 0;
  std::mutex mutex;
  std::vector<std::vector<Bytes>> lists;
};

TEST_F(VirtualMidiLinkTest, AnswersARequestSentInPiecesWithOnePacketPerMessage) {
  EXPECT_EQ(link.deviceId(), plat::midi::virt::VirtualMidi::deviceId(link.device(), 0));
  // Request for sound 300, split over three packets with a clock byte inside.
  hostSends({{0xF0, 0x43, 0x20}, {0x7F, 0xF8, 0x1C, 0x0C, 0x03}, {0x02, 0x2C, 0xF7}});
  auto ls = received();
  ASSERT_EQ(ls.size(), 1u);
  ASSERT_EQ(ls[0].size(), 1u);
  EXPECT_EQ(ls[0][0].size(), 27u);  // the "nothing to send" header
  EXPECT_EQ((Bytes(ls[0][0].begin() + 8, ls[0][0].begin() + 15)), (Bytes{0x03, 0x02, 0x2C, 0, 0, 0, 0}));
  EXPECT_EQ(simulator.messages().front().size, 10u);
}

TEST_F(VirtualMidiLinkTest, SplitsMessagesOverManyPacketsAndPacketLists) {
  link.setSplit({4, 3});
  hostSends({{0xF0, 0x43, 0x20, 0x7F, 0x1C, 0x0C, 0x03, 0x02, 0x2C, 0xF7}});
  auto ls = received();
  // 27 bytes: 7 packets of at most 4 bytes, in lists of 3 packets.
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_EQ(ls[0].size(), 3u);
  EXPECT_EQ(ls[2].size(), 1u);
  for (const auto& l : ls)
    for (const Bytes& p : l) EXPECT_LE(p.size(), 4u);
  Bytes all = joined(ls);
  ASSERT_EQ(all.size(), 27u);
  EXPECT_EQ(all.front(), 0xF0);
  EXPECT_EQ(all.back(), 0xF7);
}

TEST_F(VirtualMidiLinkTest, InstrumentStartedRequestLeavesFromTheSource) {
  simulator.startRequest(sc::FileType::Element, 5);
  auto ls = received();
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0][0], (Bytes{0xF0, 0x43, 0x20, 0x7F, 0x1C, 0x0C, 0x04, 0x00, 0x05, 0xF7}));
  EXPECT_TRUE(simulator.busy());
}

TEST_F(VirtualMidiLinkTest, BrokenSysExNeverReachesTheSimulator) {
  hostSends({{0xF0, 0x43, 0x20, 0x7F, 0x1C, 0x0C, 0x03, 0x92, 0x2C, 0xF7}});  // 0x92 is a status byte
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(link.brokenMessages(), 1u);
  EXPECT_TRUE(simulator.messages().empty());
}

}  // namespace
