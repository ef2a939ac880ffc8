/*
 * Feeds hand-built scans of ALSA clients and ports to a SequencerModel and checks the object
 * references it gives out. Each update passes the complete set of clients present, so whatever a
 * scan leaves out counts as gone. Exits are reported separately through removeClient and
 * removePort, which answer with the references the exiting objects had, even when a scan noticed
 * the loss first. References survive a rename and end with their object; a device reference
 * returns only when its identity string shows up again.
 */
#include "platform/midi/alsa/sequencer_model.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <set>

namespace {

using plat::midi::ObjectRef;
using plat::midi::alsa::ClientScan;
using plat::midi::alsa::PortScan;
using plat::midi::alsa::SequencerModel;
namespace type = plat::midi::object_type;

// A direction counts only with both flags, the plain one and its SUBS partner; the READ and WRITE
// case without SUBS below expects no entity.
constexpr unsigned kRead = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
constexpr unsigned kWrite = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
constexpr unsigned kBoth = kRead | kWrite;

ClientScan client(int number, std::string name, std::vector<PortScan> ports, bool kernel = false, int card = -1) {
  return ClientScan{number, std::move(name), kernel, card, std::move(ports), -1, {}};
}

class SequencerModelTest : public ::testing::Test {
 protected:
  // The callback supplies a client's driver name. The "driver of " prefix on kernel clients lets a
  // test tell a driver that was asked for from one that merely copies the client's name.
  void update(const std::vector<ClientScan>& scan) {
    model_.update(scan, [](const ClientScan& c) { return c.kernel ? "driver of " + c.name : c.name; });
  }
  // An absent client or port gives 0 here, so a comparison fails instead of dereferencing a null
  // pointer.
  ObjectRef device(int number) { return model_.client(number) ? model_.client(number)->device : 0; }
  ObjectRef entity(int number, int port) { return model_.port(number, port) ? model_.port(number, port)->entity : 0; }

  SequencerModel model_;
};

TEST_F(SequencerModelTest, PortsOthersCanSubscribeToAreEntitiesIndexedByPortNumber) {
  struct Case {
    unsigned capability;
    bool entity, source, destination;
  };
  const Case cases[] = {
      {kBoth, true, true, true},
      {kRead, true, true, false},
      {kWrite, true, false, true},
      {SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE, false, false, false},  // not subscribable
      {kBoth | SND_SEQ_PORT_CAP_NO_EXPORT, false, false, false},
  };
  std::vector<PortScan> ports;
  // Port numbers are twice the case index (0, 2, 4, 6, 8). The gaps make a lookup by port number
  // differ from one by position.
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
    ports.push_back({i * 2, "p" + std::to_string(i), cases[i].capability});
  update({client(20, "Synth", ports)});
  const SequencerModel::Client* c = model_.client(20);
  ASSERT_TRUE(c);
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    SCOPED_TRACE(i);
    const SequencerModel::Port* p = c->entityAt(static_cast<std::size_t>(i * 2));
    ASSERT_EQ(p != nullptr, cases[i].entity);
    if (!p) continue;
    EXPECT_EQ(p->source != 0, cases[i].source);
    EXPECT_EQ(p->destination != 0, cases[i].destination);
    EXPECT_EQ(model_.locate(p->entity)->type, type::kEntity);
    if (p->source) {
      EXPECT_EQ(model_.locate(p->source)->type, type::kSource);
    }
    if (p->destination) {
      EXPECT_EQ(model_.locate(p->destination)->type, type::kDestination);
    }
    // The write-only case has no source, so it is looked up through its destination; either
    // endpoint must lead back to the same port.
    EXPECT_EQ(model_.portOf(p->source ? p->source : p->destination), p);
  }
  // Ports 6 and 8 yield no entity, so the count ends at port 4 and is 4 + 1 = 5, with the empty
  // places 1 and 3 included.
  EXPECT_EQ(c->entityCount(), 5u) << "up to the highest entity port, 4";
  EXPECT_EQ(c->entityAt(1), nullptr);
}

