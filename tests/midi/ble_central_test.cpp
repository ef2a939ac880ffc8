// The Bluetooth central and the BLE MIDI connection on a private virtual
// BLE system: scan, device list, connect with its bounded wait, the
// characteristic set-up, notifications, sends and the central's reports.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "midi/connected_ble_device.h"
#include "midi_test_support.h"
#include "platform/ble/backend_selection.h"
#include "platform/ble/virtual/virtual_ble.h"
#include "tests/midi/ble/ble_strict_reader.h"
#include "tests/support/manual_clock_fixture.h"

namespace {

using miditest::Bytes;
using miditest::ConnectionUpdate;
using miditest::Recorder;
using plat::ble::virt::VirtualBle;

// The queue label that recorded callbacks must carry when they ran on the Bluetooth queue. The
// tests compare it as text, so it has to equal the label the manager gives that queue.
constexpr const char* kBleQueue = "rav.uzovid.CBCentralManagerQueue";

// Runs a MIDIManager on a virtual MIDI system and a virtual BLE system that belong to one test.
// Reports cross several queues before they reach the recorder, so a test acts, calls settle() and
// then checks.
class BleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder is shared by all tests of the program, so entries of an earlier test have to go
    // first.
    Recorder::get().reset();
    midi_ = std::make_unique<plat::midi::virt::VirtualMidi>();
    ble_ = std::make_unique<VirtualBle>();
    manager_ = hollin::MIDIManager::create(midi_->backend(), ble_->backend());
  }
  void TearDown() override {
    // Shut down first and let queued work run out while everything still exists. The manager then
    // goes before the two virtual systems whose backends it was created with.
    manager_->shutdown();
    settle();
    manager_.reset();
    ble_.reset();
    midi_.reset();
  }

  // Callbacks are registered before Bluetooth starts, or the first report, the one with the empty
  // list, would be missed. Peripherals added before this call are found by the first scan.
  void start() {
    manager_->registerConnectionUpdateCallback(miditest::updateA);
    manager_->registerDeviceListCallback(miditest::deviceListChanged);
    manager_->initBluetooth();
    settle();
  }
  // Follows the path of an event: the virtual system, then the Bluetooth queue, then the receipt
  // queue that external callbacks run on. The empty blocks wait for work queued before them. Work
  // that is handed back to an earlier queue is not covered; settleUntil() repeats the pass for
  // that.
  void settle() {
    ble_->flush();
    ASSERT_TRUE(manager_->bleCentralQueue().sync([] {}));
    ASSERT_TRUE(manager_->receiptCallbackQueue().sync([] {}));
  }

  // Settles again while a chain of hand-offs between the queues is still
  // under way; true once `done` holds.
  bool settleUntil(const std::function<bool()>& done) {
    // The limit of 100 rounds turns a chain that never finishes into a failed test instead of a
    // hang.
    for (int round = 0; round < 100 && !done(); ++round) settle();
    return done();
  }

  // A peripheral whose peer records every packet written to it.
  VirtualBle::PeripheralId addInstrument(plat::ble::virt::VirtualPeripheralConfig config = {}) {
    // All instruments write into the same written_ list, so a test with several of them has to
    // clear it or tell the packets apart itself.
    const auto id = ble_->addPeripheral(config);
    ble_->attachPeer(id, [this](VirtualBle::PeripheralId, std::span<const std::uint8_t> packet) {
      std::lock_guard lock(mutex_);
      written_.emplace_back(packet.begin(), packet.end());
    });
    return id;
  }
  // The device is chosen by its identifier; the name given here is the one that connection updates
  // repeat.
  void connect(VirtualBle::PeripheralId id, const std::string& name = "Virtual BLE MIDI") {
    manager_->connectToDevice(name, ble_->identifier(id), hollin::kDeviceTypeBLE, std::nullopt);
    settle();
  }
  // Null when nothing is connected or when the current connection is not a BLE device, as the cast
  // of either gives null.
  std::shared_ptr<hollin::ConnectedBLEDevice> current() {
    return std::dynamic_pointer_cast<hollin::ConnectedBLEDevice>(manager_->connection(manager_->connectedDeviceId()));
  }
  std::vector<Bytes> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  // The refresh comes first, since its result says how many entries there are to read by index.
  std::vector<std::string> listedIds() {
    std::vector<std::string> ids;
    const std::size_t n = manager_->updateDeviceList2();
    for (std::size_t i = 0; i < n; ++i) ids.push_back(manager_->deviceEntry(i)->deviceId);
    return ids;
  }

  std::unique_ptr<plat::midi::virt::VirtualMidi> midi_;
  std::unique_ptr<VirtualBle> ble_;
  std::shared_ptr<hollin::MIDIManager> manager_;
  std::mutex mutex_;
  std::vector<Bytes> written_;
};

