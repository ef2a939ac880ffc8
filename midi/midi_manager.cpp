#include "midi/midi_manager.h"

#include <algorithm>

#include "midi/connected_native_device.h"
#include "midi/midi_log.h"

namespace hollin {

// The constructor is private, so std::make_shared could not reach it. The manager must be owned by
// a shared_ptr, because the client's handler depends on weak_from_this, which stays empty without
// such an owner.
std::shared_ptr<MIDIManager> MIDIManager::create(std::shared_ptr<plat::midi::Backend> backend,
                                                 std::shared_ptr<plat::ble::Backend> bleBackend) {
  return std::shared_ptr<MIDIManager>(new MIDIManager(std::move(backend), std::move(bleBackend)));
}

// No client or central is made here: both need weak_from_this, which is still empty while the
// constructor runs. The client comes with the first connection-update registration.
MIDIManager::MIDIManager(std::shared_ptr<plat::midi::Backend> backend, std::shared_ptr<plat::ble::Backend> bleBackend)
    : backend_(std::move(backend)),
      receiptCallbackQueue_(plat::SerialQueue::create("rav.uzovid.ReceiptCallbackQueue")),
      semaphore_(std::make_shared<plat::CallbackLock>()),
      bleBackend_(std::move(bleBackend)),
      bleCentralQueue_(plat::SerialQueue::create("rav.uzovid.CBCentralManagerQueue")) {}

MIDIManager::~MIDIManager() { shutdown(); }

void MIDIManager::shutdown() {
  // The exchange lets one caller through, so the destructor does nothing after an explicit
  // shutdown. The flag is set before the connections are closed, so that a connect begun later
  // stops at its own check.
  if (shutDown_.exchange(true)) return;
  disconnectDeviceBridge();
  std::shared_ptr<plat::ble::Central> central;
  {
    std::lock_guard lock(bleMutex_);
    // Moving the pointer out leaves manager_ null for later readers and lets stopScan run after
    // bleMutex_ is released.
    central = std::move(manager_);
    discoveredDevices_.clear();
  }
  if (central) central->stopScan();
  // Last, because native connections were created with this client reference and are closed by
  // now. The exchange to 0 means the reference is disposed once at most, and 0 means that no
  // client was ever made.
  if (plat::midi::ObjectRef client = midiClient_.exchange(0)) backend_->disposeClient(client);
}

// ---- receive callbacks -------------------------------------------------------

void MIDIManager::distributeReceiveCallbacks() {
  std::lock_guard lock(registryMutex_);
  // The full list replaces the one a connection holds, so the same call serves additions, removals
  // and a list that has become empty.
  for (auto& [id, device] : connectedDevices_) device->setReceiveCallbacks(receiveCallbacks_);
}

void MIDIManager::distributeConnectionUpdateCallbacks() {
  std::lock_guard lock(registryMutex_);
  for (auto& [id, device] : connectedDevices_) device->setConnectionUpdateCallbacks(connectionUpdateCallbacks_);
}

void MIDIManager::registerCallback(HollinReceiptCallback callback, bool external) {
  writeLine("registerCallback !!!!!!!!");
  plat::CallbackLock::Guard guard(*semaphore_, "HollinAddReceiptCallback");
  if (!guard) return;
  // A callback is held once, and the first registration wins: after (f, true), a call with (f,
  // false) leaves external true. To change it, remove f and register it again.
  if (std::any_of(receiveCallbacks_.begin(), receiveCallbacks_.end(),
                  [&](const ReceiptCallbackData& e) { return e.callback == callback; })) {
    return;
  }
  receiveCallbacks_.push_back(ReceiptCallbackData{callback, external});
  distributeReceiveCallbacks();
}

void MIDIManager::removeReceiptCallback(HollinReceiptCallback callback) {
  writeLine("removeReceipt Callback !!!!!!!!");
  plat::CallbackLock::Guard guard(*semaphore_, "HollinRemoveReceiptCallback");
  if (!guard) return;
  // An unknown callback erases nothing; the unchanged list is then simply handed out again.
  std::erase_if(receiveCallbacks_, [&](const ReceiptCallbackData& e) { return e.callback == callback; });
  distributeReceiveCallbacks();
}

// ---- connection-update and device-list callbacks -----------------------------

void MIDIManager::registerConnectionUpdateCallback(HollinConnectionUpdateCallback callback) {
  writeLine("register Connection Callback !!!!!!!!");
  plat::CallbackLock::Guard guard(*semaphore_, "HollinAddConnectionUpdateCallback");
  if (!guard) return;
  connectionUpdateCallbacks_.push_back(callback);
  distributeConnectionUpdateCallbacks();
  ensureClientLocked();
}

// Called under the callback lock, so the registration and a connect never
// both make one.
void MIDIManager::ensureClientLocked() {
  // One client per manager: each client receives every notification, so a
  // second one would have every notification handled twice.
  if (midiClient_.load() != 0 || shutDown_.load()) return;
  plat::midi::ObjectRef client = 0;
  std::weak_ptr<MIDIManager> weak = weak_from_this();
  plat::midi::Status status = backend_->createClient(
      kClientName,
      [weak](const plat::midi::Notification& notification) {
        try {
          if (auto self = weak.lock()) self->handleMIDINotification(notification);
        } catch (...) {
          // Nothing may escape onto the backend's thread; the next one is handled anew.
        }
      },
      client);
  if (status != plat::midi::status::kOk) {
    writeLine((LineBuffer() << "Error " << std::int64_t{status} << " while calling MIDIClientCreate").view());
    return;  // the next registration or connect tries again
  }
  midiClient_.store(client);
}

void MIDIManager::removeConnectionUpdateCallback(HollinConnectionUpdateCallback callback) {
  plat::CallbackLock::Guard guard(*semaphore_, "HollinRemoveConnectionUpdateCallback");
  if (!guard) return;
  std::erase(connectionUpdateCallbacks_, callback);
  distributeConnectionUpdateCallbacks();
}

void MIDIManager::registerDeviceListCallback(HollinDeviceListUpdateCallback callback) {
  plat::CallbackLock::Guard guard(*semaphore_, "HollinAddDeviceListUpdateCallback");
  if (!guard) return;
  // There is one slot: a new callback replaces the former one, and null switches the delivery off.
  deviceListCallback_ = callback;
}

// The caller holds the callback lock, so the pointer cannot change between the test and the call.
void MIDIManager::callDeviceListCallbackLocked() {
  if (deviceListCallback_) deviceListCallback_();
}

// ---- device list -------------------------------------------------------------

std::size_t MIDIManager::updateDeviceList2() {
  // Bluetooth peripherals found by the scan come first once the central
  // exists; the MIDI system's destinations follow in its order.
  std::vector<MIDIDevice> list;
  appendBluetoothEntries(list);
  // A rebuild from inside a callback holds the callback lock, which the
  // backend's notification thread may be waiting for: it must not wait for
  // that thread in turn.
  const bool catchUp = !semaphore_->heldByCurrentThread();
  std::vector<MIDIDevice> midi = buildMidiDeviceEntries(
      *backend_,
      [this](const std::string& id) {
        std::lock_guard lock(registryMutex_);
        return connectedDevices_.contains(id);
      },
      catchUp);
  // A device that the system's Bluetooth stack offers as a MIDI device
  // (bluetoothd's MIDI plugin, "CoreMIDI-BLE") and that our own scan lists
  // as "BLE" is listed once: as the BLE entry, through which it connects.
  const std::size_t bleEntries = list.size();
  for (MIDIDevice& device : midi) {
    const bool standsForBle = device.deviceType == kDeviceTypeCoreMidiBLE &&
                              std::any_of(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(bleEntries),
                                          [&](const MIDIDevice& ble) {
                                            return !ble.deviceName.empty() && device.deviceName.rfind(ble.deviceName, 0) == 0;
                                          });
    if (!standsForBle) list.push_back(std::move(device));
  }
  return devices2_.publish(list);
}

// ---- connection --------------------------------------------------------------

MIDIManager::Registry MIDIManager::takeAllConnections() {
  std::lock_guard lock(registryMutex_);
  Registry taken;
  // The swap lets the caller close the connections after the mutex is released. The current id is
  // cleared in the same step, so no reader finds an id whose entry is gone.
  taken.swap(connectedDevices_);
  connectedDeviceId_.clear();
  return taken;
}

bool MIDIManager::connectToDeviceBridge(const std::string& deviceName, const std::string& deviceId,
                                        const std::string& deviceType) {
  // The answer is true whatever came of the connect; the registry shows whether a connection
  // exists.
  connectToDevice(deviceName, deviceId, deviceType, std::nullopt);
  return true;
}

void MIDIManager::connectToDevice(const std::string& deviceName, const std::string& deviceId,
                                  const std::string& type, std::optional<std::vector<Port>> ports) {
  writeLine("connect " + deviceId + " " + type);
  for (auto& [id, device] : takeAllConnections()) device->close();

  if (type == kDeviceTypeBLE) {
    connectBLE(deviceName, deviceId, type);
    return;
  }
  if (type != kDeviceTypeNative && type != kDeviceTypeCoreMidiBLE) return;
  if (shutDown_.load()) return;

  ReceiptCallbackList receiveCallbacks;
  ConnectionUpdateCallbackList connectionCallbacks;
  withCallbackLock(*semaphore_, "HollinConnectToDevice", [&] {
    // A host that registers no connection-update callback (one that only
    // receives, say) still needs the client its ports open on.
    ensureClientLocked();
    receiveCallbacks = receiveCallbacks_;
    connectionCallbacks = connectionUpdateCallbacks_;
  });
  std::shared_ptr<ConnectedNativeDevice> device = ConnectedNativeDevice::create(
      deviceName, deviceId, type, receiptCallbackQueue_, semaphore_, backend_, midiClient_.load(), std::move(ports),
      std::move(receiveCallbacks), std::move(connectionCallbacks));
  writeLine("connected to " + device->description() + " " + deviceId);

  registerAsCurrent(device);
  device->toConnectionUpdateCallbacks(true, deviceName, deviceId, type);
}

void MIDIManager::registerAsCurrent(const std::shared_ptr<ConnectedDevice>& device) {
  // Registered with the lists as they are now, so that a registration made
  // while the connection was being made reaches it too. A connect that ran
  // at the same time on another thread loses its connection here: the
  // registry keeps one.
  Registry displaced;
  withCallbackLock(*semaphore_, "HollinConnectToDevice", [&] {
    std::lock_guard lock(registryMutex_);
    // displaced starts empty, so the swap also empties the registry before the single insert. It
    // usually stays empty, since connectToDevice has already taken the old connections out.
    displaced.swap(connectedDevices_);
    connectedDevices_[device->id()] = device;
    connectedDeviceId_ = device->id();
    // Set directly and not through the distribute methods, which would lock registryMutex_ a
    // second time on this thread.
    device->setReceiveCallbacks(receiveCallbacks_);
    device->setConnectionUpdateCallbacks(connectionUpdateCallbacks_);
  });
  for (auto& [id, other] : displaced) other->close();
}

void MIDIManager::disconnectDeviceBridge() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(registryMutex_);
    // The ids are copied because disconnectDevice locks the same mutex and erases from the map
    // being walked. An id that has gone by then is passed over there.
    for (const auto& [id, device] : connectedDevices_) ids.push_back(id);
  }
  for (const std::string& id : ids) disconnectDevice(id);
}

