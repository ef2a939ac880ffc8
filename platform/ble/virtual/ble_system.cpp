/*
 * Simulates a Bluetooth LE stack in memory, with MIDI peripherals that a program can add, connect
 * to, write to and disturb. One World, guarded by its mutex, holds the peripherals, the power
 * state and weak references to the centrals. VirtualBle changes the world from the device's side,
 * while VirtualCentral and VirtualPeripheral act on it from the application's side. Delegates are
 * never called directly: reports are posted to the central's serial queue and counted, so that
 * flush can wait until no new ones appear. Methods ending in Locked expect the world's mutex to be
 * held already.
 */
#include "platform/ble/virtual/virtual_ble.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/ble/ble_platform.h"
#include "platform/ble/virtual/virtual_notifications.h"
#include "platform/runtime/serial_queue.h"

namespace plat::ble::virt {
namespace {

using PeripheralId = VirtualBle::PeripheralId;
using World = VirtualBle::World;

// The low 40 bits are free for the peripheral's id, which is ORed in: id 1 becomes address
// 0x5A0000000001.
constexpr std::uint64_t kAddressBase = 0x5A0000000000ull;
// The handles are the same on each virtual peripheral. The code here tells services and
// characteristics apart by UUID, never by handle.
constexpr const char* kServiceHandle = "service0001";
constexpr const char* kCharacteristicHandle = "service0001/char0002";

class VirtualCentral;
class VirtualPeripheral;

Service midiService() { return Service{std::string(kMidiServiceUuid), kServiceHandle}; }
Characteristic midiCharacteristic() {
  return Characteristic{std::string(kMidiCharacteristicUuid), kCharacteristicHandle,
                        {"read", "write-without-response", "notify"}};
}

}  // namespace

// Shared by the backends and VirtualBle, which own it; centrals and peripherals refer to it weakly
// and turn into harmless stubs when it is gone.
struct VirtualBle::World : std::enable_shared_from_this<World> {
  struct PeripheralState {
    VirtualPeripheralConfig config;
    // Receives what the application writes. It may be empty, in which case writes succeed and go
    // nowhere.
    PeerReceiver peer;
    bool failConnects = false;
    bool ignoreConnects = false;
    // Holds back only writes without response; a write with response does not look at it.
    bool writable = true;
    bool notifying = false;
    std::weak_ptr<VirtualCentral> connectedTo;  // expired: not connected
  };

  // Where both are needed, this mutex is taken before a peripheral's own mutex_, as connect does
  // through forgetResolved. Taking them the other way round could deadlock. It is not recursive,
  // so state(), isScanning() and connected(), which lock it themselves, must not be called while
  // it is held.
  mutable std::mutex mutex;
  std::atomic<std::uint64_t> posted{0};  // reports posted so far, for flush()
  bool poweredOn = true;
  int authorization = static_cast<int>(Authorization::AllowedAlways);
  // Ids only go up and are not given out again after a removal, so an old peripheral object can
  // never come to mean a new device.
  PeripheralId nextId = 1;
  std::map<PeripheralId, PeripheralState> peripherals;
  // Weak, so the world does not keep a central alive; expired entries are cleared out when the
  // next central is created.
  std::vector<std::weak_ptr<VirtualCentral>> centrals;

  PeripheralState* find(PeripheralId id) {
    auto it = peripherals.find(id);
    return it == peripherals.end() ? nullptr : &it->second;
  }
  std::vector<std::shared_ptr<VirtualCentral>> liveCentrals();  // mutex held
};

namespace {

// One central's view of one peripheral. The central owns it through objects_, so the way back is a
// weak reference; a strong one would keep both alive for ever. The link state lives in the world,
// and only the delegate and the discovery results are kept here, under mutex_.
class VirtualPeripheral final : public Peripheral, public std::enable_shared_from_this<VirtualPeripheral> {
 public:
  VirtualPeripheral(std::weak_ptr<World> world, std::weak_ptr<VirtualCentral> central, PeripheralId id,
                    std::optional<std::string> name)
      : world_(std::move(world)), central_(std::move(central)), id_(id), name_(std::move(name)) {}

  PeripheralId id() const { return id_; }