TEST_F(BleTest, PoweredOnTheCentralScansAndListsEachPeripheralFound) {
  const auto a = addInstrument({.name = "Groovebox"});
  const auto b = addInstrument({.name = ""});
  // Does not advertise MIDI, so the scan passes it over: the three entries below are two
  // peripherals and the USB device.
  addInstrument({.name = "Keyboard", .advertisesMidi = false});
  midi_->addDevice({.name = "USB Groovebox"});
  miditest::LogCapture log;
  start();
  EXPECT_TRUE(manager_->isBlePoweredOn());
  EXPECT_EQ(ble_->scanningCentrals(), 1u);
  EXPECT_TRUE(log.has("scan start!!!"));
  // At once with the empty list, then once per peripheral found.
  EXPECT_EQ(Recorder::get().deviceListSnapshot(), (std::vector<std::string>(3, kBleQueue)));

  ASSERT_EQ(manager_->updateDeviceList2(), 3u);
  const hollin::DeviceEntry first = *manager_->deviceEntry(0);
  EXPECT_STREQ(first.deviceName, "Groovebox");
  EXPECT_EQ(first.deviceId, ble_->identifier(a));
  EXPECT_STREQ(first.deviceType, "BLE");
  EXPECT_STREQ(first.isConnected, "false");
  EXPECT_STREQ(manager_->deviceEntry(1)->deviceName, "Unknown");
  EXPECT_EQ(manager_->deviceEntry(1)->deviceId, ble_->identifier(b));
  EXPECT_STREQ(manager_->deviceEntry(2)->deviceType, "native");
  // The length of a UUID in text form: 32 hex digits and four hyphens.
  EXPECT_EQ(std::string(first.deviceId).size(), 36u);
}

TEST_F(BleTest, ADeviceOfTheSystemsBluetoothStackThatTheScanListsIsListedOnce) {
  addInstrument({.name = "Groovebox"});
  // The system's own Bluetooth stack offers the same instrument as a MIDI
  // device ("CoreMIDI-BLE"), and another one the scan does not see.
  midi_->addDevice({"Groovebox", hollin::kBluetoothDriverName, {plat::midi::virt::EntityConfig{"Groovebox Bluetooth", 1, 1, false}}});
  midi_->addDevice({"Keys", hollin::kBluetoothDriverName, {plat::midi::virt::EntityConfig{"Keys Bluetooth", 1, 1, false}}});
  start();
  // Three sources give two entries. The Groovebox offered both ways appears once, as BLE; Keys,
  // which the scan does not see, keeps its CoreMIDI-BLE entry under the name of its entity.
  ASSERT_EQ(manager_->updateDeviceList2(), 2u);
  EXPECT_STREQ(manager_->deviceEntry(0)->deviceName, "Groovebox");
  EXPECT_STREQ(manager_->deviceEntry(0)->deviceType, "BLE");
  EXPECT_STREQ(manager_->deviceEntry(1)->deviceName, "Keys Bluetooth");
  EXPECT_STREQ(manager_->deviceEntry(1)->deviceType, "CoreMIDI-BLE");
}

TEST_F(BleTest, PeripheralsComingIntoRangeDuringTheScanAreListed) {
  start();
  // Forgets the calls made while starting, so that the one counted below belongs to the new
  // peripheral.
  Recorder::get().reset();
  const auto id = addInstrument();
  settle();
  EXPECT_EQ(listedIds(), std::vector<std::string>{ble_->identifier(id)});
  EXPECT_EQ(Recorder::get().deviceListSnapshot().size(), 1u);
}