void MIDIManager::disconnectDevice(const std::string& deviceId) {
  std::shared_ptr<ConnectedDevice> device;
  {
    std::lock_guard lock(registryMutex_);
    if (auto it = connectedDevices_.find(deviceId); it != connectedDevices_.end()) {
      device = it->second;
      connectedDevices_.erase(it);
      // Cleared without comparing, as the registry holds one connection at most and this was it.
      connectedDeviceId_.clear();
    }
  }
  writeLine("disconnect " + (device ? device->description() : std::string("none")) + " for id " + deviceId);
  // A BLE connection's close also cancels the peripheral's link.
  if (!device) return;
  device->close();
  // The host may free what its callbacks use once the connection is closed.
  device->endDeliveries();
}

std::optional<std::string> MIDIManager::getConnectedDeviceName() const {
  std::lock_guard lock(registryMutex_);
  if (connectedDeviceId_.empty()) return std::nullopt;
  auto it = connectedDevices_.find(connectedDeviceId_);
  if (it == connectedDevices_.end()) return std::nullopt;
  // The name goes into the answer while the mutex is held, since another thread may drop the
  // connection right afterwards.
  return it->second->name();
}

std::size_t MIDIManager::getNumOfConnectedDevices() const {
  std::lock_guard lock(registryMutex_);
  return connectedDevices_.size();
}