TEST_F(SequencerModelTest, DriverAndDestinationsInClientThenPortOrder) {
  // The clients are listed out of order on purpose (130, 0, 14, 24, 129), so the sorted result
  // below cannot come from the order of the scan.
  update({client(130, "App", {{0, "App out", kBoth}}), client(0, "System", {{1, "Announce", kRead}}),
          client(14, "Midi Through", {{0, "Midi Through Port-0", kBoth}}, true),
          client(24, "USB Keys", {{0, "Keys MIDI 1", kBoth}, {1, "Keys MIDI 2", kWrite}}, true, 1),
          client(129, "Ours", {{0, "in", kBoth}})});
  model_.ignoreClient(0);
  model_.ignoreClient(129);
  // The same scan again, still listing clients 0 and 129: being ignored has to keep them out
  // although they are present.
  update({client(130, "App", {{0, "App out", kBoth}}), client(0, "System", {{1, "Announce", kRead}}),
          client(14, "Midi Through", {{0, "Midi Through Port-0", kBoth}}, true),
          client(24, "USB Keys", {{0, "Keys MIDI 1", kBoth}, {1, "Keys MIDI 2", kWrite}}, true, 1),
          client(129, "Ours", {{0, "in", kBoth}})});
  std::vector<std::string> names;
  for (ObjectRef d : model_.destinations()) names.push_back(model_.portOf(d)->name);
  EXPECT_EQ(names, (std::vector<std::string>{"Midi Through Port-0", "Keys MIDI 1", "Keys MIDI 2", "App out"}));
  EXPECT_EQ(model_.client(0), nullptr);
  EXPECT_EQ(model_.client(129), nullptr);
  EXPECT_EQ(model_.client(24)->driver, "driver of USB Keys");
  EXPECT_EQ(model_.client(130)->driver, "App");
  EXPECT_EQ(model_.deviceClient(device(24))->name, "USB Keys");
  EXPECT_EQ(model_.deviceClient(entity(24, 0)), nullptr) << "an entity is no device";
}

TEST_F(SequencerModelTest, ReferencesSurviveRescansAndAreNeverReused) {
  update({client(128, "Client-128", {{0, "Sim", kBoth}}), client(24, "USB", {{0, "USB", kBoth}}, true, 1)});
  const ObjectRef dev = device(128), ent = entity(128, 0);
  const ObjectRef dst = model_.port(128, 0)->destination;
  // Calls the model directly because this scan needs a different callback, one that fails the test
  // if it is asked about the kernel client.
  model_.update({client(128, "Sim", {{0, "Sim", kBoth}}), client(24, "USB", {{0, "USB", kBoth}}, true, 1)},
                [](const ClientScan& c) -> std::string {
                  if (c.kernel) ADD_FAILURE() << "the driver of a known kernel client is not asked again";
                  return c.name;
                });
  EXPECT_EQ(device(128), dev) << "a rename is a property change, not a new device";
  EXPECT_EQ(model_.client(128)->name, "Sim");
  EXPECT_EQ(model_.client(128)->driver, "Sim") << "a user client's driver follows its name";
  EXPECT_EQ(model_.port(128, 0)->destination, dst);

  // The client exits; a new client takes its number.
  EXPECT_EQ(model_.removeClient(128), dev);
  // Removing the client ends the references of everything below it too, not just the device's.
  EXPECT_FALSE(model_.locate(dev));
  EXPECT_FALSE(model_.locate(ent));
  EXPECT_FALSE(model_.locate(dst));
  update({client(128, "Other", {{0, "Other", kBoth}})});
  std::set<ObjectRef> fresh{device(128), entity(128, 0), model_.port(128, 0)->destination, model_.port(128, 0)->source};
  for (ObjectRef old : {dev, ent, dst}) EXPECT_FALSE(fresh.contains(old)) << old;

  // A port whose directions changed is a new entity.
  const ObjectRef before = entity(128, 0);
  // The port keeps its number and name; losing the write direction alone is enough to replace the
  // entity.
  update({client(128, "Other", {{0, "Other", kRead}})});
  EXPECT_NE(entity(128, 0), before);
}

TEST_F(SequencerModelTest, AnExitReadAfterAScanFoundTheClientGoneAnswersItsReferences) {
  update({client(128, "Sim", {{0, "A", kBoth}, {1, "B", kBoth}})});
  const ObjectRef dev = device(128), a = entity(128, 0), b = entity(128, 1);
  update({client(128, "Sim", {{0, "A", kBoth}})});  // B deleted, its exit not read yet
  update({});                                       // then the whole client
  EXPECT_EQ(model_.destinations().size(), 0u);
  // The announce port reports the port exits, then the client's exit.
  EXPECT_EQ(model_.removePort(128, 1), (std::pair{dev, b}));
  EXPECT_EQ(model_.removePort(128, 0), (std::pair{dev, a}));
  EXPECT_EQ(model_.removeClient(128), dev);
  EXPECT_EQ(model_.removeClient(128), std::nullopt) << "each exit is answered once";
  EXPECT_EQ(model_.removePort(128, 0), std::nullopt);
}