TEST_F(BleTest, APeripheralReportedTwiceCallsTheDeviceListCallbackOnce) {
  addInstrument();
  start();
  auto peripheral = manager_->discoveredDevices().at(0);
  Recorder::get().reset();
  auto central = ble_->backend();  // any central: the report names the peripheral
  // The second report is made by hand, on the Bluetooth queue where the central's own reports
  // arrive. The stub central has just enough behind it to be passed along.
  ASSERT_TRUE(manager_->bleCentralQueue().sync([&] {
    struct : plat::ble::Central {
      plat::ble::CentralState state() const override { return plat::ble::CentralState::PoweredOn; }
      plat::ble::Authorization authorization() const override { return plat::ble::Authorization::AllowedAlways; }
      void scanForPeripherals(const std::vector<std::string>&) override {}
      void stopScan() override {}
      bool isScanning() const override { return true; }
      void connect(const std::shared_ptr<plat::ble::Peripheral>&) override {}
      void cancelPeripheralConnection(const std::shared_ptr<plat::ble::Peripheral>&) override {}
      std::string description() const override { return "test central"; }
    } c;
    manager_->didDiscover(c, peripheral);
  }));
  EXPECT_TRUE(Recorder::get().deviceListSnapshot().empty());
  EXPECT_EQ(manager_->discoveredDevices().size(), 1u);
}

// Restarts the scan from inside the device-list callback, once.
std::weak_ptr<hollin::MIDIManager> gScanner;
// Atomic, because the callback counts on a queue's thread while the test thread reads it.
std::atomic<int> gRescans = 0;
void rescanOnce() {
  miditest::deviceListChanged();
  // Restarts on the first call alone. A restart brings a new report, so restarting each time would
  // never end.
  if (gRescans++ == 0) {
    // The weak pointer keeps this global from holding the manager alive after its test.
    if (auto m = gScanner.lock()) m->startScan();
  }
}

TEST_F(BleTest, StartScanFromInsideACallbackDoesNotWaitForTheCallbackLock) {
  addInstrument();
  gScanner = manager_;
  gRescans = 0;
  manager_->registerDeviceListCallback(rescanOnce);
  manager_->initBluetooth();
  // The scan, its peripheral, the restarted scan (which empties the list)
  // and the peripheral found again: each report reaches the callback only
  // after a hop through the Bluetooth queue, and the restart may come before
  // or after the first find, so settle until the chain has run and the
  // peripheral is listed again.
  EXPECT_TRUE(settleUntil([&] { return gRescans >= 3 && manager_->discoveredDevices().size() == 1; }))
      << "reports seen: " << gRescans << ", devices listed: " << manager_->discoveredDevices().size();
}

TEST_F(BleTest, StartScanEmptiesTheListExceptTheCurrentConnectionsPeripheral) {
  const auto a = addInstrument({.name = "A"});
  const auto b = addInstrument({.name = "B"});
  start();
  connect(a, "A");
  // B is gone before the new scan, so it could stay on the list only if the old entries were kept.
  // A stays because it is connected.
  ble_->removePeripheral(b);
  Recorder::get().reset();
  manager_->startScan();
  settle();
  // A is already on the list and causes no call of its own, which leaves the one for the restart.
  EXPECT_EQ(Recorder::get().deviceListSnapshot().size(), 1u) << "at once, before anything is found";
  EXPECT_EQ(listedIds(), std::vector<std::string>{ble_->identifier(a)});
  EXPECT_STREQ(manager_->deviceEntry(0)->isConnected, "true");
}

TEST_F(BleTest, ConnectSetsUpTheCharacteristicAndReportsOnTheBluetoothQueue) {
  const auto id = addInstrument({.name = "Groovebox"});
  start();
  miditest::LogCapture log;
  connect(id, "Groovebox");
  const std::string uuid = ble_->identifier(id);
  EXPECT_EQ(Recorder::get().updatesSnapshot(),
            (std::vector<ConnectionUpdate>{{"A", kBleQueue, true, "Groovebox", uuid, "BLE"}}));
  EXPECT_TRUE(ble_->isConnected(id));
  // Shows that the connection went past the link and subscribed; without that, no notification
  // would arrive.
  EXPECT_TRUE(ble_->isNotifying(id));
  EXPECT_EQ(ble_->scanningCentrals(), 0u) << "connecting stops the scan";
  EXPECT_EQ(manager_->getConnectedDeviceName(), "Groovebox");
  ASSERT_TRUE(current());
  EXPECT_TRUE(current()->isSetUp());
  EXPECT_TRUE(log.has("connect " + uuid + " BLE"));
  EXPECT_TRUE(log.has("set up characteristic for device"));
}