  std::string identifier() const override { return identifierFromAddress(kAddressBase | id_); }
  std::optional<std::string> name() const override { return name_; }
  std::string description() const override;
  void setDelegate(std::weak_ptr<PeripheralDelegate> delegate) override {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
  }
  void discoverServices(const std::vector<std::string>& uuids) override;
  std::optional<std::vector<Service>> services() const override {
    std::lock_guard lock(mutex_);
    return services_;
  }
  void discoverCharacteristics(const Service& service) override;
  // Empty until discoverCharacteristics has run on the current link. The one characteristic is
  // built anew for each call, so the caller gets its own copy.
  std::optional<std::vector<Characteristic>> characteristics(const Service& service) const override {
    std::lock_guard lock(mutex_);
    if (!characteristicsResolved_ || service.uuid != kMidiServiceUuid) return std::nullopt;
    return std::vector<Characteristic>{midiCharacteristic()};
  }
  void setNotifyValue(bool enabled, const Characteristic& characteristic) override;
  bool writeValue(std::span<const std::uint8_t> value, const Characteristic& characteristic, WriteType type) override;
  std::size_t maximumWriteValueLength(WriteType type) const override;
  bool canSendWriteWithoutResponse() const override;

  // Runs a report for the delegate on the central's queue.
  void post(std::function<void(PeripheralDelegate&, Peripheral&)> report);
  // Called for each new link, so that services found on an earlier one are not taken for those of
  // the new one.
  void forgetResolved() {
    std::lock_guard lock(mutex_);
    services_.reset();
    characteristicsResolved_ = false;
  }

 private:
  bool connected() const;

  const std::weak_ptr<World> world_;
  const std::weak_ptr<VirtualCentral> central_;
  const PeripheralId id_;
  const std::optional<std::string> name_;

  mutable std::mutex mutex_;
  std::weak_ptr<PeripheralDelegate> delegate_;
  std::optional<std::vector<Service>> services_;
  bool characteristicsResolved_ = false;
};

// The application's side of the stack: scanning and connecting. Its scan state sits under the
// world's mutex rather than one of its own, because adding a peripheral or switching the power has
// to see it and change it in the same step.
class VirtualCentral final : public Central, public std::enable_shared_from_this<VirtualCentral> {
 public:
  VirtualCentral(std::weak_ptr<World> world, std::weak_ptr<CentralDelegate> delegate,
                 std::shared_ptr<SerialQueue> queue)
      : world_(std::move(world)), delegate_(std::move(delegate)), queue_(std::move(queue)) {}

  SerialQueue& queue() { return *queue_; }

  // Takes the world's mutex, so the methods that already hold it read poweredOn directly instead.
  CentralState state() const override {
    auto world = world_.lock();
    if (!world) return CentralState::Unsupported;
    std::lock_guard lock(world->mutex);
    return world->poweredOn ? CentralState::PoweredOn : CentralState::PoweredOff;
  }
  Authorization authorization() const override {
    auto world = world_.lock();
    if (!world) return Authorization::NotDetermined;
    std::lock_guard lock(world->mutex);
    return static_cast<Authorization>(world->authorization);
  }
  void scanForPeripherals(const std::vector<std::string>& serviceUuids) override;
  // Discoveries already posted still reach the delegate after this returns.
  void stopScan() override {
    auto world = world_.lock();
    if (!world) return;
    std::lock_guard lock(world->mutex);
    scanning_ = false;
  }
  bool isScanning() const override {
    auto world = world_.lock();
    if (!world) return false;
    std::lock_guard lock(world->mutex);
    return scanning_;
  }
  void connect(const std::shared_ptr<Peripheral>& peripheral) override;
  void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) override;
  std::string description() const override { return "<VirtualBleCentral: " + std::string(stateName()) + ">"; }

  // Called with the world's mutex held.
  void offerLocked(World& world, PeripheralId id);  // a peripheral in range: report it if a scan wants it
  void powerChangedLocked(World& world);
  std::shared_ptr<VirtualPeripheral> objectLocked(World& world, PeripheralId id);
  void post(std::function<void(CentralDelegate&, Central&)> report);

 private:
  const char* stateName() const { return state() == CentralState::PoweredOn ? "poweredOn" : "poweredOff"; }

  const std::weak_ptr<World> world_;
  const std::weak_ptr<CentralDelegate> delegate_;
  const std::shared_ptr<SerialQueue> queue_;