// The caller shares ownership, so the object outlives its removal from the registry, though it may
// be closed by then. An unknown id gives null.
std::shared_ptr<ConnectedDevice> MIDIManager::connection(const std::string& deviceId) const {
  std::lock_guard lock(registryMutex_);
  auto it = connectedDevices_.find(deviceId);
  return it == connectedDevices_.end() ? nullptr : it->second;
}

std::string MIDIManager::connectedDeviceId() const {
  std::lock_guard lock(registryMutex_);
  return connectedDeviceId_;
}

// ---- sending -----------------------------------------------------------------

bool MIDIManager::sendDataBridge(const std::uint8_t* data, std::uint32_t dataSize) {
  // Null with a size of 0 passes as an empty message; null with any other size is refused before a
  // span is made from it.
  if (!data && dataSize) return false;
  const std::span<const std::uint8_t> bytes(data, dataSize);
  // The send runs on the caller's thread. The connection is held while it
  // sends, whatever the registry does meanwhile. No allocation here: the
  // bytes are lent by the caller for the duration of the call.
  std::shared_ptr<ConnectedDevice> target;
  LineBuffer line;
  line << "sendData: -> ";
  {
    std::lock_guard lock(registryMutex_);
    // The id is copied into the line buffer under the mutex, and the line is written after its
    // release.
    line << connectedDeviceId_;
    if (!connectedDeviceId_.empty()) {
      if (auto it = connectedDevices_.find(connectedDeviceId_); it != connectedDevices_.end()) target = it->second;
    }
  }
  writeLine(line.view());
  return target ? target->send(bytes, 0) : false;
}

bool MIDIManager::sendData(std::span<const std::uint8_t> data, const std::optional<std::string>& deviceId,
                           std::optional<std::uint64_t> timestamp) {
  writeLine("sendData: -> " + (deviceId ? *deviceId : std::string("null")));
  std::vector<std::shared_ptr<ConnectedDevice>> targets;
  {
    std::lock_guard lock(registryMutex_);
    if (deviceId) {
      // An unknown id leaves targets empty, so nothing is sent and the answer is false.
      if (auto it = connectedDevices_.find(*deviceId); it != connectedDevices_.end()) targets.push_back(it->second);
    } else {
      for (const auto& [id, device] : connectedDevices_) targets.push_back(device);
    }
  }
  bool handedOver = false;
  // The |= does not short-circuit, so a target that accepts does not keep later ones from being
  // sent to: answers of false and then true give true.
  for (const auto& device : targets) handedOver |= device->send(data, timestamp);
  return handedOver;
}

}  // namespace hollin