TEST_F(BleTest, UnknownPeripheralIsNotConnected) {
  start();
  miditest::LogCapture log;
  // A well-formed identifier that belongs to no peripheral: the attempt ends in a log line and
  // registers nothing.
  manager_->connectToDevice("X", "00000000-0000-0000-0000-000000000001", "BLE", std::nullopt);
  EXPECT_TRUE(log.has("error connecting to device 00000000-0000-0000-0000-000000000001 [BLE]"));
  EXPECT_EQ(manager_->getNumOfConnectedDevices(), 0u);
}

TEST_F(BleTest, NotificationsReachTheReceiveCallbacksWithTheirTimestamps) {
  // At 20 bytes a notification cannot hold the 50-byte SysEx below, so it comes in pieces that the
  // connection has to join.
  const auto id = addInstrument({.notificationLength = 20});
  start();
  manager_->registerCallback(miditest::internalReceiver, false);
  connect(id);
  Bytes sysex(50, 0x11);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  ASSERT_TRUE(ble_->notifyMidi(id, Bytes{0x90, 0x3C, 0x64, 0x3E, 0x64}, 0, 133));
  ASSERT_TRUE(ble_->notifyMidi(id, sysex));
  settle();
  // The second note comes from running status and shares the timestamp 133 of the first. The SysEx
  // is delivered once, whole, with timestamp 0.
  EXPECT_EQ(Recorder::get().receivedSnapshot(),
            (std::vector<miditest::Received>{{"internal", kBleQueue, 133, {0x90, 0x3C, 0x64}},
                                             {"internal", kBleQueue, 133, {0x90, 0x3E, 0x64}},
                                             {"internal", kBleQueue, 0, sysex}}));
}

TEST_F(BleTest, ExternalCallbacksGetACopyOnTheReceiptQueue) {
  const auto id = addInstrument();
  start();
  // Registered as external, so the message takes one more hop than an internal one, which is why
  // settle() waits for the receipt queue last.
  manager_->registerCallback(miditest::externalReceiver, true);
  connect(id);
  ASSERT_TRUE(ble_->notifyMidi(id, Bytes{0xC0, 0x05}, 0, 7));
  settle();
  EXPECT_EQ(Recorder::get().receivedSnapshot(),
            (std::vector<miditest::Received>{{"external", miditest::kReceiptQueue, 7, {0xC0, 0x05}}}));
}

TEST_F(BleTest, SendsArePacketsOfTheWriteLengthInTheBleMidiLayout) {
  const auto short20 = addInstrument({.writeLength = 20});
  const auto long182 = addInstrument({.writeLength = 182});
  start();
  for (auto [id, w] : {std::pair{short20, std::size_t{20}}, std::pair{long182, std::size_t{182}}}) {
    written_.clear();
    connect(id);
    // The interval belongs to a connection, so it is set again after each connect. At 0 the
    // packets go out without pauses on the real clock used here.
    manager_->setPacketInterval(0);
    // Long enough for first, middle and last packets: 65 bytes at W 20 split into 18, 19, 19 and
    // 9, and 551 bytes at W 182 into 180, 181, 181 and 9.
    Bytes sysex(3 * w + 5, 0x22);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    EXPECT_TRUE(manager_->sendDataBridge(sysex.data(), static_cast<std::uint32_t>(sysex.size())));
    const Bytes note{0x90, 0x3C, 0x64};
    EXPECT_TRUE(manager_->sendDataBridge(note.data(), 3));
    const auto strict = bletest::readStrictly(written(), w);
    EXPECT_EQ(strict.error, "") << "W " << w;
    EXPECT_EQ(strict.messages, (std::vector<Bytes>{sysex, note})) << "W " << w;
    // The layout check accepts short packets too, so this makes sure that the write length is used
    // to the full.
    EXPECT_EQ(written().front().size(), w);
  }
}

TEST_F(BleTest, SendingBeforeTheCharacteristicIsSetUpDropsTheMessage) {
  const auto id = addInstrument();
  // The link never comes up, which leaves a device that is registered but has no characteristic to
  // write to.
  ble_->ignoreConnects(id, true);
  start();
  connect(id);
  miditest::LogCapture log;
  const Bytes note{0x90, 0x3C, 0x64};
  EXPECT_FALSE(manager_->sendDataBridge(note.data(), 3));
  EXPECT_TRUE(log.has("No peripheral/characteristic in device"));
  // The message's bytes, at the debug level: "ble send <id> (3 bytes): 90 3C 64".
  const auto lines = log.out();
  // The identifier in the middle differs from run to run, so just the start and the end of the
  // line are compared.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("ble send ") && l.ends_with(" (3 bytes): 90 3C 64"); }));
  EXPECT_TRUE(written().empty());
}

