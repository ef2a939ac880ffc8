/*
 * Exercises a hollin::MIDIManager against a virtual MIDI system and checks what connecting,
 * reconnecting, disconnecting and shutting down leave behind. The tests add a virtual instrument,
 * connect to one of its entities by id, then compare three views of the result: the connection the
 * manager holds, the ports attached to the virtual source, and the recorded updates and log lines.
 * Several tests clear the recorder or open a log capture partway through, so the order of those
 * steps decides which events an assertion sees.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midi/connected_native_device.h"
#include "tests/midi/midi_test_support.h"

namespace {

using plat::midi::virt::Ref;
using plat::midi::virt::VirtualMidi;
using miditest::ConnectionUpdate;
using miditest::Recorder;

class ConnectionTest : public miditest::ManagerTest {
 protected:
  // Finds the connection through the manager's current id and downcasts it. The result is null
  // when there is no such connection or when it has another class, so tests that may get null
  // assert it before use.
  std::shared_ptr<hollin::ConnectedNativeDevice> current() {
    return std::dynamic_pointer_cast<hollin::ConnectedNativeDevice>(
        manager_->connection(manager_->connectedDeviceId()));
  }
};

// The recorder is read straight after the connect with no settle() between, so an update delivered
// later from another thread would fail here.
TEST_F(ConnectionTest, ConnectOpensTheEntityAndReportsOnTheCallingThread) {
  const Ref dev = addInstrument();
  const std::string id = VirtualMidi::deviceId(dev, 0);
  miditest::LogCapture log;
  connectInstrument(dev);

  EXPECT_EQ(manager_->getNumOfConnectedDevices(), 1u);
  EXPECT_EQ(manager_->connectedDeviceId(), id);
  EXPECT_EQ(manager_->getConnectedDeviceName(), "Groovebox");
  EXPECT_EQ(Recorder::get().updatesSnapshot(),
            (std::vector<ConnectionUpdate>{{"A", "host", true, "Groovebox", id, "native"}}));
  auto device = current();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->outEndpoint(), midi_->destination(dev, 0));
  EXPECT_EQ(device->inSource(), midi_->source(dev, 0));
  EXPECT_EQ(midi_->connectionsTo(midi_->source(dev, 0)), 1u);
  // The log is compared as a whole, which also fixes the order: the callback registration comes
  // first, the ports open before the final connected line, and an extra line fails the test.
  const std::vector<std::string> lines = log.out();
  const std::vector<std::string> expected = {
      "register Connection Callback !!!!!!!!", "connect " + id + " native", "open native ports", "open default ports",
      "connected to ConnectedNativeDevice(name: Groovebox, id: " + id + ", type: native) " + id};
  EXPECT_EQ(lines, expected);
}

TEST_F(ConnectionTest, ConnectingAgainClosesTheFirstConnection) {
  const Ref dev = addInstrument();
  connectInstrument(dev);
  // Holding the pointer keeps the first device alive after the manager replaces it, so its closed
  // state can still be asked for.
  auto first = current();
  manager_->connectToDevice("Groovebox", VirtualMidi::deviceId(dev, 0), "native", std::nullopt);
  auto second = current();
  EXPECT_NE(first, second);
  EXPECT_TRUE(first->isClosed());
  EXPECT_FALSE(second->isClosed());
  EXPECT_EQ(manager_->getNumOfConnectedDevices(), 1u);
  EXPECT_EQ(midi_->connectionsTo(midi_->source(dev, 0)), 1u) << "the first input port let go of the source";
  EXPECT_EQ(Recorder::get().updatesSnapshot().size(), 2u) << "each connect reports, the close does not";
}

// A connect with one of these types still closes the open connection first, and then registers
// nothing in its place.
TEST_F(ConnectionTest, OtherTypesCloseAndLeaveNoConnection) {
  const Ref dev = addInstrument();
  for (const char* type : {"network", "BLE", "unknown"}) {
    SCOPED_TRACE(type);
    // Each round connects again because the previous round left nothing open.
    connectInstrument(dev);
    auto open = current();
    // Clears the update from the native connect just made, so an empty recorder below means the
    // second connect reported nothing.
    Recorder::get().reset();
    miditest::LogCapture log;
    manager_->connectToDevice("Groovebox", VirtualMidi::deviceId(dev, 0), type, std::nullopt);
    EXPECT_TRUE(open->isClosed());
    EXPECT_EQ(manager_->getNumOfConnectedDevices(), 0u);
    EXPECT_EQ(manager_->getConnectedDeviceName(), std::nullopt);
    EXPECT_TRUE(Recorder::get().updatesSnapshot().empty());
    // Compares two booleans: the error line has to be there for BLE and has to be absent for
    // network and unknown.
    EXPECT_EQ(log.has("error connecting to device " + VirtualMidi::deviceId(dev, 0) + " [BLE]"),
              std::string(type) == "BLE");
  }
}

// The given type string reaches both the device and the reported update unchanged, while the
// connection is still a ConnectedNativeDevice, as current() shows.
TEST_F(ConnectionTest, CoreMidiBleConnectsLikeNativeWithItsOwnType) {
  const Ref dev = addInstrument();
  connectInstrument(dev, "BT", "CoreMIDI-BLE");
  ASSERT_TRUE(current());
  EXPECT_EQ(current()->deviceType(), "CoreMIDI-BLE");
  EXPECT_EQ(Recorder::get().updatesSnapshot().at(0).type, "CoreMIDI-BLE");
}

TEST_F(ConnectionTest, UnparsableIdsAreRegisteredWithoutAnEntity) {
  const Ref dev = addInstrument();
  struct IdCase {
    std::string id;
    const char* line;
  };
  // The first four fail on the device part: empty, not a number, negative, and 99999999999, which
  // is above the 32-bit maximum of 4294967295. The last three have a good device part but no
  // usable entity: none given, not a number, or only empty pieces after it.
  const IdCase cases[] = {
      {"", "no deviceId"},        {"abc:0", "no deviceId"},      {"-1:0", "no deviceId"},
      {"99999999999:0", "no deviceId"}, {std::to_string(dev), "no entityId"}, {std::to_string(dev) + ":x", "no entityId"},
      {std::to_string(dev) + "::", "no entityId"},
  };
  manager_->registerConnectionUpdateCallback(miditest::updateA);
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.id);
    // The callback stays registered for the whole loop, so clearing the updates here makes the
    // expected count one per case.
    Recorder::get().reset();
    miditest::LogCapture log;
    manager_->connectToDevice("Groovebox", c.id, "native", std::nullopt);
    EXPECT_TRUE(log.has(c.line));
    EXPECT_FALSE(log.has("open default ports"));
    auto device = current();
    ASSERT_TRUE(device) << "still registered";
    EXPECT_FALSE(device->entity());
    EXPECT_EQ(Recorder::get().updatesSnapshot().size(), 1u) << "and still reported connected";
    const std::uint8_t note[] = {0x90, 0x3C, 0x40};
    // The device is registered but has no entity, so there is no destination to send to and the
    // send reports failure.
    EXPECT_FALSE(manager_->sendDataBridge(note, 3));
    // An empty current id names no connection, so the send stops earlier.
    EXPECT_EQ(log.has("No MIDI destination for id " + c.id), !c.id.empty());
  }
  // Empty pieces are dropped: "::dev::0" names entity 0 of dev.
  manager_->connectToDevice("Groovebox", "::" + std::to_string(dev) + "::0", "native", std::nullopt);
  // With dev equal to 5 the id is "::5::0"; dropping the empty pieces leaves 5 and 0.
  EXPECT_EQ(current()->entity(), midi_->entity(dev, 0));
}

TEST_F(ConnectionTest, DisconnectClosesWithoutReporting) {
  const Ref dev = addInstrument();
  connectInstrument(dev);
  // Taken before the disconnect, because afterwards the manager no longer hands the device out,
  // and its description and id are needed for the expected log line.
  auto device = current();
  Recorder::get().reset();
  miditest::LogCapture log;
  manager_->disconnectDeviceBridge();
  EXPECT_TRUE(device->isClosed());
  EXPECT_EQ(manager_->getConnectedDeviceName(), std::nullopt);
  EXPECT_EQ(manager_->connectedDeviceId(), "");
  EXPECT_EQ(midi_->connectionsTo(midi_->source(dev, 0)), 0u);
  EXPECT_TRUE(Recorder::get().updatesSnapshot().empty());
  EXPECT_EQ(log.out(), std::vector<std::string>{"disconnect " + device->description() + " for id " + device->id()});

  log.clear();
  // A second disconnect finds an empty current id and logs nothing, whereas disconnectDevice with
  // an explicit unknown id does log, with "none" in place of a description.
  manager_->disconnectDeviceBridge();
  EXPECT_TRUE(log.out().empty()) << "nothing to disconnect, nothing visible";
  manager_->disconnectDevice("1:0");
  EXPECT_EQ(log.out(), std::vector<std::string>{"disconnect none for id 1:0"});
}

TEST_F(ConnectionTest, ConnectingBeforeAnyRegistrationMakesTheClientOnce) {
  const Ref dev = addInstrument();
  miditest::LogCapture log;
  manager_->registerCallback(miditest::externalReceiver, true);
  manager_->connectToDevice("Groovebox", VirtualMidi::deviceId(dev, 0), "native", std::nullopt);
  // No connection update callback is registered yet, so the connect itself has to find or make
  // what attaching the source needs.
  EXPECT_FALSE(log.has("Error -3 while calling MIDIPortConnectSource"));
  EXPECT_EQ(midi_->clientCount(), 1u);

  const std::uint8_t note[] = {0x90, 0x3C, 0x40};
  EXPECT_TRUE(manager_->sendDataBridge(note, 3));
  settle();
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].packets.at(0).second, (miditest::Bytes{0x90, 0x3C, 0x40}));

  // The opposite direction: bytes sent from the instrument's source have to arrive at the receiver
  // registered at the start, unchanged.
  const std::uint8_t answer[] = {0x80, 0x3C, 0x00};
  midi_->sendFromSource(midi_->source(dev, 0), std::span<const std::uint8_t>(answer), 3);
  settle();
  ASSERT_EQ(Recorder::get().receivedSnapshot().size(), 1u);
  EXPECT_EQ(Recorder::get().receivedSnapshot()[0].bytes, (miditest::Bytes{0x80, 0x3C, 0x00}));

  manager_->registerConnectionUpdateCallback(miditest::updateA);
  EXPECT_EQ(midi_->clientCount(), 1u) << "a later registration makes no second client";
}

TEST_F(ConnectionTest, PortListPicksSourcesAndDestinationsOfTheEntity) {
  const Ref dev = addInstrument("Box", {"Box", "drv", {plat::midi::virt::EntityConfig{"", 2, 2, false}}});
  manager_->registerConnectionUpdateCallback(miditest::updateA);
  miditest::LogCapture log;
  // Both known ports use number 1 on an entity with two sources and two destinations, so the
  // result differs from the index 0 that a connect without a list opens. The third entry has an
  // unknown type; it is logged and does not stop the others.
  std::vector<hollin::Port> ports = {{1, hollin::kPortTypeIn}, {1, hollin::kPortTypeOut}, {0, "MidiPortType.THRU"}};
  manager_->connectToDevice("Box", VirtualMidi::deviceId(dev, 0), "native", ports);
  auto device = current();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->inSource(), midi_->source(dev, 0, 1));
  EXPECT_EQ(device->outEndpoint(), midi_->destination(dev, 0, 1));
  EXPECT_TRUE(log.has("port open status 0"));
  EXPECT_TRUE(log.has("unknown port type MidiPortType.THRU"));
  EXPECT_FALSE(log.has("open default ports"));
}

TEST_F(ConnectionTest, ShutdownClosesTheConnectionAndTheClient) {
  const Ref dev = addInstrument();
  connectInstrument(dev);
  auto device = current();
  EXPECT_EQ(midi_->clientCount(), 1u);
  // Shutdown has to close the open connection as well as dispose of the client, and it is final:
  // the later connect is ignored.
  manager_->shutdown();
  EXPECT_TRUE(device->isClosed());
  EXPECT_EQ(manager_->getNumOfConnectedDevices(), 0u);
  EXPECT_EQ(midi_->clientCount(), 0u);
  manager_->connectToDevice("Groovebox", VirtualMidi::deviceId(dev, 0), "native", std::nullopt);
  EXPECT_EQ(manager_->getNumOfConnectedDevices(), 0u) << "a shut-down manager connects nothing";
}

}  // namespace