  // Guarded by the world's mutex.
  bool scanning_ = false;
  bool scanAll_ = false;   // no service filter
  bool scanMidi_ = false;  // the filter names the MIDI service
  // Peripherals already reported in the current scan, so that each is reported once. A new scan
  // clears it.
  std::set<PeripheralId> reported_;
  // Keeps one object per id for the central's lifetime, even after the peripheral is removed, so
  // the delegate sees the same object in each report.
  std::map<PeripheralId, std::shared_ptr<VirtualPeripheral>> objects_;
};

// ---- central -------------------------------------------------------------------

void VirtualCentral::post(std::function<void(CentralDelegate&, Central&)> report) {
  if (auto world = world_.lock()) ++world->posted;
  std::weak_ptr<VirtualCentral> weak = weak_from_this();
  queue_->async([weak, report = std::move(report)] {
    auto self = weak.lock();
    if (!self) return;
    if (auto delegate = self->delegate_.lock()) report(*delegate, *self);
  });
}

// Creates the object on first use and returns the same one from then on. The name is fixed at that
// moment; an empty name in the configuration becomes no name at all.
std::shared_ptr<VirtualPeripheral> VirtualCentral::objectLocked(World& world, PeripheralId id) {
  auto it = objects_.find(id);
  if (it != objects_.end()) return it->second;
  World::PeripheralState* state = world.find(id);
  std::optional<std::string> name;
  if (state && !state->config.name.empty()) name = state->config.name;
  auto object = std::make_shared<VirtualPeripheral>(world.weak_from_this(), weak_from_this(), id, std::move(name));
  objects_.emplace(id, object);
  return object;
}

void VirtualCentral::offerLocked(World& world, PeripheralId id) {
  if (!scanning_ || !world.poweredOn || reported_.contains(id)) return;
  World::PeripheralState* state = world.find(id);
  // A scan without a filter takes any peripheral. A filtered one takes only those that advertise
  // MIDI, and only if the filter names the MIDI service, so a filter with other UUIDs alone finds
  // nothing.
  if (!state || !(scanAll_ || (scanMidi_ && state->config.advertisesMidi))) return;
  reported_.insert(id);
  std::shared_ptr<Peripheral> object = objectLocked(world, id);
  post([object](CentralDelegate& d, Central& c) { d.didDiscover(c, object); });
}

// Calling this during a scan starts over with the new filter, and peripherals reported before are
// reported again. Those already in range are offered here in order of id; later ones are offered
// by addPeripheral.
void VirtualCentral::scanForPeripherals(const std::vector<std::string>& serviceUuids) {
  auto world = world_.lock();
  if (!world) return;
  std::lock_guard lock(world->mutex);
  if (!world->poweredOn) return;  // a stack that is off does not scan
  scanning_ = true;
  scanAll_ = serviceUuids.empty();
  scanMidi_ = std::find(serviceUuids.begin(), serviceUuids.end(), kMidiServiceUuid) != serviceUuids.end();
  reported_.clear();
  for (auto& [id, state] : world->peripherals) offerLocked(*world, id);
}

void VirtualCentral::connect(const std::shared_ptr<Peripheral>& peripheral) {
  auto world = world_.lock();
  // A peripheral of another backend fails the cast and is ignored without a report.
  auto object = std::dynamic_pointer_cast<VirtualPeripheral>(peripheral);
  if (!world || !object) return;
  std::lock_guard lock(world->mutex);
  World::PeripheralState* state = world->find(object->id());
  // Failures go through the queue like other reports, so the delegate is never entered from inside
  // connect, where the mutex is held.
  auto failWith = [&](std::string error) {
    post([object, error](CentralDelegate& d, Central& c) { d.didFailToConnect(c, object, error); });
  };
  if (!world->poweredOn) return failWith("Bluetooth is powered off");
  if (!state) return failWith("the peripheral is out of range");
  if (state->failConnects) return failWith("the peripheral refused the connection");
  // Leaves the caller without any answer, as an unreachable device would; a time limit is up to
  // the caller.
  if (state->ignoreConnects) return;  // never answers
  // A central that was destroyed while connected leaves an expired reference, which locks to null,
  // so the peripheral counts as free again.
  auto current = state->connectedTo.lock();
  if (current.get() == this) return;  // already connected
  if (current) return failWith("the peripheral is connected to another central");
  state->connectedTo = weak_from_this();
  // A link starts without notifications and without discovered services, whatever the one before
  // had; the application has to discover and subscribe again.
  state->notifying = false;
  object->forgetResolved();
  post([object](CentralDelegate& d, Central& c) { d.didConnect(c, object); });
}

void VirtualCentral::cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) {
  auto world = world_.lock();
  auto object = std::dynamic_pointer_cast<VirtualPeripheral>(peripheral);
  if (!world || !object) return;
  std::lock_guard lock(world->mutex);
  World::PeripheralState* state = world->find(object->id());
  // Only the central that holds the link can end it; a call from another one changes nothing.
  if (!state || state->connectedTo.lock().get() != this) return;
  state->connectedTo.reset();
  state->notifying = false;
  // As on every backend, nothing is reported for a link ended here.
}