TEST_F(BleTest, DataBytesWithoutAStatusByteAreRefused) {
  const auto id = addInstrument();
  start();
  connect(id);
  const Bytes data{0x3C, 0x64};
  EXPECT_FALSE(manager_->sendDataBridge(data.data(), 2));
  EXPECT_TRUE(written().empty());
}

TEST_F(BleTest, AWriteLengthBelowTheMinimumIsRefused) {
  // One less than the five bytes that a three-byte message needs with its header and timestamp.
  const auto id = addInstrument({.writeLength = hollin::kMinimumBleWriteLength - 1});
  start();
  connect(id);
  miditest::LogCapture log;
  const Bytes note{0x90, 0x3C, 0x64};
  EXPECT_FALSE(manager_->sendDataBridge(note.data(), 3));
  EXPECT_TRUE(log.has("ble send: write length 4 is below the minimum of 5, message dropped"));
}

TEST_F(BleTest, AFailedConnectIsReportedAndDropped) {
  const auto id = addInstrument();
  ble_->failConnects(id, true);
  start();
  connect(id);
  EXPECT_EQ(Recorder::get().updatesSnapshot(),
            (std::vector<ConnectionUpdate>{{"A", kBleQueue, false, "Virtual BLE MIDI", ble_->identifier(id), "BLE"}}));
  // A connect that fails removes the device, unlike a link that drops after it was up, as in the
  // next test.
  EXPECT_EQ(manager_->getNumOfConnectedDevices(), 0u);
  EXPECT_EQ(manager_->getConnectedDeviceName(), std::nullopt);
}

TEST_F(BleTest, ALinkThatDropsIsReportedAndStaysRegistered) {
  const auto id = addInstrument();
  start();
  connect(id);
  // Drops the update of the successful connect, so the list below holds what the lost link caused
  // and nothing else.
  Recorder::get().reset();
  ASSERT_TRUE(ble_->dropLink(id));
  settle();
  EXPECT_EQ(Recorder::get().updatesSnapshot(),
            (std::vector<ConnectionUpdate>{{"A", kBleQueue, false, "Virtual BLE MIDI", ble_->identifier(id), "BLE"}}));
  // The lost device stays the current one, yet a send to it fails below: being registered does not
  // mean being linked.
  EXPECT_EQ(manager_->connectedDeviceId(), ble_->identifier(id));
  EXPECT_EQ(manager_->getNumOfConnectedDevices(), 1u);
  const Bytes note{0x90, 0x3C, 0x64};
  EXPECT_FALSE(manager_->sendDataBridge(note.data(), 3));
}

TEST_F(BleTest, PoweringOffReportsTheConnectionGone) {
  const auto id = addInstrument();
  start();
  connect(id);
  Recorder::get().reset();
  // No single link is dropped here; the loss of power alone has to produce the same update as a
  // dropped link.
  ble_->setPoweredOn(false);
  settle();
  EXPECT_FALSE(manager_->isBlePoweredOn());
  EXPECT_EQ(Recorder::get().updatesSnapshot(),
            (std::vector<ConnectionUpdate>{{"A", kBleQueue, false, "Virtual BLE MIDI", ble_->identifier(id), "BLE"}}));
  // Powered on again, the scan restarts and keeps the connection's peripheral.
  ble_->setPoweredOn(true);
  settle();
  EXPECT_EQ(ble_->scanningCentrals(), 1u);
  EXPECT_EQ(listedIds(), std::vector<std::string>{ble_->identifier(id)});
}

TEST_F(BleTest, DisconnectCancelsTheLinkWithoutACallback) {
  const auto id = addInstrument();
  start();
  connect(id);
  Recorder::get().reset();
  miditest::LogCapture log;
  manager_->disconnectDeviceBridge();
  settle();
  EXPECT_FALSE(ble_->isConnected(id));
  // A disconnect that the caller asked for is not news to it, so no update is sent, whereas a
  // dropped link sends one.
  EXPECT_TRUE(Recorder::get().updatesSnapshot().empty());
  EXPECT_EQ(manager_->getConnectedDeviceName(), std::nullopt);
}

