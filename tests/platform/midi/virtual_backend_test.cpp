/*
 * Drives the virtual MIDI system from both sides: VirtualMidi plays the hardware, plugging
 * devices, sending from sources and injecting failures, while its Backend plays the application
 * with clients, ports, connections and sends. Notifications and incoming lists are handled on
 * threads of their own, so tests call midi.flush() before reading what a handler recorded; a send
 * to a destination reaches the attached peer on the calling thread. The later tests press on order
 * and byte integrity under bursts, several senders and ports cut off during delivery. The last two
 * check which backend openBackend picks.
 */
#include "platform/midi/virtual/virtual_midi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/midi/midi_test_support.h"
#include "platform/midi/backend_selection.h"
#include "platform/midi/midi_platform.h"

namespace {

using plat::midi::virt::DeviceConfig;
using plat::midi::virt::EntityConfig;
using plat::midi::virt::Query;
using plat::midi::virt::Ref;
using plat::midi::virt::VirtualMidi;
using miditest::Bytes;
namespace st = plat::midi::status;
namespace mid = plat::midi::message_id;
namespace ot = plat::midi::object_type;

class VirtualMidiTest : public ::testing::Test {
 protected:
  // Drains what is still queued while the fixture's members are alive for the handlers that use
  // them.
  void TearDown() override { midi.flush(); }

  // Declared before the system, which may still run handlers as it ends.
  struct Seen {
    plat::midi::Notification n;
    std::string thread;
  };
  // The notification handler appends to seen under this lock. Tests read seen without it, so a
  // flush has to come first and nothing may be posted in between.
  std::mutex mutex;
  std::vector<Seen> seen;

  VirtualMidi midi;
  std::shared_ptr<plat::midi::Backend> backend = midi.backend();