// A scan ended by switching off does not resume when the power returns: the application has to
// start it again. The caller sets poweredOn first, since this reads it.
void VirtualCentral::powerChangedLocked(World& world) {
  if (!world.poweredOn) scanning_ = false;
  post([](CentralDelegate& d, Central& c) { d.centralManagerDidUpdateState(c); });
}

// ---- peripheral ----------------------------------------------------------------

std::string VirtualPeripheral::description() const {
  return "<VirtualBlePeripheral: " + identifier() + ", name = " + name_.value_or("(null)") +
         ", state = " + (connected() ? "connected" : "disconnected") + ">";
}

// Locks the world's mutex and lets it go before returning, so the answer can be out of date at
// once. Where that matters, as in writeValue, the link is checked again under the lock the work is
// done with.
bool VirtualPeripheral::connected() const {
  auto world = world_.lock();
  auto central = central_.lock();
  if (!world || !central) return false;
  std::lock_guard lock(world->mutex);
  World::PeripheralState* state = world->find(id_);
  return state && state->connectedTo.lock() == central;
}

// The counterpart of the central's post, on the same queue, so reports of both kinds arrive in the
// order they were posted.
void VirtualPeripheral::post(std::function<void(PeripheralDelegate&, Peripheral&)> report) {
  auto central = central_.lock();
  if (!central) return;
  if (auto world = world_.lock()) ++world->posted;
  std::weak_ptr<VirtualPeripheral> weak = weak_from_this();
  central->queue().async([weak, report = std::move(report)] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<PeripheralDelegate> delegate;
    {
      // The delegate is fetched under the lock but called after it is released, so it can call
      // services() or setDelegate() from within the report without deadlock.
      std::lock_guard lock(self->mutex_);
      delegate = self->delegate_.lock();
    }
    if (delegate) report(*delegate, *self);
  });
}

// Without a link nothing happens and nothing is reported. With one, a peripheral lacking the MIDI
// service, or a filter that leaves it out, gives an empty list and still a report without error.
void VirtualPeripheral::discoverServices(const std::vector<std::string>& uuids) {
  if (!connected()) return;
  bool hasMidi = false;
  if (auto world = world_.lock()) {
    std::lock_guard lock(world->mutex);
    World::PeripheralState* state = world->find(id_);
    // Whether the service exists is set apart from whether it is advertised, so a device can be
    // found by a MIDI scan and yet turn out to have no MIDI service.
    hasMidi = state && state->config.hasMidiService;
  }
  const bool wanted = uuids.empty() || std::find(uuids.begin(), uuids.end(), kMidiServiceUuid) != uuids.end();
  {
    std::lock_guard lock(mutex_);
    services_ = std::vector<Service>{};
    if (hasMidi && wanted) services_->push_back(midiService());
  }
  post([](PeripheralDelegate& d, Peripheral& p) { d.didDiscoverServices(p, std::nullopt); });
}

void VirtualPeripheral::discoverCharacteristics(const Service& service) {
  if (!connected()) return;
  {
    std::lock_guard lock(mutex_);
    // The services have to be discovered first. Before that, or for another service, the call ends
    // without a report.
    if (!services_ || service.uuid != kMidiServiceUuid) return;
    characteristicsResolved_ = true;
  }
  post([service](PeripheralDelegate& d, Peripheral& p) { d.didDiscoverCharacteristics(p, service, std::nullopt); });
}

void VirtualPeripheral::setNotifyValue(bool enabled, const Characteristic& characteristic) {
  // The link is tested before the lock below is taken, because connected() takes the same mutex.
  if (characteristic.uuid != kMidiCharacteristicUuid || !connected()) return;
  auto world = world_.lock();
  if (!world) return;
  std::lock_guard lock(world->mutex);
  // The change is not reported to the delegate; it shows in isNotifying and in whether notify
  // delivers.
  if (World::PeripheralState* state = world->find(id_)) state->notifying = enabled;
}

