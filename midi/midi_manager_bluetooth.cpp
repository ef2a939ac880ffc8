// The manager as a Bluetooth LE central: the scan for BLE MIDI peripherals,
// the discovered set that the device list shows as "BLE" entries, the
// connect of a BLE connection with its bounded wait, and the central's
// reports.
//
// Threads: the central's reports and the scan's work run on the Bluetooth
// queue (bleCentralQueue_). discoveredDevices and the central are guarded
// by bleMutex_, the registry by registryMutex_; neither is held while the
// central, a connection or a callback runs. Callback lists are read under
// the callback lock.
#include <algorithm>

#include "midi/connected_ble_device.h"
#include "midi/midi_manager.h"
#include "midi/midi_log.h"

namespace hollin {

using plat::ble::Central;
using plat::ble::CentralState;
using plat::ble::Peripheral;

namespace {

std::string errorText(const std::optional<std::string>& error) { return error ? *error : std::string("(null)"); }

}  // namespace

std::shared_ptr<Central> MIDIManager::central() const {
  std::lock_guard lock(bleMutex_);
  return manager_;
}

std::vector<std::shared_ptr<Peripheral>> MIDIManager::discoveredDevices() const {
  std::lock_guard lock(bleMutex_);
  return discoveredDevices_;
}

void MIDIManager::initBluetooth() {
  if (!bleBackend_ || shutDown_.load()) return;
  // Created and stored on the Bluetooth queue, where its reports run: the
  // first ones (its state, and a scan that a callback starts from them) then
  // find it stored.
  auto create = [this] {
    {
      std::lock_guard lock(bleMutex_);
      if (manager_) return;
    }
    writeLine("initialized!!!");
    std::weak_ptr<MIDIManager> weak = weak_from_this();
    std::shared_ptr<Central> created = bleBackend_->createCentral(weak, bleCentralQueue_);
    if (!created) return;
    {
      std::lock_guard lock(bleMutex_);
      if (manager_) return;
      manager_ = created;
    }
    writeLine(created->description());
  };
  if (bleCentralQueue_->isCurrent()) {
    create();
  } else {
    (void)bleCentralQueue_->sync(create);
  }
}

bool MIDIManager::isBlePoweredOn() const {
  auto c = central();
  return c && c->state() == CentralState::PoweredOn;
}

bool MIDIManager::isCBAuthorizationAllowed() const {
  auto c = central();
  return c && c->authorization() == plat::ble::Authorization::AllowedAlways;
}

// ---- scanning -------------------------------------------------------------------

void MIDIManager::startScan() {
  // The work runs on the Bluetooth queue, so a scan started from inside a
  // callback (which holds the callback lock) does not wait for the lock.
  std::weak_ptr<MIDIManager> weak = weak_from_this();
  bleCentralQueue_->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (std::shared_ptr<Central> c = self->central()) self->scanOnBluetoothQueue(*c);
  });
}

void MIDIManager::scanOnBluetoothQueue(Central& c) {
  if (shutDown_.load()) return;
  {
    // Peripherals of registered connections stay: the host may still
    // connect, disconnect or list them.
    std::vector<std::string> kept;
    for (const auto& device : bleConnections()) kept.push_back(device->id());
    std::lock_guard lock(bleMutex_);
    std::erase_if(discoveredDevices_, [&](const std::shared_ptr<Peripheral>& p) {
      return std::find(kept.begin(), kept.end(), p->identifier()) == kept.end();
    });
  }
  c.stopScan();
  if (!c.isScanning()) {
    writeLine("scan start!!!");
    c.scanForPeripherals({std::string(plat::ble::kMidiServiceUuid)});
  }
  withCallbackLock(*semaphore_, "device-list delivery", [&] { callDeviceListCallbackLocked(); });
}

void MIDIManager::centralManagerDidUpdateState(Central& central) {
  writeLine("centralManagerDidUpdateState:");
  // The central that reports, which may come before initBluetooth has
  // stored it.
  if (central.state() == CentralState::PoweredOn) {
    scanOnBluetoothQueue(central);
    return;
  }
  // The adapter went away: links are gone even though no disconnect was
  // reported. The connections stay registered; the host connects again.
  for (const auto& device : bleConnections()) {
    if (device->linkLost()) device->toConnectionUpdateCallbacks(false, device->name(), device->id(), device->deviceType());
  }
}

void MIDIManager::didDiscover(Central&, const std::shared_ptr<Peripheral>& peripheral) {
  writeLine("central didDiscover " + peripheral->description());
  {
    std::lock_guard lock(bleMutex_);
    if (std::find(discoveredDevices_.begin(), discoveredDevices_.end(), peripheral) != discoveredDevices_.end()) return;
    discoveredDevices_.push_back(peripheral);
  }
  withCallbackLock(*semaphore_, "device-list delivery", [&] { callDeviceListCallbackLocked(); });
}

void MIDIManager::appendBluetoothEntries(std::vector<MIDIDevice>& list) {
  for (const auto& peripheral : discoveredDevices()) {
    const std::string id = peripheral->identifier();
    bool connected;
    {
      std::lock_guard lock(registryMutex_);
      connected = connectedDevices_.contains(id);
    }
    list.emplace_back(peripheral->name().value_or("Unknown"), id, kDeviceTypeBLE, connected);
  }
}

// ---- connecting -----------------------------------------------------------------