TEST_F(SequencerModelTest, AnExitOfAnOlderClientUnderTheSameNumberComesFirst) {
  update({client(128, "Old", {{0, "Old", kBoth}})});
  const ObjectRef old = device(128);
  update({});                                         // gone before its exit is read
  update({client(128, "New", {{0, "New", kBoth}})});  // and a new one already there
  const ObjectRef fresh = device(128);
  ASSERT_NE(fresh, old);
  // Number 128 now stands for two clients, one gone with its exit unread and one present. Exits
  // are matched oldest first; otherwise this would remove the new client.
  EXPECT_EQ(model_.removeClient(128), old) << "the pending exit is the old client's";
  EXPECT_EQ(device(128), fresh) << "the new client stays";
}

}  // namespace

namespace {

// The card follows the client number (24 gives 4, 26 gives 6), so a replugged device changes both
// and only its identity string ties it to the earlier one.
ClientScan identified(int number, std::string name, std::string identity) {
  ClientScan c = client(number, std::move(name), {{0, "MIDI 1", kBoth}}, true, number - 20);
  c.identity = std::move(identity);
  return c;
}

TEST_F(SequencerModelTest, ADeviceThatComesBackGetsItsDeviceReferenceBackAndTwoAlikeStayApart) {
  // Two identical keyboards on two USB ports.
  update({identified(24, "Keystation", "card usb-0000:00:14.0-1"), identified(25, "Keystation", "card usb-0000:00:14.0-2")});
  const ObjectRef first = device(24), second = device(25);
  EXPECT_NE(first, second);
  const ObjectRef oldEntity = entity(24, 0);

  // The first is unplugged and plugged in again: a new client number, its
  // device reference again (so the id "<device>:0" names it again), fresh
  // entity references.
  EXPECT_EQ(model_.removeClient(24), first);
  // A scan without the first keyboard comes between the exit and the return, so the model has to
  // remember the identity across it.
  update({identified(25, "Keystation", "card usb-0000:00:14.0-2")});
  update({identified(25, "Keystation", "card usb-0000:00:14.0-2"), identified(26, "Keystation", "card usb-0000:00:14.0-1")});
  EXPECT_EQ(device(26), first);
  EXPECT_EQ(device(25), second);
  EXPECT_NE(entity(26, 0), oldEntity);
  EXPECT_EQ(model_.locate(first)->client, 26);

  // Two present clients of one identity (two programs of one name) never
  // share a reference; each that comes back takes one its identity had.
  ClientScan a = client(128, "Sim", {{0, "Sim", kBoth}});
  a.identity = "user Sim";
  ClientScan b = a;
  b.client = 129;
  update({a, b});
  const ObjectRef simA = device(128), simB = device(129);
  EXPECT_NE(simA, simB);
  ASSERT_TRUE(model_.removeClient(128));
  ASSERT_TRUE(model_.removeClient(129));
  b.client = 130;
  update({b});
  // Both references of this identity are free at this point; the one client 128 had is expected,
  // although the scan is a copy of client 129's.
  EXPECT_EQ(device(130), simA);
  // A program names its client only after it appeared: its identity
  // follows the name, and takes the reference that identity had back.
  ASSERT_TRUE(model_.removeClient(130));
  ClientScan unnamed = client(133, "Client-133", {{0, "Sim", kBoth}});
  unnamed.identity = "user Client-133";
  update({unnamed});
  ClientScan named = unnamed;
  named.name = "Sim";
  named.identity = "user Sim";
  update({named});
  // The client never left, yet its device reference changes with its identity, unlike the rename
  // without identity in the earlier test. simA is expected again even though simB was released
  // before it.
  EXPECT_EQ(device(133), simA);
  // Without an identity, always fresh.
  update({named, client(131, "Anon", {{0, "Anon", kBoth}})});
  const ObjectRef anon = device(131);
  ASSERT_TRUE(model_.removeClient(131));
  update({named, client(132, "Anon", {{0, "Anon", kBoth}})});
  // Same name and same port, but a new number and no identity set: the name alone brings nothing
  // back.
  EXPECT_NE(device(132), anon);
}

}  // namespace