  // Creates a client whose handler stores each notification with the label of the thread it ran
  // on. It uses EXPECT because gtest's ASSERT macros need a function that returns void.
  plat::midi::ObjectRef makeClient() {
    plat::midi::ObjectRef client = 0;
    EXPECT_EQ(backend->createClient("test", [this](const plat::midi::Notification& n) {
      std::lock_guard lock(mutex);
      seen.push_back({n, miditest::threadLabel()});
    }, client), st::kOk);
    return client;
  }
};

TEST_F(VirtualMidiTest, DevicesEntitiesAndEndpointsAreEnumerableAtOnce) {
  DeviceConfig config;
  config.name = "Box";
  config.driver = "drv";
  // The fields are name, sources, destinations and the network flag. The device thus has 1 + 2 = 3
  // destinations: number 0 belongs to the first entity, 1 and 2 to the second.
  config.entities = {EntityConfig{"", 1, 1, false}, EntityConfig{"Box Port 2", 0, 2, true}};
  Ref dev = midi.addDevice(config);

  ASSERT_EQ(backend->numberOfDestinations(), 3u);
  // An index one past the end answers 0, the same value that stands for no object.
  EXPECT_EQ(backend->destination(3), 0u);
  ASSERT_EQ(backend->numberOfEntities(dev), 2u);
  const Ref e0 = backend->deviceEntity(dev, 0), e1 = backend->deviceEntity(dev, 1);
  EXPECT_EQ(backend->deviceEntity(dev, 2), 0u);
  EXPECT_EQ(backend->entityDestination(e1, 1), backend->destination(2));
  EXPECT_EQ(backend->entitySource(e1, 0), 0u) << "the second entity has no source";

  plat::midi::ObjectRef entity = 0, device = 0;
  ASSERT_EQ(backend->endpointEntity(backend->destination(1), entity), st::kOk);
  EXPECT_EQ(entity, e1);
  ASSERT_EQ(backend->entityDevice(entity, device), st::kOk);
  EXPECT_EQ(device, dev);

  std::string name, driver;
  ASSERT_EQ(backend->displayName(backend->destination(0), name), st::kOk);
  EXPECT_EQ(name, "Box") << "an entity without a name shows the device's";
  ASSERT_EQ(backend->displayName(backend->destination(1), name), st::kOk);
  EXPECT_EQ(name, "Box Port 2");
  ASSERT_EQ(backend->driverName(dev, driver), st::kOk);
  EXPECT_EQ(driver, "drv");
  // Starts as true so that the false expected for the first entity must have been written by the
  // call.
  bool network = true;
  ASSERT_EQ(backend->isNetworkSession(e0, network), st::kOk);
  EXPECT_FALSE(network);
  ASSERT_EQ(backend->isNetworkSession(e1, network), st::kOk);
  EXPECT_TRUE(network);

  EXPECT_EQ(backend->endpointEntity(9999, entity), st::kObjectNotFound);
  // entity still held e1 from the lookup above, so the 0 shows that a failing call clears its
  // output.
  EXPECT_EQ(entity, 0u);
  EXPECT_EQ(VirtualMidi::deviceId(dev, 1), std::to_string(dev) + ":1");
}

TEST_F(VirtualMidiTest, PlugAndUnplugPostNotificationsOnTheNotificationThread) {
  makeClient();
  Ref dev = midi.addDevice({});
  Ref entity = midi.addEntity(dev, {});
  ASSERT_TRUE(midi.removeEntity(entity));
  ASSERT_TRUE(midi.removeDevice(dev));
  // The second removal finds nothing and must post nothing either; the total of 8 below would give
  // it away.
  EXPECT_FALSE(midi.removeDevice(dev));
  EXPECT_EQ(backend->numberOfDestinations(), 0u) << "gone at once, before the notification";
  midi.flush();

  std::vector<std::tuple<int, Ref, int, Ref, int>> records;
  for (const Seen& s : seen) {
    EXPECT_EQ(s.thread, miditest::kNotifyThread);
    // Setup changed carries no object to compare, so it is left out of the records and only
    // counted at the end.
    if (s.n.messageId == mid::kSetupChanged) continue;
    records.emplace_back(s.n.messageId, s.n.parent, s.n.parentType, s.n.child, s.n.childType);
  }
  // Only the entity added by addEntity has records of its own. The one a default DeviceConfig
  // brings arrives and leaves with its device, without a line for it.
  const std::vector<std::tuple<int, Ref, int, Ref, int>> expected = {
      {mid::kObjectAdded, 0, ot::kOther, dev, ot::kDevice},
      {mid::kObjectAdded, dev, ot::kDevice, entity, ot::kEntity},
      {mid::kObjectRemoved, dev, ot::kDevice, entity, ot::kEntity},
      {mid::kObjectRemoved, 0, ot::kOther, dev, ot::kDevice},
  };
  EXPECT_EQ(records, expected);
  EXPECT_EQ(seen.size(), 8u) << "each change is followed by setup changed";
}

TEST_F(VirtualMidiTest, AClientHearsOnlyOfChangesMadeWhileItExists) {
  Ref before = midi.addDevice({});
  makeClient();
  midi.removeDevice(before);
  midi.flush();
  // Two notifications are the removal and its setup changed; the adding of the device, made before
  // the client existed, is not replayed.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].n.messageId, mid::kObjectRemoved);
}

TEST_F(VirtualMidiTest, PropertyChangesAndOtherMessagesArePosted) {
  makeClient();
  Ref dev = midi.addDevice({});
  const Ref entity = midi.entity(dev, 0);
  // Gets the notifications of the new device out of the way, so that the indexes below count from
  // the first property change.
  midi.flush();
  seen.clear();
  ASSERT_TRUE(midi.setNetworkSession(entity, true));
  ASSERT_TRUE(midi.setName(midi.destination(dev, 0), "Renamed"));
  ASSERT_TRUE(midi.setDriver(dev, "other"));
  midi.postIOError(dev, -42);
  midi.postMessage(mid::kThruConnectionsChanged);
  midi.flush();
  // Three property changes and two posted messages make exactly five: unlike plugging, none of
  // them is followed by setup changed.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].n.propertyName, "apple.midirtp.session");
  EXPECT_EQ(seen[0].n.object, entity);
  EXPECT_EQ(seen[0].n.objectType, ot::kEntity);
  EXPECT_EQ(seen[1].n.propertyName, "name");
  EXPECT_EQ(seen[1].n.objectType, ot::kDestination);
  EXPECT_EQ(seen[2].n.propertyName, "driver");
  EXPECT_EQ(seen[3].n.messageId, mid::kIOError);
  EXPECT_EQ(seen[3].n.errorCode, -42);
  EXPECT_EQ(seen[3].n.driverDevice, dev);
  EXPECT_EQ(seen[4].n.messageId, mid::kThruConnectionsChanged);

  std::string name;
  // The changes are not just announced; the backend's own queries answer with the new values.
  backend->displayName(midi.destination(dev, 0), name);
  EXPECT_EQ(name, "Renamed");
  bool network = false;
  backend->isNetworkSession(entity, network);
  EXPECT_TRUE(network);
}

TEST_F(VirtualMidiTest, InjectedFailuresAnswerTheirStatusUntilCleared) {
  Ref dev = midi.addDevice({});
  const Ref dest = midi.destination(dev, 0), entity = midi.entity(dev, 0);
  plat::midi::ObjectRef client = makeClient(), in = 0, out = 0;
  backend->createInputPort(client, "in", [](plat::midi::PacketList) {}, in);
  backend->createOutputPort(client, "out", out);

  // A failure is tied to an object and a query together, so dest can carry three at once. Each
  // gets its own status, which would expose an answer taken from the wrong pair.
  midi.failQuery(dest, Query::EndpointEntity, -101);
  midi.failQuery(entity, Query::EntityDevice, -102);
  midi.failQuery(dest, Query::DisplayName, -103);
  midi.failQuery(dev, Query::Driver, -104);
  midi.failQuery(entity, Query::NetworkSession, -105);
  midi.failQuery(midi.source(dev, 0), Query::ConnectSource, -106);
  midi.failQuery(dest, Query::Send, -107);

  plat::midi::ObjectRef ref = 0;
  std::string text;
  bool flag = false;
  const Bytes bytes{0x90, 0x3C, 0x40};
  const plat::midi::Packet packet{0, bytes};
  EXPECT_EQ(backend->endpointEntity(dest, ref), -101);
  EXPECT_EQ(backend->entityDevice(entity, ref), -102);
  EXPECT_EQ(backend->displayName(dest, text), -103);
  EXPECT_EQ(backend->driverName(dev, text), -104);
  EXPECT_EQ(backend->isNetworkSession(entity, flag), -105);
  EXPECT_EQ(backend->connectSource(in, midi.source(dev, 0)), -106);
  EXPECT_EQ(backend->send(out, dest, {&packet, 1}), -107);

  // Status 0 lifts this one failure and leaves the others in place until clearFailures. No peer is
  // attached, and the send still answers kOk.
  midi.failQuery(dest, Query::Send, 0);
  EXPECT_EQ(backend->send(out, dest, {&packet, 1}), st::kOk);
  midi.clearFailures();
  EXPECT_EQ(backend->endpointEntity(dest, ref), st::kOk);
  EXPECT_EQ(backend->connectSource(in, midi.source(dev, 0)), st::kOk);
}

TEST_F(VirtualMidiTest, PeerReceivesEveryListOnTheSendingThread) {
  Ref dev = midi.addDevice({});
  const Ref dest = midi.destination(dev, 0);
  std::vector<std::pair<Ref, std::vector<Bytes>>> got;
  std::thread::id peerThread;
  // The callback writes to locals of this test by reference, which is why it is detached at the
  // end of the test.
  midi.attachPeer(dev, [&](Ref d, plat::midi::virt::PacketListView list) {
    std::vector<Bytes> packets;
    for (const auto& p : list) packets.emplace_back(p.bytes.begin(), p.bytes.end());
    got.emplace_back(d, packets);
    peerThread = std::this_thread::get_id();
  });
  plat::midi::ObjectRef client = makeClient(), out = 0;
  ASSERT_EQ(backend->createOutputPort(client, "out", out), st::kOk);

  const Bytes a{0x90, 0x3C, 0x40}, b{0xF0, 0x01, 0xF7};
  const plat::midi::Packet list[] = {{0, a}, {5, b}};
  ASSERT_EQ(backend->send(out, dest, list), st::kOk);
  // The peer ran inside send itself, so got can be read here without a flush.
  EXPECT_EQ(peerThread, std::this_thread::get_id());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, dest);
  EXPECT_EQ(got[0].second, (std::vector<Bytes>{a, b}));