std::vector<std::shared_ptr<ConnectedBLEDevice>> MIDIManager::bleConnections() const {
  std::vector<std::shared_ptr<ConnectedBLEDevice>> out;
  std::lock_guard lock(registryMutex_);
  for (const auto& [id, device] : connectedDevices_) {
    if (device->deviceType() == kDeviceTypeBLE) out.push_back(std::static_pointer_cast<ConnectedBLEDevice>(device));
  }
  return out;
}

std::shared_ptr<ConnectedBLEDevice> MIDIManager::bleConnection(const std::string& deviceId) const {
  std::lock_guard lock(registryMutex_);
  auto it = connectedDevices_.find(deviceId);
  if (it == connectedDevices_.end() || it->second->deviceType() != kDeviceTypeBLE) return nullptr;
  return std::static_pointer_cast<ConnectedBLEDevice>(it->second);
}

bool MIDIManager::unregister(const std::shared_ptr<ConnectedDevice>& device) {
  std::lock_guard lock(registryMutex_);
  auto it = connectedDevices_.find(device->id());
  if (it == connectedDevices_.end() || it->second != device) return false;
  connectedDevices_.erase(it);
  if (connectedDeviceId_ == device->id()) connectedDeviceId_.clear();
  return true;
}

void MIDIManager::connectBLE(const std::string& deviceName, const std::string& deviceId, const std::string& type) {
  std::shared_ptr<Central> c = central();
  std::shared_ptr<Peripheral> peripheral;
  for (const auto& p : discoveredDevices()) {
    if (p->identifier() == deviceId) peripheral = p;
  }
  if (!c || !peripheral || shutDown_.load()) {
    writeLine("error connecting to device " + deviceId + " [" + type + "]");
    return;
  }
  ReceiptCallbackList receiveCallbacks;
  withCallbackLock(*semaphore_, "HollinConnectToDevice", [&] { receiveCallbacks = receiveCallbacks_; });
  std::shared_ptr<ConnectedBLEDevice> device = ConnectedBLEDevice::create(
      deviceName, deviceId, type, receiptCallbackQueue_, semaphore_, peripheral, c, std::move(receiveCallbacks));

  registerAsCurrent(device);
  c->stopScan();
  c->connect(peripheral);
  // A stack may never answer a connect, or the link may come up without
  // the MIDI characteristic: the wait is bounded.
  std::weak_ptr<MIDIManager> weakSelf = weak_from_this();
  std::weak_ptr<ConnectedBLEDevice> weakDevice = device;
  bleCentralQueue_->after(kBleConnectTimeout, [weakSelf, weakDevice] {
    auto self = weakSelf.lock();
    auto d = weakDevice.lock();
    if (self && d) self->connectTimedOut(d);
  });
}

void MIDIManager::connectTimedOut(const std::shared_ptr<ConnectedBLEDevice>& device) {
  // Only a connect that never set up ends here: a connection that was up
  // and lost its link stays registered (its loss was reported already).
  if (device->everSetUp() || !unregister(device)) return;
  writeLine("central did not connect " + device->peripheral()->description() + " within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kBleConnectTimeout).count()) + " s");
  device->close();
  if (device->lossReported()) return;  // a link that came up and went before the set-up: said already
  device->toConnectionUpdateCallbacks(false, device->name(), device->id(), device->deviceType());
}

void MIDIManager::didConnect(Central&, const std::shared_ptr<Peripheral>& peripheral) {
  writeLine("central did connect " + peripheral->description());
  std::shared_ptr<ConnectedBLEDevice> device = bleConnection(peripheral->identifier());
  if (!device) return;  // dropped meanwhile
  // The connection's copy of the connection-update list, read under the lock.
  withCallbackLock(*semaphore_, "connection-update list",
                   [&] { device->setConnectionUpdateCallbacks(connectionUpdateCallbacks_); });
  device->setupBLE();
}

void MIDIManager::didFailToConnect(Central&, const std::shared_ptr<Peripheral>& peripheral,
                                   const std::optional<std::string>& error) {
  writeLine("central did fail to connect state " + peripheral->description() + " " + errorText(error));
  std::shared_ptr<ConnectedBLEDevice> device = bleConnection(peripheral->identifier());
  if (!device || !unregister(device)) return;
  device->close();
  device->toConnectionUpdateCallbacks(false, device->name(), device->id(), device->deviceType());
}

void MIDIManager::didDisconnectPeripheral(Central&, const std::shared_ptr<Peripheral>& peripheral,
                                          const std::optional<std::string>& error) {
  writeLine("central didDisconnectPeripheral " + peripheral->description() + " " + errorText(error));
  std::shared_ptr<ConnectedBLEDevice> device = bleConnection(peripheral->identifier());
  if (!device) {
    writeLine("there is no match connectedDevice");
    return;
  }
  // Only the end of a link of this connection is its news: a connection
  // whose link has not come up yet (a connect made again at once, say)
  // hears nothing of an earlier link's end.
  if (!device->linkLost()) return;
  device->toConnectionUpdateCallbacks(false, device->name(), device->id(), device->deviceType());
}

// ---- packet interval -------------------------------------------------------------

bool MIDIManager::setPacketInterval(std::int64_t interval) {
  if (interval < 0) {
    writeLine((LineBuffer() << "packet interval " << interval << " refused: it must not be negative").view());
    return false;
  }
  for (const auto& device : bleConnections()) device->setPacketInterval(interval);
  return true;
}

}  // namespace hollin