TEST_F(BleTest, ConnectingAgainAtOnceLeavesTheNewConnectionWorkingBothWays) {
  const auto id = addInstrument({.name = "Groovebox"});
  start();
  manager_->registerCallback(miditest::internalReceiver, false);
  connect(id, "Groovebox");
  // Holding the first connection keeps its address in use, so the comparison below cannot be
  // misled by a new object at the same place.
  const auto first = current();
  manager_->connectToDevice("Groovebox", ble_->identifier(id), hollin::kDeviceTypeBLE, std::nullopt);
  settle();
  ASSERT_TRUE(current());
  EXPECT_NE(current(), first);
  const std::string uuid = ble_->identifier(id);
  // Two connects and no disconnect between them: the end of the old link must not be reported as
  // the loss of the new connection.
  EXPECT_EQ(Recorder::get().updatesSnapshot(),
            (std::vector<ConnectionUpdate>{{"A", kBleQueue, true, "Groovebox", uuid, "BLE"},
                                           {"A", kBleQueue, true, "Groovebox", uuid, "BLE"}}));
  manager_->setPacketInterval(0);
  const Bytes note{0x90, 0x3C, 0x64};
  EXPECT_TRUE(manager_->sendDataBridge(note.data(), 3));
  // Exactly one packet. A second copy would mean that the replaced connection still writes.
  EXPECT_EQ(written(), (std::vector<Bytes>{{0x80, 0x80, 0x90, 0x3C, 0x64}}));
  ASSERT_TRUE(ble_->notifyMidi(id, Bytes{0x80, 0x3C, 0x00}, 0, 9));
  settle();
  // Likewise one delivery: the replaced connection no longer passes on notifications of the same
  // peripheral.
  EXPECT_EQ(Recorder::get().receivedSnapshot(),
            (std::vector<miditest::Received>{{"internal", kBleQueue, 9, {0x80, 0x3C, 0x00}}}));
}

TEST_F(BleTest, TheEndOfALinkIsNotReportedToAConnectionWhoseLinkHasNotComeUp) {
  const auto id = addInstrument();
  // The connection waits for a link that does not come, so the disconnect reported below can only
  // belong to an earlier link to the same peripheral.
  ble_->ignoreConnects(id, true);
  start();
  connect(id);
  const auto peripheral = current()->peripheral();
  ASSERT_TRUE(manager_->bleCentralQueue().sync([&] {
    struct : plat::ble::Central {
      plat::ble::CentralState state() const override { return plat::ble::CentralState::PoweredOn; }
      plat::ble::Authorization authorization() const override { return plat::ble::Authorization::AllowedAlways; }
      void scanForPeripherals(const std::vector<std::string>&) override {}
      void stopScan() override {}
      bool isScanning() const override { return false; }
      void connect(const std::shared_ptr<plat::ble::Peripheral>&) override {}
      void cancelPeripheralConnection(const std::shared_ptr<plat::ble::Peripheral>&) override {}
      std::string description() const override { return "test central"; }
    } c;
    // Were this taken for the loss of the waiting connection, a false update would be sent for a
    // connect that may still succeed.
    manager_->didDisconnectPeripheral(c, peripheral, std::string("an earlier link ended"));
  }));
  settle();
  EXPECT_TRUE(Recorder::get().updatesSnapshot().empty());
  EXPECT_EQ(manager_->getNumOfConnectedDevices(), 1u);
}

TEST_F(BleTest, PacketIntervalReachesTheConnectionsOpenNow) {
  const auto a = addInstrument();
  const auto b = addInstrument();
  start();
  connect(a);
  EXPECT_TRUE(manager_->setPacketInterval(10));
  EXPECT_EQ(current()->packetInterval(), 10);
  // A refused value leaves the interval in force, here 10, as it was.
  EXPECT_FALSE(manager_->setPacketInterval(-5));
  EXPECT_EQ(current()->packetInterval(), 10);
  connect(b);
  // The 10 was given to the connection open at the time. One opened later starts from the default
  // of 2.
  EXPECT_EQ(current()->packetInterval(), 2);
}

TEST_F(BleTest, PermissionFollowsTheStacksAuthorisation) {
  start();
  EXPECT_TRUE(manager_->isCBAuthorizationAllowed());
  ble_->setAuthorization(2);
  // The stack has to be asked again at each call; an answer kept from the first would still say
  // allowed.
  EXPECT_FALSE(manager_->isCBAuthorizationAllowed());
}

