/*
 * Checks the device list that the manager builds from the virtual system's destinations: its rows,
 * how failed queries show in them, and which thread sees which rebuild. updateDeviceList2()
 * rebuilds the list and returns its length, and deviceEntry() then reads rows of the latest
 * rebuild, giving no value past the end. Plugging, unplugging or connecting therefore shows only
 * after another rebuild, while strings already handed out stay readable. The final test puts a
 * forwarding backend between manager and virtual system to see how the list is read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/midi/midi_test_support.h"

namespace {

using plat::midi::virt::DeviceConfig;
using plat::midi::virt::EntityConfig;
using plat::midi::virt::Query;
using plat::midi::virt::Ref;
using plat::midi::virt::VirtualMidi;

class DeviceListTest : public miditest::ManagerTest {
 protected:
  // Holds copies as std::string, so rows compare by content; comparing the entries' C strings
  // directly would compare pointers.
  struct Row {
    std::string name, id, type, connected;
    bool operator==(const Row&) const = default;
  };
  // Rebuilds first and then copies each row, so calling it changes what later deviceEntry() calls
  // return. It also checks on each call that the index equal to the count gives no entry.
  std::vector<Row> list() {
    std::vector<Row> rows;
    const std::size_t n = manager_->updateDeviceList2();
    for (std::size_t i = 0; i < n; ++i) {
      const std::optional<hollin::DeviceEntry> d = manager_->deviceEntry(i);
      rows.push_back({d->deviceName, d->deviceId, d->deviceType, d->isConnected});
    }
    EXPECT_FALSE(manager_->deviceEntry(n));
    return rows;
  }
  // The id joins the device and the entity's index within it, so two destinations of one entity
  // share an id.
  static std::string id(Ref dev, int entity) { return VirtualMidi::deviceId(dev, entity); }
};

TEST_F(DeviceListTest, NoDestinationsGiveAnEmptyList) {
  EXPECT_TRUE(list().empty());
  // The two numbers are sources and destinations: two sources and no destination give no row,
  // because rows come from destinations.
  midi_->addDevice({"Sources only", "drv", {EntityConfig{"", 2, 0, false}}});
  EXPECT_TRUE(list().empty()) << "entities with sources only are not listed";
}

TEST_F(DeviceListTest, EntriesAreTypedAndIndexedByEntity) {
  const Ref usb = midi_->addDevice({"Groovebox", "usb-driver", {EntityConfig{}}});
  const Ref net = midi_->addDevice({"Session", "rtp", {EntityConfig{"Session 1", 1, 1, true}}});
  const Ref ble = midi_->addDevice({"BT Box", hollin::kBluetoothDriverName, {EntityConfig{"", 1, 1, true}}});
  // Multi A has no destination and gives no row, yet it still counts as entity 0, so Multi B's id
  // carries index 1.
  const Ref multi = midi_->addDevice(
      {"Multi", "usb-driver", {EntityConfig{"Multi A", 1, 0, false}, EntityConfig{"Multi B", 1, 2, false}}});
  const std::vector<Row> expected = {
      {"Groovebox", id(usb, 0), "native", "false"},
      {"Session 1", id(net, 0), "network", "false"},
      {"BT Box", id(ble, 0), "CoreMIDI-BLE", "false"},  // the Bluetooth driver wins over the session
      {"Multi B", id(multi, 1), "native", "false"},      // the destination belongs to the second entity
      {"Multi B", id(multi, 1), "native", "false"},      // two destinations, the same id
  };
  miditest::LogCapture log;
  EXPECT_EQ(list(), expected);
  // One line comes from Groovebox and two from Multi B's two destinations; Multi A adds none.
  EXPECT_EQ(log.count("usb-driver"), 3u) << "each destination writes its driver";
  EXPECT_TRUE(log.has("rtp"));
}

// A failed query costs only the field that depends on it; the row itself stays in the list.
TEST_F(DeviceListTest, FailingQueriesStillListTheDestination) {
  const Ref dev = midi_->addDevice({"Box", "drv", {EntityConfig{}}});
  const Ref dest = midi_->destination(dev, 0);
  struct Failure {
    Ref object;
    Query query;
    Row row;
    std::vector<std::string> lines;
  };
  // Failures cascade. When the destination's entity cannot be read, the device lookup fails too,
  // with its own -1 instead of the injected -7, the driver is logged as "Error" and the id falls
  // back to "0:0". The name is still "Box", since it does not depend on the entity. A failed name
  // query leaves the id intact, and a failed driver or session query leaves the type at native.
  const Failure failures[] = {
      {dest, Query::EndpointEntity, {"Box", "0:0", "native", "false"},
       {"Error -7 while calling MIDIEndpointGetEntity", "Error -1 while calling MIDIEntityGetDevice", "Error"}},
      {midi_->entity(dev, 0), Query::EntityDevice, {"Box", "0:0", "native", "false"},
       {"Error -7 while calling MIDIEntityGetDevice", "Error"}},
      {dest, Query::DisplayName, {"Error", id(dev, 0), "native", "false"}, {"drv"}},
      {dev, Query::Driver, {"Box", id(dev, 0), "native", "false"}, {"Error"}},
      {midi_->entity(dev, 0), Query::NetworkSession, {"Box", id(dev, 0), "native", "false"}, {"drv"}},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(static_cast<int>(f.query));
    // Drops the previous case's failure, so each case runs with exactly one query failing.
    midi_->clearFailures();
    midi_->failQuery(f.object, f.query, -7);
    miditest::LogCapture log;
    EXPECT_EQ(list(), std::vector<Row>{f.row});
    EXPECT_EQ(log.out(), f.lines);
  }
}

TEST_F(DeviceListTest, ConnectedShowsAfterTheNextRebuild) {
  const Ref dev = addInstrument();
  ASSERT_EQ(list()[0].connected, "false");
  // Keeps the raw pointer, not a copy, across the rebuilds below; that is what the later check on
  // it relies on.
  const char* before = manager_->deviceEntry(0)->isConnected;
  connectInstrument(dev);
  EXPECT_STREQ(manager_->deviceEntry(0)->isConnected, "false") << "the list as last rebuilt";
  EXPECT_EQ(list()[0].connected, "true");
  EXPECT_STREQ(before, "false") << "a string handed out outlives the rebuild";
  manager_->disconnectDeviceBridge();
  EXPECT_EQ(list()[0].connected, "false");
}

// An index is a position in one rebuild and does not identify a device: A is at 0 and B at 1, and
// once A is gone B is at 0.
TEST_F(DeviceListTest, ASecondRebuildMayPutAnotherDeviceAtAnIndex) {
  const Ref a = midi_->addDevice({"A", "drv", {EntityConfig{}}});
  midi_->addDevice({"B", "drv", {EntityConfig{}}});
  ASSERT_EQ(list()[0].name, "A");
  midi_->removeDevice(a);
  EXPECT_STREQ(manager_->deviceEntry(0)->deviceName, "A") << "unchanged until rebuilt";
  EXPECT_EQ(list()[0].name, "B");
}

TEST_F(DeviceListTest, StringsStayValidWhileAnotherThreadRebuilds) {
  const Ref first = midi_->addDevice({"First", "drv", {EntityConfig{}}});
  midi_->addDevice({"Second", "drv", {EntityConfig{}}});
  ASSERT_EQ(manager_->updateDeviceList2(), 2u);
  // Points at "Second" while it sits at index 1. After the change below the list is Second, Third,
  // so index 1 then names another device while this pointer must still read the old text.
  const char* name = manager_->deviceEntry(1)->deviceName;

  midi_->removeDevice(first);
  midi_->addDevice({"Third", "drv", {EntityConfig{}}});
  // A plain variable is enough, because it is read only after join().
  std::size_t otherCount = 0;
  std::thread other([&] {
    // Repeated rebuilds replace the list many times over, so a string kept alive only until the
    // next rebuild or two would be gone by the check below.
    for (int i = 0; i < 20; ++i) otherCount = manager_->updateDeviceList2();
  });
  other.join();
  EXPECT_EQ(otherCount, 2u);
  // The other thread's rebuild is the list every thread reads, and the
  // string this thread holds is alive (ASan would catch a read of a freed
  // one).
  EXPECT_STREQ(name, "Second");
  EXPECT_STREQ(manager_->deviceEntry(1)->deviceName, "Third");
  EXPECT_FALSE(manager_->deviceEntry(2));
}

// The host rebuilt the list on its own thread earlier; then it rebuilds in
// its device-list callback, on the notification thread, and reads on its
// own thread without rebuilding: it reads the callback's list, with the
// device that was just plugged.
TEST_F(DeviceListTest, AListRebuiltInTheCallbackIsReadOnTheHostsThread) {
  // The callback is a lambda without captures, so it can reach the manager and the counter only
  // through statics. Both are set again below, so a repeated run starts fresh.
  static hollin::MIDIManager* manager = nullptr;
  static std::atomic<int> rebuilds{0};
  manager = manager_.get();
  rebuilds = 0;
  ASSERT_EQ(manager_->updateDeviceList2(), 0u);  // the host's own rebuild
  manager_->registerConnectionUpdateCallback(miditest::updateA);  // makes the client
  manager_->registerDeviceListCallback([] {
    manager->updateDeviceList2();
    ++rebuilds;
  });
  midi_->addDevice({"Plugged", "drv", {EntityConfig{}}});
  midi_->flush();  // the object-added notification and its callback
  // Only a lower bound is checked, since one plugged device may cause more than one notification.
  ASSERT_GT(rebuilds.load(), 0) << "no device-list callback";
  const std::optional<hollin::DeviceEntry> entry = manager_->deviceEntry(0);
  ASSERT_TRUE(entry) << "the host read a stale list";
  EXPECT_STREQ(entry->deviceName, "Plugged");
  EXPECT_FALSE(manager_->deviceEntry(1));
  // The lambda uses a raw pointer, so it is unregistered while the manager still exists.
  manager_->registerDeviceListCallback(nullptr);
}

TEST_F(DeviceListTest, AThreadThatNeverRebuiltReadsTheLatestList) {
  midi_->addDevice({"Only", "drv", {EntityConfig{}}});
  ASSERT_EQ(manager_->updateDeviceList2(), 1u);
  std::string seen;
  bool beyond = true;
  // The reader never rebuilds, so a list kept per thread would be empty here. Its results are read
  // after join(), which makes the plain variables safe to share.
  std::thread reader([&] {
    seen = manager_->deviceEntry(0)->deviceName;
    beyond = manager_->deviceEntry(1).has_value();
  });
  reader.join();
  EXPECT_EQ(seen, "Only");
  EXPECT_FALSE(beyond);
}

}  // namespace

namespace {

// The virtual MIDI system seen through a backend that answers the count of
// one moment and the indexes of the next, as two enumerations sharing one
// list did when another thread's enumeration ran between them; it records
// whether each whole-list read asked to catch up with announcements.
class ShiftingBackend final : public plat::midi::Backend {
 public:
  explicit ShiftingBackend(std::shared_ptr<plat::midi::Backend> inner) : inner_(std::move(inner)) {}
  const char* name() const override { return "shifting"; }
  // The count is passed on unshifted while the index lookup is shifted by one. With A and B the
  // count is 2, index 0 gives B and index 1 asks past the end, so a rebuild reading entry by entry
  // would miss A.
  std::size_t numberOfDestinations() override { return inner_->numberOfDestinations(); }
  // Index i of a list that has lost its first entry meanwhile.
  plat::midi::ObjectRef destination(std::size_t index) override { return inner_->destination(index + 1); }
  // The whole list is forwarded unshifted, so a rebuild that uses it gets A and B in order. The
  // lock covers only the recording and is released before the inner call, which therefore never
  // runs with it held.
  std::vector<plat::midi::ObjectRef> destinationList(bool catchUp) override {
    {
      std::lock_guard lock(mutex_);
      catchUps_.push_back(catchUp);
    }
    return inner_->destinationList(catchUp);
  }
  // Returns a copy made under the lock, so the caller can inspect it while other threads go on
  // recording.
  std::vector<bool> catchUps() {
    std::lock_guard lock(mutex_);
    return catchUps_;
  }
  // From here on the calls are forwarded unchanged, so only the list reading differs from the
  // virtual system.
  plat::midi::Status endpointEntity(plat::midi::ObjectRef e, plat::midi::ObjectRef& o) override { return inner_->endpointEntity(e, o); }
  plat::midi::Status entityDevice(plat::midi::ObjectRef e, plat::midi::ObjectRef& o) override { return inner_->entityDevice(e, o); }
  plat::midi::Status displayName(plat::midi::ObjectRef e, std::string& n) override { return inner_->displayName(e, n); }
  plat::midi::Status driverName(plat::midi::ObjectRef d, std::string& n) override { return inner_->driverName(d, n); }
  plat::midi::Status isNetworkSession(plat::midi::ObjectRef e, bool& n) override { return inner_->isNetworkSession(e, n); }
  std::size_t numberOfEntities(plat::midi::ObjectRef d) override { return inner_->numberOfEntities(d); }
  plat::midi::ObjectRef deviceEntity(plat::midi::ObjectRef d, std::size_t i) override { return inner_->deviceEntity(d, i); }
  plat::midi::ObjectRef entitySource(plat::midi::ObjectRef e, std::size_t i) override { return inner_->entitySource(e, i); }
  plat::midi::ObjectRef entityDestination(plat::midi::ObjectRef e, std::size_t i) override {
    return inner_->entityDestination(e, i);
  }
  plat::midi::Status createClient(std::string_view n, NotificationHandler h, plat::midi::ObjectRef& c) override {
    return inner_->createClient(n, std::move(h), c);
  }
  plat::midi::Status disposeClient(plat::midi::ObjectRef c) override { return inner_->disposeClient(c); }
  plat::midi::Status createInputPort(plat::midi::ObjectRef c, std::string_view n, ReadHandler h,
                                     plat::midi::ObjectRef& p) override {
    return inner_->createInputPort(c, n, std::move(h), p);
  }
  plat::midi::Status createOutputPort(plat::midi::ObjectRef c, std::string_view n, plat::midi::ObjectRef& p) override {
    return inner_->createOutputPort(c, n, p);
  }
  plat::midi::Status disposePort(plat::midi::ObjectRef p) override { return inner_->disposePort(p); }
  plat::midi::Status connectSource(plat::midi::ObjectRef p, plat::midi::ObjectRef s) override { return inner_->connectSource(p, s); }
  plat::midi::Status disconnectSource(plat::midi::ObjectRef p, plat::midi::ObjectRef s) override {
    return inner_->disconnectSource(p, s);
  }
  plat::midi::Status send(plat::midi::ObjectRef p, plat::midi::ObjectRef d, plat::midi::PacketList l) override {
    return inner_->send(p, d, l);
  }

 private:
  std::shared_ptr<plat::midi::Backend> inner_;
  // Guards catchUps_, which is written by rebuilds on the test's thread and by rebuilds inside
  // callbacks.
  std::mutex mutex_;
  std::vector<bool> catchUps_;
};

// The callback is a plain function with no argument to carry state, so the manager and the result
// pass through globals. The count is atomic because the callback may run on another thread.
std::shared_ptr<hollin::MIDIManager> gRebuilder;
std::atomic<std::size_t> gRebuiltCount{0};
void rebuildFromTheCallback() {
  // With no manager set the callback does nothing, so it takes effect only between the assignment
  // and the reset in the test below.
  if (gRebuilder) gRebuiltCount = gRebuilder->updateDeviceList2();
}

TEST(DeviceListSnapshot, ARebuildReadsOneListAndNeverWaitsForAnnouncementsInsideACallback) {
  VirtualMidi midi;
  midi.addDevice({"A", "drv", {EntityConfig{}}});
  midi.addDevice({"B", "drv", {EntityConfig{}}});
  auto backend = std::make_shared<ShiftingBackend>(midi.backend());
  auto manager = hollin::MIDIManager::create(backend);
  ASSERT_EQ(manager->updateDeviceList2(), 2u);
  EXPECT_STREQ(manager->deviceEntry(0)->deviceName, "A");
  EXPECT_STREQ(manager->deviceEntry(1)->deviceName, "B") << "no stray entry from a list read in two pieces";

  // From inside a callback (the callback lock held, which the notification
  // thread may be waiting for), the rebuild does not wait for that thread.
  gRebuilder = manager;
  manager->registerDeviceListCallback(rebuildFromTheCallback);
  manager->registerConnectionUpdateCallback(miditest::updateA);
  // Adding the device and renaming it both change the system, giving the callback something to
  // react to; flush() then waits before the results are read.
  midi.setName(midi.addDevice({"C", "drv", {EntityConfig{}}}), "C again");
  midi.flush();
  // Released only after the flush, so the callback had a manager to use; it also drops the extra
  // reference that would keep the manager alive past the test.
  gRebuilder.reset();
  // A, B and C: the rebuild inside the callback sees the new device although it did not ask to
  // catch up.
  EXPECT_EQ(gRebuiltCount.load(), 3u);
  const std::vector<bool> catchUps = backend->catchUps();
  // At least two reads are needed for front and back to be different ones: the first is the
  // rebuild made directly by the test, the last is one made from the callback.
  ASSERT_GE(catchUps.size(), 2u);
  EXPECT_TRUE(catchUps.front()) << "the host's own rebuild catches up";
  EXPECT_FALSE(catchUps.back()) << "the rebuild inside the callback does not";
  // This test has no fixture, so it shuts down the manager it created itself, while the virtual
  // system is still in scope.
  manager->shutdown();
}

}  // namespace