// Delivers the value to the peer before returning. False means the peer was not called: no link to
// this central, a characteristic other than MIDI, a value that is too long, or a blocked write
// without response.
bool VirtualPeripheral::writeValue(std::span<const std::uint8_t> value, const Characteristic& characteristic,
                                   WriteType type) {
  auto world = world_.lock();
  auto central = central_.lock();
  if (!world || !central || characteristic.uuid != kMidiCharacteristicUuid) return false;
  VirtualBle::PeerReceiver peer;
  {
    std::lock_guard lock(world->mutex);
    World::PeripheralState* state = world->find(id_);
    if (!state || state->connectedTo.lock() != central) return false;
    // A value of exactly writeLength still goes through: with a limit of 20, 20 bytes are taken
    // and 21 refused. Nothing is cut into pieces here.
    if (value.size() > state->config.writeLength) return false;
    if (type == WriteType::WithoutResponse && !state->writable) return false;
    // Copied so that it can be called with the mutex released. The peer may then call back into
    // VirtualBle, for instance to answer with notify, which locks the same mutex.
    peer = state->peer;
  }
  if (peer) peer(id_, value);
  if (type == WriteType::WithResponse) {
    Characteristic c = characteristic;
    // Only a write with response is confirmed, and through the queue, so the confirmation comes
    // after the peer has had the bytes.
    post([c](PeripheralDelegate& d, Peripheral& p) { d.didWriteValue(p, c, std::nullopt); });
  }
  return true;
}

// The limit is the same for both write types and does not depend on a link; it is 0 once the
// peripheral has been removed.
std::size_t VirtualPeripheral::maximumWriteValueLength(WriteType) const {
  auto world = world_.lock();
  if (!world) return 0;
  std::lock_guard lock(world->mutex);
  World::PeripheralState* state = world->find(id_);
  return state ? state->config.writeLength : 0;
}

bool VirtualPeripheral::canSendWriteWithoutResponse() const {
  auto world = world_.lock();
  auto central = central_.lock();
  if (!world || !central) return false;
  std::lock_guard lock(world->mutex);
  World::PeripheralState* state = world->find(id_);
  return state && state->writable && state->connectedTo.lock() == central;
}

class VirtualBackend final : public Backend {
 public:
  explicit VirtualBackend(std::shared_ptr<World> world) : world_(std::move(world)) {}
  const char* name() const override { return "virtual"; }
  // The central is entered in the world before its first state report is posted, so peripherals
  // added and power changes made from then on reach it. That report is posted here and not in the
  // constructor because post needs weak_from_this, which works only once a shared_ptr owns the
  // object.
  std::shared_ptr<Central> createCentral(std::weak_ptr<CentralDelegate> delegate,
                                         std::shared_ptr<SerialQueue> queue) override {
    auto central = std::make_shared<VirtualCentral>(world_, std::move(delegate), std::move(queue));
    {
      std::lock_guard lock(world_->mutex);
      std::erase_if(world_->centrals, [](const auto& weak) { return weak.expired(); });
      world_->centrals.push_back(central);
    }
    // Like a stack coming up: the first state report follows creation.
    central->post([](CentralDelegate& d, Central& c) { d.centralManagerDidUpdateState(c); });
    return central;
  }

 private:
  const std::shared_ptr<World> world_;
};

}  // namespace