  EXPECT_EQ(backend->send(out, midi.source(dev, 0), list), st::kWrongEndpointType);
  EXPECT_EQ(backend->send(out + 1000, dest, list), st::kInvalidPort);
  // One byte over the limit, the smallest packet that must be refused.
  const Bytes huge(plat::midi::kMaxPacketLength + 1, 0);
  const plat::midi::Packet tooLong{0, huge};
  EXPECT_EQ(backend->send(out, dest, {&tooLong, 1}), st::kPacketTooLong);
  ASSERT_EQ(backend->disposePort(out), st::kOk);
  EXPECT_EQ(backend->send(out, dest, list), st::kInvalidPort) << "a disposed port sends nothing";
  midi.detachPeer(dev);
  // Still the single list from the first send: none of the refused sends got through to the peer.
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(VirtualMidiTest, SourceBytesReachConnectedInputPortsOnTheReceiveThreadAsSplit) {
  Ref dev = midi.addDevice({});
  const Ref src = midi.source(dev, 0);
  plat::midi::ObjectRef client = makeClient(), in = 0, other = 0;
  std::vector<std::vector<std::pair<std::uint64_t, Bytes>>> lists;
  std::vector<std::string> threads;
  backend->createInputPort(client, "in", [&](plat::midi::PacketList list) {
    std::vector<std::pair<std::uint64_t, Bytes>> packets;
    for (const auto& p : list) packets.emplace_back(p.timestamp, Bytes(p.bytes.begin(), p.bytes.end()));
    lists.push_back(packets);
    threads.push_back(miditest::threadLabel());
  }, in);
  int otherCalls = 0;
  backend->createInputPort(client, "other", [&](plat::midi::PacketList) { ++otherCalls; }, other);
  ASSERT_EQ(backend->connectSource(in, src), st::kOk);
  EXPECT_EQ(backend->connectSource(in, midi.destination(dev, 0)), st::kWrongEndpointType);
  EXPECT_EQ(midi.connectionsTo(src), 1u);

  const Bytes bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Cuts the bytes into packets of 4, at most 2 to a list, all stamped 99. Ten bytes give packets
  // of 4, 4 and 2, hence one list of two packets and one of a single packet.
  ASSERT_TRUE(midi.sendFromSource(src, bytes, 4, 2, 99));
  midi.flush();
  using P = std::pair<std::uint64_t, Bytes>;
  const std::vector<std::vector<P>> expected = {{P{99, {1, 2, 3, 4}}, P{99, {5, 6, 7, 8}}}, {P{99, {9, 10}}}};
  EXPECT_EQ(lists, expected);
  EXPECT_EQ(threads, (std::vector<std::string>{miditest::kReceiveThread, miditest::kReceiveThread}));
  EXPECT_EQ(otherCalls, 0) << "a port hears only the sources connected to it";

  const Bytes huge(plat::midi::kMaxPacketLength + 1, 0);
  const plat::midi::Packet tooLong{0, huge};
  // Both calls are refused, the first for its packet length and the second because a destination
  // cannot act as a source.
  EXPECT_FALSE(midi.sendFromSource(src, plat::midi::virt::PacketListView(&tooLong, 1)));
  EXPECT_FALSE(midi.sendFromSource(midi.destination(dev, 0), bytes, 4));

  ASSERT_EQ(backend->disconnectSource(in, src), st::kOk);
  // Disconnecting twice is reported as an error of its own rather than accepted silently.
  EXPECT_EQ(backend->disconnectSource(in, src), st::kNotConnected);
  lists.clear();
  midi.sendFromSource(src, bytes, 10);
  midi.flush();
  EXPECT_TRUE(lists.empty());

  backend->connectSource(in, src);
  midi.removeDevice(dev);
  EXPECT_EQ(midi.connectionsTo(src), 0u) << "unplugging ends the connections to its sources";
}

// Sends from two sources in a burst (from two threads, and from inside a
// handler) reach each connected port in the order of each source's sends,
// with their own bytes, however many sends one hand-over carries.
TEST_F(VirtualMidiTest, BurstsFromSeveralSourcesKeepTheirOrderAndTheirBytes) {
  const Ref first = midi.addDevice({}), second = midi.addDevice({});
  const Ref a = midi.source(first, 0), b = midi.source(second, 0);
  plat::midi::ObjectRef client = makeClient(), onlyA = 0, both = 0;
  struct Heard {
    std::vector<Bytes> lists;
  } heardA, heardBoth;
  const Bytes echo{0xF0, 0x7D, 0xF7};
  // Joins the packets of one list into one byte string, so that each list can be compared with the
  // send it came from.
  auto record = [](Heard& h, plat::midi::PacketList list) {
    Bytes joined;
    for (const auto& p : list) joined.insert(joined.end(), p.bytes.begin(), p.bytes.end());
    h.lists.push_back(joined);
  };
  backend->createInputPort(client, "a", [&](plat::midi::PacketList list) {
    record(heardA, list);
    // A handler may send; that list comes after everything already sent.
    if (heardA.lists.size() == 5) midi.sendFromSource(a, echo, 256);
  }, onlyA);
  backend->createInputPort(client, "both", [&](plat::midi::PacketList list) { record(heardBoth, list); }, both);
  ASSERT_EQ(backend->connectSource(onlyA, a), st::kOk);
  ASSERT_EQ(backend->connectSource(both, a), st::kOk);
  ASSERT_EQ(backend->connectSource(both, b), st::kOk);

  // Builds message i of a source: 1 to 700 bytes, for example 4 bytes for i = 19 (703 % 700 + 1).
  // The first byte tells the source and is at most 0x7F, so no message can be mistaken for the
  // echo, which begins with 0xF0.
  auto message = [](Ref source, int i) {
    Bytes m(static_cast<std::size_t>(1 + (i * 37) % 700), static_cast<std::uint8_t>(i & 0x7F));
    m.front() = static_cast<std::uint8_t>(source & 0x7F);
    return m;
  };
  constexpr int kSends = 300;
  std::thread fromB([&] {
    // Packets of 256 bytes, up to 8 to a list, hold 2048 bytes. The longest message has 700, so
    // every send stays one list and the lists can be matched one to one.
    for (int i = 0; i < kSends; ++i) ASSERT_TRUE(midi.sendFromSource(b, message(b, i), 256, 8));
  });
  for (int i = 0; i < kSends; ++i) ASSERT_TRUE(midi.sendFromSource(a, message(a, i), 256, 8));
  fromB.join();
  midi.flush();

  std::vector<Bytes> expectedA;
  for (int i = 0; i < kSends; ++i) expectedA.push_back(message(a, i));
  // "a" hears a's sends in order, and the echo somewhere after the fifth.
  std::vector<Bytes> withoutEcho = heardA.lists;
  const auto at = std::find(withoutEcho.begin(), withoutEcho.end(), echo);
  ASSERT_NE(at, withoutEcho.end());
  // Five lists had been recorded when the echo was sent, so it cannot stand earlier. How many more
  // come first depends on how far the senders had got.
  EXPECT_GE(at - withoutEcho.begin(), 5);
  withoutEcho.erase(at);
  EXPECT_EQ(withoutEcho, expectedA);
  // "both" hears both sources: each in its own order, all bytes intact.
  std::vector<Bytes> ofA, ofB;
  for (const Bytes& l : heardBoth.lists) {
    if (l == echo) continue;
    ASSERT_FALSE(l.empty());
    (l.front() == (a & 0x7F) ? ofA : ofB).push_back(l);
  }
  EXPECT_EQ(ofA, expectedA);
  std::vector<Bytes> expectedB;
  for (int i = 0; i < kSends; ++i) expectedB.push_back(message(b, i));
  EXPECT_EQ(ofB, expectedB);
  // 300 lists from each source and the echo, 601 in all; the echo is heard here too because it was
  // sent from a.
  EXPECT_EQ(heardBoth.lists.size(), static_cast<std::size_t>(2 * kSends + 1));
}

// A burst larger than the kept buffers (2 MB) arrives whole, and the sends
// after it, handed over in fresh buffers, arrive intact too.
TEST_F(VirtualMidiTest, ALargeBurstAndTheSendsAfterItArriveIntact) {
  const Ref dev = midi.addDevice({});
  const Ref src = midi.source(dev, 0);
  plat::midi::ObjectRef client = makeClient(), in = 0;
  Bytes heard;
  std::size_t lists = 0;
  backend->createInputPort(client, "in", [&](plat::midi::PacketList list) {
    ++lists;
    for (const auto& p : list) heard.insert(heard.end(), p.bytes.begin(), p.bytes.end());
  }, in);
  ASSERT_EQ(backend->connectSource(in, src), st::kOk);
  // Three bytes beyond 2 MB, so the last packet and the last list are partly filled.
  Bytes large(2 * 1024 * 1024 + 3);
  // The pattern begins 0, 16, 32, 49: neighbouring bytes differ, so bytes lost or shifted by a few
  // places show in the comparison.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>((i * 131) >> 3);
  ASSERT_TRUE(midi.sendFromSource(src, large, 256, 4));
  midi.flush();
  // Each list holds 4 packets of 256 bytes, 1024 in all. Rounding up, 2097155 bytes need 2049
  // lists, the last with 3 bytes.
  EXPECT_EQ(lists, (large.size() + 1023) / 1024);
  EXPECT_EQ(heard, large);
  for (int round = 0; round < 3; ++round) {
    heard.clear();
    // The round number sits in the middle byte, so bytes left over from the round before would not
    // compare equal.
    const Bytes small{0xF0, static_cast<std::uint8_t>(round), 0xF7};
    ASSERT_TRUE(midi.sendFromSource(src, small, 2));
    midi.flush();
    EXPECT_EQ(heard, small) << "round " << round;
  }
}

// A port that a handler disconnects, or that another thread disposes,
// hears nothing sent after that, also what was already waiting behind the
// list being handled; connected again it hears what comes next.
TEST_F(VirtualMidiTest, APortCutOffDuringADeliveryHearsNoneOfTheListsBehind) {
  const Ref dev = midi.addDevice({});
  const Ref src = midi.source(dev, 0);
  plat::midi::ObjectRef client = makeClient(), quitter = 0, witness = 0;
  std::vector<std::uint8_t> heardByQuitter, heardByWitness;
  backend->createInputPort(client, "quitter", [&](plat::midi::PacketList list) {
    heardByQuitter.push_back(list[0].bytes[0]);
    // quitter is captured by reference because createInputPort fills it in only after the handler
    // has been made. The list with 3 is recorded before the disconnect, so it is the last one
    // heard.
    if (list[0].bytes[0] == 3) backend->disconnectSource(quitter, src);
  }, quitter);
  backend->createInputPort(client, "witness", [&](plat::midi::PacketList list) {
    heardByWitness.push_back(list[0].bytes[0]);
  }, witness);
  ASSERT_EQ(backend->connectSource(quitter, src), st::kOk);
  ASSERT_EQ(backend->connectSource(witness, src), st::kOk);
  // One send of ten lists: all of them wait together behind the first.
  const Bytes tenLists{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // One byte to a packet and one packet to a list turn the ten bytes into ten lists.
  ASSERT_TRUE(midi.sendFromSource(src, tenLists, 1, 1));
  midi.flush();
  EXPECT_EQ(heardByQuitter, (Bytes{0, 1, 2, 3}));
  EXPECT_EQ(heardByWitness, tenLists) << "the other port hears the whole burst";

  ASSERT_EQ(backend->connectSource(quitter, src), st::kOk);
  heardByQuitter.clear();
  ASSERT_TRUE(midi.sendFromSource(src, Bytes{10, 11}, 1, 1));
  midi.flush();
  EXPECT_EQ(heardByQuitter, (Bytes{10, 11})) << "connected again, it hears what comes next";
}

// Many senders' bursts from several sources, with flushes and ports that
// come and go and one that a handler disconnects: each port hears each of
// its sources' lists once, in order, with their bytes. Run under
// ThreadSanitizer too.
TEST_F(VirtualMidiTest, ManySendersBurstsWhilePortsComeAndGo) {
  constexpr int kSources = 4;
  constexpr int kSends = 2000;
  std::vector<Ref> sources;
  for (int i = 0; i < kSources; ++i) sources.push_back(midi.source(midi.addDevice({}), 0));
  // Every 64-byte packet begins with its source's number and its send's.
  auto message = [](int source, int i) {
    // The length runs from 2 to 901 bytes, never less than 2, so the first packet always has room
    // for both the source's and the send's number.
    Bytes m(static_cast<std::size_t>(2 + (i * 53 + source * 11) % 900));
    for (std::size_t k = 0; k < m.size(); ++k) {
      m[k] = static_cast<std::uint8_t>(k % 64 == 0 ? source : k % 64 == 1 ? i & 0x7F : (k * 7 + static_cast<std::size_t>(i)) & 0xFF);
    }
    return m;
  };
  // Every list a handler hears, joined, per source (on the receive queue only).
  struct Heard {
    std::vector<Bytes> of[kSources];
  };
  auto record = [](Heard& h, plat::midi::PacketList list) {
    Bytes joined;
    for (const auto& p : list) joined.insert(joined.end(), p.bytes.begin(), p.bytes.end());
    // The first byte serves as the index. It is in range because lists are cut at multiples of 64
    // bytes, where message() puts the source number, 0 to 3.
    h.of[joined.at(0)].push_back(joined);
  };
  plat::midi::ObjectRef client = makeClient(), all = 0, quitter = 0;
  Heard heardByAll, heardByQuitter;
  std::atomic<bool> quitterDisconnected{false};
  int heardAfterDisconnect = 0;
  backend->createInputPort(client, "all", [&](plat::midi::PacketList list) { record(heardByAll, list); }, all);
  backend->createInputPort(client, "quitter", [&](plat::midi::PacketList list) {
    // The flag is set only after the disconnect has returned, so any call that finds it set is one
    // that should not have come.
    if (quitterDisconnected.load()) ++heardAfterDisconnect;
    record(heardByQuitter, list);
    // Checked after recording, so the 40th list is still heard and becomes the last.
    if (heardByQuitter.of[0].size() == 40) {
      backend->disconnectSource(quitter, sources[0]);
      quitterDisconnected = true;
    }
  }, quitter);
  for (Ref s : sources) ASSERT_EQ(backend->connectSource(all, s), st::kOk);
  ASSERT_EQ(backend->connectSource(quitter, sources[0]), st::kOk);

  std::atomic<int> sendersLeft{kSources};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSources; ++s) {
    // s is captured by value, since the loop changes it while the threads already started go on
    // using it.
    senders.emplace_back([&, s] {
      for (int i = 0; i < kSends; ++i) {
        // Lists of 1 to 8 packets of up to 64 bytes.
        ASSERT_TRUE(midi.sendFromSource(sources[static_cast<std::size_t>(s)], message(s, i), 64,
                                        static_cast<std::size_t>(1 + i % 8)));
        if (i % 64 == 0) std::this_thread::yield();
      }
      sendersLeft.fetch_sub(1);
    });
  }
  // Meanwhile ports come and go on source 1, and flushes return while the
  // streams go on.
  int flushes = 0;
  // Tested at the end, so at least one port comes and goes even if the senders finish first.
  do {
    plat::midi::ObjectRef passing = 0;
    backend->createInputPort(client, "passing", [](plat::midi::PacketList) {}, passing);
    backend->connectSource(passing, sources[1]);
    midi.flush();
    ++flushes;
    ASSERT_EQ(backend->disposePort(passing), st::kOk);
  } while (sendersLeft.load() != 0);
  // The senders are joined before the flush; a flush made earlier could miss lists sent after it.
  for (auto& t : senders) t.join();
  midi.flush();
  EXPECT_GT(flushes, 0);

  for (int s = 0; s < kSources; ++s) {
    // The bytes of each send, cut into its lists as the sender cut them.
    std::vector<Bytes> expected;
    for (int i = 0; i < kSends; ++i) {
      const Bytes m = message(s, i);
      // Cuts as the sender did. For source 0 and i = 9 the message has 479 bytes and a list takes
      // 2 packets, 128 bytes, which gives lists of 128, 128, 128 and 95.
      const std::size_t listBytes = 64 * static_cast<std::size_t>(1 + i % 8);
      for (std::size_t at = 0; at < m.size(); at += listBytes) {
        expected.emplace_back(m.begin() + static_cast<std::ptrdiff_t>(at),
                              m.begin() + static_cast<std::ptrdiff_t>(std::min(m.size(), at + listBytes)));
      }
    }
    EXPECT_EQ(heardByAll.of[s], expected) << "source " << s;
    if (s == 0) {
      // Must hold before the comparison below, which checks the lists heard against the first 40
      // expected: no gap, no repeat, then silence.
      ASSERT_EQ(heardByQuitter.of[0].size(), 40u);
      EXPECT_TRUE(std::equal(heardByQuitter.of[0].begin(), heardByQuitter.of[0].end(), expected.begin()));
    }
  }
  EXPECT_TRUE(quitterDisconnected.load());
  EXPECT_EQ(heardAfterDisconnect, 0);
}

// A handler that throws loses its own list only: the queue writes its line,
// and every other list is heard once.
TEST_F(VirtualMidiTest, AHandlerThatThrowsLosesNothingElse) {
  miditest::LogCapture log;
  const Ref dev = midi.addDevice({});
  const Ref src = midi.source(dev, 0);
  plat::midi::ObjectRef client = makeClient(), in = 0;
  Bytes heard;
  backend->createInputPort(client, "in", [&](plat::midi::PacketList list) {
    // Throws before the byte is recorded, so 2 is the one value absent from the expected result.
    if (list[0].bytes[0] == 2) throw std::runtime_error("refused");
    heard.push_back(list[0].bytes[0]);
  }, in);
  ASSERT_EQ(backend->connectSource(in, src), st::kOk);
  ASSERT_TRUE(midi.sendFromSource(src, Bytes{0, 1, 2, 3, 4}, 1, 1));
  midi.flush();
  // A second send after the failure shows that the queue goes on working and the port is still
  // connected.
  ASSERT_TRUE(midi.sendFromSource(src, Bytes{5, 6}, 1, 1));
  midi.flush();
  EXPECT_EQ(heard, (Bytes{0, 1, 3, 4, 5, 6}));
  EXPECT_TRUE(log.hasPlatform("[rav.runtime:SerialQueue] ### a task on queue rav.virtualmidi.receive failed: refused"));
}

TEST_F(VirtualMidiTest, PortsNeedALiveClient) {
  plat::midi::ObjectRef client = makeClient(), port = 0;
  EXPECT_EQ(midi.clientCount(), 1u);
  ASSERT_EQ(backend->disposeClient(client), st::kOk);
  EXPECT_EQ(midi.clientCount(), 0u);
  // client still holds the number of the disposed client; a reference that was once valid is
  // refused like the 0 below.
  EXPECT_EQ(backend->createOutputPort(client, "out", port), st::kInvalidClient);
  EXPECT_EQ(backend->createInputPort(0, "in", [](plat::midi::PacketList) {}, port), st::kInvalidClient);
  EXPECT_EQ(port, 0u);
}

TEST(MidiBackendSelection, VirtualIsChosenByNameAndByDefault) {
  miditest::LogCapture log;
  EXPECT_STREQ(plat::midi::openBackend("virtual")->name(), "virtual");
  // Compares the backends themselves: opening by name hands out the shared system's backend, so
  // devices plugged into VirtualMidi::shared() are what its users see.
  EXPECT_EQ(plat::midi::openBackend("virtual"), VirtualMidi::shared().backend());
  EXPECT_STREQ(plat::midi::openBackend("nonesuch")->name(), "virtual");
  // The name passed to openBackend is reported as the value of RAV_MIDI_BACKEND, though this test
  // passes it as an argument.
  EXPECT_TRUE(log.has("RAV_MIDI_BACKEND=nonesuch: no such MIDI backend, using the default"));
  ASSERT_FALSE(plat::midi::backendList().empty());
  EXPECT_FALSE(plat::midi::backendList().back().real) << "the virtual backend is the last resort";
  EXPECT_STREQ(plat::midi::backendList().front().name, "alsa");
}

TEST(MidiBackendSelection, WithoutASequencerTheDefaultIsVirtualWithOneLine) {
  // The messages expected below depend on the device node being absent, so a machine that has one
  // skips the test.
  if (access("/dev/snd/seq", F_OK) == 0) GTEST_SKIP() << "this machine has a sequencer (see midi_alsa_kernel_test)";
  miditest::LogCapture log;
  EXPECT_STREQ(plat::midi::openBackend(nullptr)->name(), "virtual");
  // Compares the whole output, not just a match within it, which proves that falling back writes
  // this line and no other.
  EXPECT_EQ(log.out(), (std::vector<std::string>{"the ALSA sequencer cannot be opened (/dev/snd/seq: No such file or "
                                                 "directory), using the virtual MIDI system"}));
  // Emptied so that the next check sees only what the second opening writes.
  log.clear();
  EXPECT_STREQ(plat::midi::openBackend("alsa")->name(), "virtual");
  EXPECT_TRUE(log.has("RAV_MIDI_BACKEND=alsa: the MIDI backend cannot be opened, using the default"));
}

}  // namespace