TEST(BleBackendChoice, WithoutABluetoothStackTheCentralIsUnsupportedAndAllowsNothing) {
  // No system bus to reach: no stack answers. The virtual system is not
  // taken instead (it would say powered on and allowed).
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied, because the text that getenv points to may change or vanish with the setenv below.
  const std::string kept = saved ? saved : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/rav-no-system-bus", 1);
  miditest::LogCapture log;
  std::shared_ptr<plat::ble::Backend> backend = plat::ble::openBackend(nullptr);
  // The environment is put back before the first assertion, since a failed ASSERT leaves the test
  // at once and later tests would inherit the false address.
  if (saved) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", kept.c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  ASSERT_TRUE(backend);
  EXPECT_STREQ(backend->name(), plat::ble::kNoStackBackendName);
  EXPECT_TRUE(log.has("no Bluetooth stack answers (the system bus cannot be opened): Bluetooth is unsupported "
                      "(RAV_BLE_BACKEND=virtual uses the in-process virtual BLE system)"));
  auto midi = std::make_unique<plat::midi::virt::VirtualMidi>();
  auto manager = hollin::MIDIManager::create(midi->backend(), backend);
  // Starting Bluetooth and scanning must both pass without effect on the backend that has no
  // stack.
  manager->initBluetooth();
  manager->startScan();
  ASSERT_TRUE(manager->bleCentralQueue().sync([] {}));
  EXPECT_FALSE(manager->isBlePoweredOn());
  EXPECT_FALSE(manager->isCBAuthorizationAllowed());
  EXPECT_TRUE(manager->discoveredDevices().empty());
  EXPECT_STREQ(plat::ble::openBackend("virtual")->name(), "virtual") << "asked for, the virtual system is there";
  manager->shutdown();
}

// Stands apart from BleTest because the connect timeout needs a clock that the test can move. Each
// test builds its systems after the manual clock is in place and has to shut down the manager
// itself, as there is no teardown here for it.
class BleConnectTimeoutTest : public testsupport::ManualClockTest {};

TEST_F(BleConnectTimeoutTest, AConnectThatNeverCompletesIsGivenUp) {
  Recorder::get().reset();
  auto midi = std::make_unique<plat::midi::virt::VirtualMidi>();
  auto ble = std::make_unique<VirtualBle>();
  auto manager = hollin::MIDIManager::create(midi->backend(), ble->backend());
  manager->registerConnectionUpdateCallback(miditest::updateA);
  manager->initBluetooth();
  const auto id = ble->addPeripheral();
  ble->ignoreConnects(id, true);
  ble->flush();
  manager->connectToDevice("Slow", ble->identifier(id), "BLE", std::nullopt);
  // One millisecond short of the limit the device must still be registered; the next advance
  // reaches the limit exactly.
  clock_->advance(hollin::MIDIManager::kBleConnectTimeout - std::chrono::milliseconds(1));
  ASSERT_TRUE(manager->bleCentralQueue().sync([] {}));
  EXPECT_EQ(manager->getNumOfConnectedDevices(), 1u);
  clock_->advance(std::chrono::milliseconds(1));
  // The give-up is carried out on the Bluetooth queue, so wait for that queue before looking at
  // the result.
  ASSERT_TRUE(manager->bleCentralQueue().sync([] {}));
  EXPECT_EQ(Recorder::get().updatesSnapshot(),
            (std::vector<ConnectionUpdate>{{"A", kBleQueue, false, "Slow", ble->identifier(id), "BLE"}}));
  EXPECT_EQ(manager->getNumOfConnectedDevices(), 0u);
  manager->shutdown();
  ble->flush();
}