// The strong references keep the centrals alive while the caller works through the list, even if
// the application drops its own meanwhile.
std::vector<std::shared_ptr<VirtualCentral>> World::liveCentrals() {
  std::vector<std::shared_ptr<VirtualCentral>> out;
  for (auto& weak : centrals) {
    if (auto c = weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

// ---- the world's own side --------------------------------------------------------

VirtualBle& VirtualBle::shared() {
  static auto* system = new VirtualBle();  // lives for the process
  return *system;
}

VirtualBle::VirtualBle() : world_(std::make_shared<World>()) {}
VirtualBle::~VirtualBle() = default;

VirtualBle::PeripheralId VirtualBle::addPeripheral(const VirtualPeripheralConfig& config) {
  std::lock_guard lock(world_->mutex);
  const PeripheralId id = world_->nextId++;
  // The configuration has to be in place before the peripheral is offered, since running scans
  // match against it.
  world_->peripherals[id].config = config;
  for (auto& central : world_->liveCentrals()) central->offerLocked(*world_, id);
  return id;
}

// A connected central gets a disconnect report; without a link the peripheral disappears silently,
// and no central is told that it has gone out of range.
bool VirtualBle::removePeripheral(PeripheralId peripheral) {
  std::lock_guard lock(world_->mutex);
  World::PeripheralState* state = world_->find(peripheral);
  if (!state) return false;
  if (auto central = state->connectedTo.lock()) {
    // Fetched before the entry is erased, because an object made here for the first time takes its
    // name from it.
    std::shared_ptr<Peripheral> object = central->objectLocked(*world_, peripheral);
    central->post([object](CentralDelegate& d, Central& c) {
      d.didDisconnectPeripheral(c, object, std::string("the peripheral went out of range"));
    });
  }
  world_->peripherals.erase(peripheral);
  return true;
}

// Worked out from the id alone, so it also answers for a peripheral that was removed or never
// added.
std::string VirtualBle::identifier(PeripheralId peripheral) const { return identifierFromAddress(kAddressBase | peripheral); }

void VirtualBle::attachPeer(PeripheralId peripheral, PeerReceiver receiver) {
  std::lock_guard lock(world_->mutex);
  if (World::PeripheralState* state = world_->find(peripheral)) state->peer = std::move(receiver);
}

// A write that copied the receiver just before this can still call it after this returns, so what
// the receiver uses must outlive such a write.
void VirtualBle::detachPeer(PeripheralId peripheral) { attachPeer(peripheral, nullptr); }

// False if the peripheral is unknown, has no link or has not been subscribed to. True means the
// packets were queued, one report each and in order; an empty list also gives true.
bool VirtualBle::notify(PeripheralId peripheral, const std::vector<std::vector<std::uint8_t>>& packets) {
  std::lock_guard lock(world_->mutex);
  World::PeripheralState* state = world_->find(peripheral);
  if (!state || !state->notifying) return false;
  auto central = state->connectedTo.lock();
  if (!central) return false;
  auto object = central->objectLocked(*world_, peripheral);
  const Characteristic characteristic = midiCharacteristic();
  // The mutex is held throughout, so the packets of two simultaneous calls cannot mix, and the
  // link cannot end halfway through the list.
  for (const auto& packet : packets) {
    object->post([characteristic, packet](PeripheralDelegate& d, Peripheral& p) {
      d.didUpdateValue(p, characteristic, packet);
    });
  }
  return true;
}

bool VirtualBle::notifyMidi(PeripheralId peripheral, std::span<const std::uint8_t> message, std::size_t length,
                            std::uint16_t timestamp) {
  std::size_t cut = length;
  // A length of 0 stands for the peripheral's own notificationLength: with 20 configured, 0 cuts
  // at 20 while 10 cuts at 10. The lock ends with this block because notify takes it again.
  if (cut == 0) {
    std::lock_guard lock(world_->mutex);
    World::PeripheralState* state = world_->find(peripheral);
    if (!state) return false;
    cut = state->config.notificationLength;
  }
  return notify(peripheral, cutIntoNotifications(message, cut, timestamp));
}

void VirtualBle::setPoweredOn(bool poweredOn) {
  std::lock_guard lock(world_->mutex);
  // Setting the state it already has reports nothing, so delegates hear only of real changes.
  if (world_->poweredOn == poweredOn) return;
  world_->poweredOn = poweredOn;
  if (!poweredOn) {
    for (auto& [id, state] : world_->peripherals) {
      // Delegates learn of the lost links only from the state report that follows, unlike with
      // dropLink and removePeripheral.
      state.connectedTo.reset();  // links end without a report
      state.notifying = false;
    }
  }
  for (auto& central : world_->liveCentrals()) central->powerChangedLocked(*world_);
}

// No report is posted; the centrals give the new value when they are next asked.
void VirtualBle::setAuthorization(int authorization) {
  std::lock_guard lock(world_->mutex);
  world_->authorization = authorization;
}

// Affects later attempts only and leaves an existing link alone. When ignoreConnects is set too,
// the refusal wins, because connect tests it first.
void VirtualBle::failConnects(PeripheralId peripheral, bool fail) {
  std::lock_guard lock(world_->mutex);
  if (World::PeripheralState* state = world_->find(peripheral)) state->failConnects = fail;
}

void VirtualBle::ignoreConnects(PeripheralId peripheral, bool ignore) {
  std::lock_guard lock(world_->mutex);
  if (World::PeripheralState* state = world_->find(peripheral)) state->ignoreConnects = ignore;
}

// Ends the link as if the connection had failed, with a report to the central. The peripheral
// stays in range and can be connected to again at once. False if there was no link to drop.
bool VirtualBle::dropLink(PeripheralId peripheral) {
  std::lock_guard lock(world_->mutex);
  World::PeripheralState* state = world_->find(peripheral);
  if (!state) return false;
  auto central = state->connectedTo.lock();
  if (!central) return false;
  state->connectedTo.reset();
  state->notifying = false;
  std::shared_ptr<Peripheral> object = central->objectLocked(*world_, peripheral);
  central->post([object](CentralDelegate& d, Central& c) {
    d.didDisconnectPeripheral(c, object, std::string("the connection was lost"));
  });
  return true;
}

void VirtualBle::setWritable(PeripheralId peripheral, bool writable, bool reportReady) {
  std::lock_guard lock(world_->mutex);
  World::PeripheralState* state = world_->find(peripheral);
  if (!state) return;
  // Only the step from blocked to writable gives a ready report; setting true twice reports once.
  // With reportReady false the step stays silent, and the application finds out only by asking
  // canSendWriteWithoutResponse.
  const bool becameWritable = writable && !state->writable;
  state->writable = writable;
  auto central = state->connectedTo.lock();
  if (!central || !becameWritable || !reportReady) return;
  central->objectLocked(*world_, peripheral)->post([](PeripheralDelegate& d, Peripheral& p) {
    d.isReadyToSendWriteWithoutResponse(p);
  });
}

bool VirtualBle::isConnected(PeripheralId peripheral) const {
  std::lock_guard lock(world_->mutex);
  World::PeripheralState* state = world_->find(peripheral);
  // A central destroyed without cancelling its link counts as disconnected, since the reference to
  // it has expired.
  return state && !state->connectedTo.expired();
}

bool VirtualBle::isNotifying(PeripheralId peripheral) const {
  std::lock_guard lock(world_->mutex);
  World::PeripheralState* state = world_->find(peripheral);
  // The notifying flag is not cleared when a central is simply destroyed, so the link has to be
  // tested as well.
  return state && state->notifying && !state->connectedTo.expired();
}

std::size_t VirtualBle::centralCount() const {
  std::lock_guard lock(world_->mutex);
  return world_->liveCentrals().size();
}

std::size_t VirtualBle::scanningCentrals() const {
  std::vector<std::shared_ptr<VirtualCentral>> centrals;
  {
    std::lock_guard lock(world_->mutex);
    // The list is taken under the lock and counted after it is released, because isScanning locks
    // the same mutex.
    centrals = world_->liveCentrals();
  }
  return static_cast<std::size_t>(std::count_if(centrals.begin(), centrals.end(), [](auto& c) { return c->isScanning(); }));
}

// Waits until the reports posted so far, and those they lead to, have been handled. Must be called
// without the world's mutex held, which the reports being waited for may need.
void VirtualBle::flush() {
  // Until a round of waiting finds nothing new posted: a report may post
  // another (a connect leads to service and characteristic reports).
  for (;;) {
    // If a connect report brought the count to 1 and its delegate asks for services while being
    // waited for, the count ends at 2, so one more round follows.
    const std::uint64_t before = world_->posted.load();
    std::vector<std::shared_ptr<VirtualCentral>> centrals;
    {
      std::lock_guard lock(world_->mutex);
      centrals = world_->liveCentrals();
    }
    for (auto& central : centrals) {
      // Called from a report on a central's own queue, waiting for that queue would never end, so
      // this gives up without waiting further.
      if (central->queue().isCurrent()) return;
      central->queue().sync([] {});
    }
    if (world_->posted.load() == before) return;
  }
}

// Each call makes a new backend object, but they share this one world, so centrals created through
// different backends see the same peripherals.
std::shared_ptr<Backend> VirtualBle::backend() const { return std::make_shared<VirtualBackend>(world_); }

}  // namespace plat::ble::virt
