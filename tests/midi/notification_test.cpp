/*
 * Plugs, unplugs and alters virtual devices, then checks how the manager answers: which connection
 * it closes, which callbacks it calls and on which thread, and what it logs. A change goes from
 * the virtual system to its notification thread, through the manager's client, and on to the
 * callbacks, which write to the process-wide recorder. The client is made with the first
 * connection-update callback, so tests that expect notifications register one even when they only
 * watch the device list. Delivery happens on another thread, hence the settle() between a change
 * and the checks on it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midi/connected_virtual_or_native_device.h"
#include "tests/midi/midi_test_support.h"
#include "platform/midi/midi_platform.h"

namespace {

using plat::midi::virt::Query;
using plat::midi::virt::Ref;
using plat::midi::virt::VirtualMidi;
using miditest::ConnectionUpdate;
using miditest::Recorder;
namespace mid = plat::midi::message_id;

class NotificationTest : public miditest::ManagerTest {
 protected:
  // Keeps the order of the calls, so a test can also check which callback was told first.
  std::vector<ConnectionUpdate> disconnects() {
    std::vector<ConnectionUpdate> out;
    for (const auto& u : Recorder::get().updatesSnapshot()) {
      if (!u.connected) out.push_back(u);
    }
    return out;
  }
};

TEST_F(NotificationTest, NothingIsHandledBeforeTheFirstConnectionUpdateCallback) {
  miditest::LogCapture log;
  // A device-list callback alone does not make the client, so neither the plug nor the unplug
  // below reaches the manager.
  manager_->registerDeviceListCallback(miditest::deviceListChanged);
  const Ref dev = midi_->addDevice({});
  midi_->removeDevice(dev);
  settle();
  EXPECT_FALSE(log.has("got a MIDINotification!"));
  EXPECT_TRUE(Recorder::get().deviceListSnapshot().empty());
  // 0 means that no client was made.
  EXPECT_EQ(manager_->midiClient(), 0u);
}

TEST_F(NotificationTest, UnplugOfTheConnectedInstrumentClosesAndReportsIt) {
  const Ref dev = addInstrument();
  const std::string id = VirtualMidi::deviceId(dev, 0);
  manager_->registerDeviceListCallback(miditest::deviceListChanged);
  connectInstrument(dev);
  // Lets pending notifications run out before the reset, so what is recorded afterwards comes from
  // the unplug alone.
  settle();
  Recorder::get().reset();
  // Taken before the unplug, because the manager forgets the id and could not return the object
  // later.
  auto connection = manager_->connection(id);

  miditest::LogCapture log;
  midi_->removeDevice(dev);
  settle();
  // The list callback is called once for the whole unplug, not once for each entity or endpoint of
  // the device.
  EXPECT_EQ(Recorder::get().deviceListSnapshot(), std::vector<std::string>{miditest::kNotifyThread});
  EXPECT_EQ(disconnects(),
            (std::vector<ConnectionUpdate>{{"A", miditest::kNotifyThread, false, "Groovebox", id, "native"}}));
  EXPECT_EQ(manager_->getNumOfConnectedDevices(), 0u);
  EXPECT_EQ(manager_->getConnectedDeviceName(), std::nullopt);
  EXPECT_EQ(manager_->connectedDeviceId(), "");
  EXPECT_TRUE(std::dynamic_pointer_cast<hollin::ConnectedVirtualOrNativeDevice>(connection)->isClosed());

  const std::vector<std::string> lines = log.out();
  // The size 24 is six fields of four bytes, printed one by one below. A device sits at the top of
  // the object tree, so its parent is 0 and the parent type is -1, while child type 0 stands for a
  // device.
  const std::vector<std::string> removal = {
      "",
      "got a MIDINotification!",
      "MIDI Notify, messageId= 3 24",
      "kMIDIMsgObjectRemoved",
      "MIDIObjectAddRemoveNotification(messageID: 3, messageSize: 24, parent: 0, parentType: -1, child: " +
          std::to_string(dev) + ", childType: 0)",
      "id 3",
      "size 24",
      "child " + std::to_string(dev),
      "child type 0",
      "parent 0",
      "parentType -1",
  };
  // Guards the range built on the next line, which would run past the end of a shorter log.
  ASSERT_GE(lines.size(), removal.size());
  // Only the beginning is compared, as closing the connection and the messages that follow write
  // further lines.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + removal.size()), removal);
}

TEST_F(NotificationTest, RemovingAnUnrelatedDeviceLeavesTheInstrumentAlone) {
  const Ref dev = addInstrument();
  const Ref other = midi_->addDevice({"Keyboard", "drv", {plat::midi::virt::EntityConfig{}}});
  manager_->registerDeviceListCallback(miditest::deviceListChanged);
  connectInstrument(dev);
  settle();
  Recorder::get().reset();
  // The manager learns of this removal as well, and has to find that the connected instrument's
  // destination still resolves before it keeps the connection.
  midi_->removeDevice(other);
  settle();
  EXPECT_EQ(Recorder::get().deviceListSnapshot().size(), 1u);
  EXPECT_TRUE(disconnects().empty());
  EXPECT_EQ(manager_->getConnectedDeviceName(), "Groovebox");
  const std::uint8_t note[] = {0x90, 0x3C, 0x40};
  // A real send shows that the ports are still open, which the name alone would not.
  EXPECT_TRUE(manager_->sendDataBridge(note, 3)) << "still usable";
}

TEST_F(NotificationTest, AVanishedConnectionIsReportedWithItsOwnType) {
  const Ref dev = addInstrument();
  // Connected under a type and a name of its own, so the later report can be matched against what
  // was given here.
  connectInstrument(dev, "BT", "CoreMIDI-BLE");
  settle();
  midi_->removeDevice(dev);
  settle();
  ASSERT_EQ(disconnects().size(), 1u);
  EXPECT_EQ(disconnects()[0].type, "CoreMIDI-BLE");
  EXPECT_EQ(manager_->getNumOfConnectedDevices(), 0u);
}

TEST_F(NotificationTest, ACallbackRegisteredTwiceIsCalledTwicePerEventByOneClient) {
  const Ref dev = addInstrument();
  manager_->registerConnectionUpdateCallback(miditest::updateA);
  // Entries are not merged: A, A and B make three, and a single connect is reported three times.
  // The client is made only for the first of them.
  manager_->registerConnectionUpdateCallback(miditest::updateA);
  manager_->registerConnectionUpdateCallback(miditest::updateB);
  EXPECT_EQ(midi_->clientCount(), 1u);
  manager_->registerDeviceListCallback(miditest::deviceListChanged);
  manager_->connectToDevice("Groovebox", VirtualMidi::deviceId(dev, 0), "native", std::nullopt);
  // Read without settle(), since the connected reports are made on this thread before
  // connectToDevice returns.
  EXPECT_EQ(Recorder::get().updatesSnapshot().size(), 3u);
  settle();
  Recorder::get().reset();
  midi_->removeDevice(dev);
  settle();
  std::vector<std::string> who;
  for (const auto& u : disconnects()) who.push_back(u.callback);
  // Callbacks run in the order they were registered, duplicates included.
  EXPECT_EQ(who, (std::vector<std::string>{"A", "A", "B"}));
  EXPECT_EQ(Recorder::get().deviceListSnapshot().size(), 1u) << "one client handles each notification once";

  // One removal by pointer takes out both entries of A and leaves B, so the next connect gives one
  // report where it gave three before.
  manager_->removeConnectionUpdateCallback(miditest::updateA);
  Recorder::get().reset();
  const Ref again = addInstrument();
  manager_->connectToDevice("Groovebox", VirtualMidi::deviceId(again, 0), "native", std::nullopt);
  who.clear();
  for (const auto& u : Recorder::get().updatesSnapshot()) who.push_back(u.callback);
  EXPECT_EQ(who, std::vector<std::string>{"B"}) << "every entry of A is gone";
}

TEST_F(NotificationTest, PlugAndPropertyChangeCallTheDeviceListCallback) {
  manager_->registerConnectionUpdateCallback(miditest::updateA);
  manager_->registerDeviceListCallback(miditest::deviceListChanged);
  miditest::LogCapture log;
  const Ref dev = midi_->addDevice({});
  settle();
  // One plug gives several messages, among them the added object and the changed setup, yet the
  // list callback is called just once.
  EXPECT_EQ(Recorder::get().deviceListSnapshot(), std::vector<std::string>{miditest::kNotifyThread});
  EXPECT_TRUE(log.has("added"));
  EXPECT_TRUE(log.has("child type 0"));
  // The two type lines belong to one message: the child is a device, and the parent type -1 is
  // shown as "Other".
  EXPECT_TRUE(log.hasPlatform("[rav.uzovid.MERIDOX:MIDI] midiObjectType: Device"));
  EXPECT_TRUE(log.hasPlatform("[rav.uzovid.MERIDOX:MIDI] midiObjectType: Other"));
  EXPECT_TRUE(log.has("MIDI setup changed"));

  Recorder::get().reset();
  log.clear();
  // Turning the session on is a property change of the entity, so it comes as message 4 and not as
  // an added object.
  midi_->setNetworkSession(midi_->entity(dev, 0), true);
  settle();
  EXPECT_EQ(Recorder::get().deviceListSnapshot().size(), 1u);
  // The complete log of this change. Object type 1 is an entity, and no setup line follows, unlike
  // after a plug. The size 24 is four fields of four bytes and an 8-byte pointer to the property
  // name.
  const std::vector<std::string> expected = {
      "",
      "got a MIDINotification!",
      "MIDI Notify, messageId= 4 24",
      "kMIDIMsgPropertyChanged",
      "MIDIObjectPropertyChangeNotification(messageID: 4, messageSize: 24, object: " +
          std::to_string(midi_->entity(dev, 0)) + ", objectType: 1, propertyName: apple.midirtp.session)",
      "id 4",
      "size 24",
      "object " + std::to_string(midi_->entity(dev, 0)),
      "objectType  1",
      "propertyName  apple.midirtp.session",
      "apple.midirtp.session",
      "connected",
  };
  EXPECT_EQ(log.out(), expected);
  EXPECT_TRUE(Recorder::get().updatesSnapshot().empty()) << "a session change connects nothing";
}

TEST_F(NotificationTest, OtherMessagesAreOnlyLogged) {
  manager_->registerConnectionUpdateCallback(miditest::updateA);
  manager_->registerDeviceListCallback(miditest::deviceListChanged);
  const Ref dev = midi_->addDevice({});
  settle();
  Recorder::get().reset();
  // The tail holds the lines that follow the three common ones. It is empty for 99, an id the
  // manager has no text for, so an unknown message leaves only its number and size.
  struct Case {
    std::int32_t id;
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {mid::kThruConnectionsChanged, {"MIDI thru connections changed."}},
      {mid::kSerialPortOwnerChanged, {"MIDI serial port owner changed."}},
      {99, {}},
  };
  for (const Case& c : cases) {
    // A new capture for each round, so the comparison sees the lines of one message alone.
    miditest::LogCapture log;
    midi_->postMessage(c.id);
    settle();
    // These messages carry nothing beyond an id and a size of four bytes each, which gives the 8.
    std::vector<std::string> expected = {"", "got a MIDINotification!",
                                         "MIDI Notify, messageId= " + std::to_string(c.id) + " 8"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(log.out(), expected);
  }
  miditest::LogCapture log;
  // The device and the error code are carried in the message and must come out unchanged, the
  // negative sign included.
  midi_->postIOError(dev, -5);
  settle();
  EXPECT_TRUE(log.has("MIDI I/O error."));
  EXPECT_TRUE(log.has("driverDevice " + std::to_string(dev)));
  EXPECT_TRUE(log.has("errorCode -5"));
  // Covers every message posted since the reset, the three cases and the I/O error, none of which
  // may be taken for a change of the device list.
  EXPECT_TRUE(Recorder::get().deviceListSnapshot().empty());
}

TEST_F(NotificationTest, ObjectTypeLines) {
  miditest::LogCapture log;
  // The external kinds are the plain ones plus 16, so 17 is an external entity. The last two
  // values, 4 and 42, name no kind and must write nothing, which is why eleven calls give nine
  // lines.
  for (int type : {-1, 0, 1, 2, 3, 16, 17, 18, 19, 4, 42}) hollin::MIDIManager::showMIDIObjectType(type);
  const std::vector<std::string> names = {"Other",          "Device",         "Entity",
                                          "Source",         "Destination",    "ExternalDevice",
                                          "ExternalEntity", "ExternalSource", "ExternalDestination"};
  std::vector<std::string> expected;
  for (const auto& n : names) expected.push_back("[rav.uzovid.MERIDOX:MIDI] midiObjectType: " + n);
  EXPECT_EQ(log.platform(), expected);
  // Of all the kinds, only type 17 also writes to standard output, and without the prefix.
  EXPECT_EQ(log.out(), std::vector<std::string>{"midiObjectType: ExternalEntity"});
}

TEST_F(NotificationTest, AnUnreadableDestinationDoesNotKeepAConnection) {
  const Ref dev = addInstrument();
  const Ref other = midi_->addDevice({"Keyboard", "drv", {plat::midi::virt::EntityConfig{}}});
  connectInstrument(dev);
  settle();
  // The instrument stays plugged in, but its destination no longer leads to an entity. The manager
  // takes that as gone, so the removal of the unrelated keyboard is enough to close this
  // connection and report it.
  midi_->failQuery(midi_->destination(dev, 0), Query::EndpointEntity, -1);
  midi_->removeDevice(other);
  settle();
  EXPECT_EQ(disconnects().size(), 1u);
  EXPECT_EQ(manager_->getNumOfConnectedDevices(), 0u);
}

// A device-list callback that rebuilds the list and tries to register.
std::shared_ptr<hollin::MIDIManager> gListManager;
// Written on the notification thread and read by the test after settle().
std::size_t gListCount = 0;
void rebuildingListCallback() {
  gListCount = gListManager->updateDeviceList2();
  // Tries to take itself off while it is being called. The manager refuses this and keeps the
  // entry, whereas the rebuild above is allowed.
  gListManager->registerDeviceListCallback(nullptr);
}

TEST_F(NotificationTest, ADeviceListCallbackMayRebuildButNotRegister) {
  gListManager = manager_;
  manager_->registerConnectionUpdateCallback(miditest::updateA);
  manager_->registerDeviceListCallback(rebuildingListCallback);
  miditest::LogCapture log;
  midi_->addDevice({});
  midi_->addDevice({});
  settle();
  // The value left by the last call, made when both devices were present.
  EXPECT_EQ(gListCount, 2u);
  EXPECT_TRUE(log.has("HollinAddDeviceListUpdateCallback refused: called while this thread delivers a callback"));
  // Back to 0, so the 3 below can only come from another call of the callback, made after the
  // refused one.
  gListCount = 0;
  midi_->addDevice({});
  settle();
  EXPECT_EQ(gListCount, 3u) << "the callback is still registered";
  // Gives up the global's share, so that the fixture's own reset really destroys the manager
  // before the virtual system.
  gListManager.reset();
}

TEST_F(NotificationTest, AConnectFromInsideACallbackReportsWithinIt) {
  // The connected report of a connect made on the notification thread,
  // inside the device-list callback, is delivered there, not refused.
  static std::shared_ptr<hollin::MIDIManager> m;
  static std::string connectId;
  // The callback cannot capture, so it finds the manager and the id through these statics.
  m = manager_;
  manager_->registerConnectionUpdateCallback(miditest::updateA);
  const Ref dev = addInstrument();
  connectId = VirtualMidi::deviceId(dev, 0);
  // Lets the plug notification pass while no list callback is set, so that the connect below is
  // set off by the posted change alone.
  settle();
  manager_->registerDeviceListCallback([] { m->connectToDevice("Late", connectId, "native", std::nullopt); });
  // Any property change will do, as it only serves to get the list callback called on the
  // notification thread.
  midi_->postPropertyChanged(dev, "name");
  settle();
  auto updates = Recorder::get().updatesSnapshot();
  ASSERT_FALSE(updates.empty());
  // The thread label shows that the report was made from within the callback, and "Late" that it
  // belongs to this connect.
  EXPECT_EQ(updates.back(), (ConnectionUpdate{"A", miditest::kNotifyThread, true, "Late", connectId, "native"}));
  manager_->registerDeviceListCallback(nullptr);
  // The static would otherwise keep the manager alive after the fixture has destroyed the system
  // it was created on.
  m.reset();
}

}  // namespace