TEST_F(BleConnectTimeoutTest, ALinkLostWithinTheConnectTimeIsReportedOnceAndTheConnectionKept) {
  Recorder::get().reset();
  auto midi = std::make_unique<plat::midi::virt::VirtualMidi>();
  auto ble = std::make_unique<VirtualBle>();
  auto manager = hollin::MIDIManager::create(midi->backend(), ble->backend());
  manager->registerConnectionUpdateCallback(miditest::updateA);
  manager->initBluetooth();
  const auto id = ble->addPeripheral();
  ble->flush();
  manager->connectToDevice("Brief", ble->identifier(id), "BLE", std::nullopt);
  ble->flush();
  ASSERT_TRUE(manager->bleCentralQueue().sync([] {}));
  ASSERT_TRUE(ble->dropLink(id));
  ble->flush();
  ASSERT_TRUE(manager->bleCentralQueue().sync([] {}));
  // Far beyond the connect limit. The time limit must end once the link is up; if it still ran, it
  // would add a second false update and remove the device.
  clock_->advance(hollin::MIDIManager::kBleConnectTimeout * 2);
  ASSERT_TRUE(manager->bleCentralQueue().sync([] {}));
  const std::string uuid = ble->identifier(id);
  EXPECT_EQ(Recorder::get().updatesSnapshot(),
            (std::vector<ConnectionUpdate>{{"A", kBleQueue, true, "Brief", uuid, "BLE"},
                                           {"A", kBleQueue, false, "Brief", uuid, "BLE"}}));
  EXPECT_EQ(manager->getNumOfConnectedDevices(), 1u);
  EXPECT_EQ(manager->connectedDeviceId(), uuid);
  manager->shutdown();
  ble->flush();
}

TEST_F(BleConnectTimeoutTest, AConnectThatCompletesInTimeIsKept) {
  Recorder::get().reset();
  auto midi = std::make_unique<plat::midi::virt::VirtualMidi>();
  auto ble = std::make_unique<VirtualBle>();
  auto manager = hollin::MIDIManager::create(midi->backend(), ble->backend());
  manager->initBluetooth();
  const auto id = ble->addPeripheral();
  ble->flush();
  manager->connectToDevice("Quick", ble->identifier(id), "BLE", std::nullopt);
  ble->flush();
  // Twice the limit: a timeout left running after the connect would cut the working link here.
  clock_->advance(hollin::MIDIManager::kBleConnectTimeout * 2);
  ASSERT_TRUE(manager->bleCentralQueue().sync([] {}));
  EXPECT_EQ(manager->getNumOfConnectedDevices(), 1u);
  EXPECT_TRUE(ble->isConnected(id));
  manager->shutdown();
  ble->flush();
}

TEST_F(BleConnectTimeoutTest, APeripheralThatCatchesUpWithoutAReadyReportStillGetsItsPackets) {
  auto midi = std::make_unique<plat::midi::virt::VirtualMidi>();
  auto ble = std::make_unique<VirtualBle>();
  auto manager = hollin::MIDIManager::create(midi->backend(), ble->backend());
  manager->initBluetooth();
  const auto id = ble->addPeripheral();
  std::vector<Bytes> written;
  std::mutex m;
  ble->attachPeer(id, [&](VirtualBle::PeripheralId, std::span<const std::uint8_t> p) {
    std::lock_guard lock(m);
    written.emplace_back(p.begin(), p.end());
  });
  ble->flush();
  manager->connectToDevice("Slow reader", ble->identifier(id), "BLE", std::nullopt);
  ble->flush();
  // Blocked after the connect has finished, so the set-up is not held up, just the send that
  // follows.
  ble->setWritable(id, false);
  // Sent from another thread, because the call blocks until the packet is out and the test has to
  // move the clock meanwhile.
  std::future<bool> sent = std::async(std::launch::async, [&] {
    const Bytes note{0x90, 0x3C, 0x64};
    return manager->sendDataBridge(note.data(), 3);
  });
  // The sender waits on the clock for the peripheral; it becomes able again
  // and never says so.
  ASSERT_TRUE(manager->connection(ble->identifier(id)));
  // One alarm is the connect timeout, so a second one shows that the sender has begun to wait. The
  // check of the future keeps the loop from spinning for ever if the send ends early.
  while (clock_->pendingAlarms() <= 1 && sent.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::this_thread::yield();  // the connect timeout is pending too
  }
  // With no report the sender has to find the change by its own polling, and that takes clock
  // time, which the loop below supplies.
  ble->setWritable(id, true, /*reportReady=*/false);
  while (sent.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // How many steps are needed depends on how the threads run, so the test checks the packet but
    // no time.
    clock_->advance(std::chrono::milliseconds(5));
    std::this_thread::yield();
  }
  EXPECT_TRUE(sent.get());
  {
    std::lock_guard lock(m);
    EXPECT_EQ(written, (std::vector<Bytes>{{0x80, 0x80, 0x90, 0x3C, 0x64}}));
  }
  manager->shutdown();
  ble->flush();
}

}  // namespace
