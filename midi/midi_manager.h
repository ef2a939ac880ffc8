// The MIDI manager: the device list, the registry of open connections (at
// most one after every connect), the receive and connection-update callback
// lists, the platform client with its notification handling, and the send
// path.
//
// Threads and guards:
//  - connect, disconnect and list rebuilds run on the caller's thread;
//  - sends run on the caller's thread, any thread;
//  - notifications arrive on the backend's notification thread;
//  - the registry and connectedDeviceId are guarded by registryMutex_, which
//    is never held while a connection is closed or a callback runs; a send
//    holds its connection (shared) so that a sweep that drops it meanwhile
//    cannot free it under the send;
//  - the callback lists and the device-list callback are guarded by the
//    callback lock (not re-entrant; registrations made from inside a
//    callback are refused with a diagnostic line);
//  - the client reference is written once under the callback lock and read
//    atomically.
// Lock order: callback lock, then registryMutex_.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <hollin.h>

#include "midi/callback_lists.h"
#include "midi/connected_device.h"
#include "midi/device_list.h"
#include "midi/port.h"
#include "platform/ble/ble_platform.h"
#include "platform/midi/midi_platform.h"
#include "platform/runtime/callback_lock.h"
#include "platform/runtime/serial_queue.h"

namespace hollin {

class ConnectedBLEDevice;

class MIDIManager : public std::enable_shared_from_this<MIDIManager>, public plat::ble::CentralDelegate {
 public:
  // The name the manager's client has in the MIDI system.
  static constexpr const char* kClientName = "Hollin";
  // How long a BLE connect may take, from the request until the MIDI
  // characteristic is set up; then it is given up and reported connected
  // false.
  static constexpr plat::Clock::duration kBleConnectTimeout = std::chrono::seconds(10);

  // The Bluetooth central is made by initBluetooth when bleBackend is given.
  static std::shared_ptr<MIDIManager> create(std::shared_ptr<plat::midi::Backend> backend,
                                             std::shared_ptr<plat::ble::Backend> bleBackend = nullptr);
  ~MIDIManager();

  MIDIManager(const MIDIManager&) = delete;
  MIDIManager& operator=(const MIDIManager&) = delete;

  // Ends the manager's use of the MIDI system: closes every connection and
  // disposes the client. Used when a new manager replaces this one.
  void shutdown();

  // Receive callbacks
  void registerCallback(HollinReceiptCallback callback, bool external);
  void removeReceiptCallback(HollinReceiptCallback callback);

  // Connection-update and device-list callbacks
  void registerConnectionUpdateCallback(HollinConnectionUpdateCallback callback);
  void removeConnectionUpdateCallback(HollinConnectionUpdateCallback callback);
  void registerDeviceListCallback(HollinDeviceListUpdateCallback callback);

  // Device list: rebuild (answers the count) and read the calling thread's list.
  std::size_t updateDeviceList2();
  std::optional<DeviceEntry> deviceEntry(std::size_t index) const { return devices2_.entry(index); }

  // Connection
  bool connectToDeviceBridge(const std::string& deviceName, const std::string& deviceId, const std::string& deviceType);
  void connectToDevice(const std::string& deviceName, const std::string& deviceId, const std::string& type,
                       std::optional<std::vector<Port>> ports);
  void disconnectDeviceBridge();
  void disconnectDevice(const std::string& deviceId);
  std::optional<std::string> getConnectedDeviceName() const;
  std::size_t getNumOfConnectedDevices() const;

  // Sending: one message to the current connection; true when handed over.
  bool sendDataBridge(const std::uint8_t* data, std::uint32_t dataSize);
  // To the connection under deviceId, or to every connection when absent.
  bool sendData(std::span<const std::uint8_t> data, const std::optional<std::string>& deviceId,
                std::optional<std::uint64_t> timestamp);

  // Bluetooth central (MIDIManagerBluetooth.cpp).
  void initBluetooth();
  // Restarts the scan on the Bluetooth queue; never blocks on the callback lock.
  void startScan();
  bool isBlePoweredOn() const;
  bool isCBAuthorizationAllowed() const;
  // Sets the packet interval of every registered BLE connection; a negative
  // interval is refused (false).
  bool setPacketInterval(std::int64_t interval);
  plat::SerialQueue& bleCentralQueue() { return *bleCentralQueue_; }
  std::vector<std::shared_ptr<plat::ble::Peripheral>> discoveredDevices() const;

  // The central's reports, on the Bluetooth queue.
  void centralManagerDidUpdateState(plat::ble::Central& central) override;
  void didDiscover(plat::ble::Central& central, const std::shared_ptr<plat::ble::Peripheral>& peripheral) override;
  void didConnect(plat::ble::Central& central, const std::shared_ptr<plat::ble::Peripheral>& peripheral) override;
  void didFailToConnect(plat::ble::Central& central, const std::shared_ptr<plat::ble::Peripheral>& peripheral,
                        const std::optional<std::string>& error) override;
  void didDisconnectPeripheral(plat::ble::Central& central, const std::shared_ptr<plat::ble::Peripheral>& peripheral,
                               const std::optional<std::string>& error) override;

  // Notifications (the client's handler).
  void handleMIDINotification(const plat::midi::Notification& notification);
  static void showMIDIObjectType(std::int32_t type);

  // For tests and benchmarks.
  plat::midi::ObjectRef midiClient() const { return midiClient_.load(); }
  plat::SerialQueue& receiptCallbackQueue() { return *receiptCallbackQueue_; }
  plat::CallbackLock& callbackLock() { return *semaphore_; }
  std::shared_ptr<ConnectedDevice> connection(const std::string& deviceId) const;
  std::string connectedDeviceId() const;

 private:
  MIDIManager(std::shared_ptr<plat::midi::Backend> backend, std::shared_ptr<plat::ble::Backend> bleBackend);

  using Registry = std::map<std::string, std::shared_ptr<ConnectedDevice>>;

  // Empties the registry and connectedDeviceId; answers what was in it.
  Registry takeAllConnections();
  // Makes device the one registered connection, with the current callback
  // lists; closes whatever else a concurrent connect registered.
  void registerAsCurrent(const std::shared_ptr<ConnectedDevice>& device);
  // Gives every registered connection copies of the lists; lock held.
  void distributeReceiveCallbacks();
  void distributeConnectionUpdateCallbacks();
  void callDeviceListCallbackLocked();
  // Makes the manager's MIDI client when there is none yet.
  void ensureClientLocked();
  void handleObjectRemoved(const plat::midi::Notification& notification);
  // Drops the connections whose destination is gone; answers them, closed.
  std::vector<std::shared_ptr<ConnectedDevice>> sweepVanishedConnections();

  // Bluetooth (MIDIManagerBluetooth.cpp).
  std::shared_ptr<plat::ble::Central> central() const;
  void appendBluetoothEntries(std::vector<MIDIDevice>& list);
  // Registers a BLE connection to a discovered peripheral and connects it.
  void connectBLE(const std::string& deviceName, const std::string& deviceId, const std::string& type);
  void scanOnBluetoothQueue(plat::ble::Central& central);
  std::vector<std::shared_ptr<ConnectedBLEDevice>> bleConnections() const;
  std::shared_ptr<ConnectedBLEDevice> bleConnection(const std::string& deviceId) const;
  // Removes the connection from the registry when it is still there; true if it was.
  bool unregister(const std::shared_ptr<ConnectedDevice>& device);
  void connectTimedOut(const std::shared_ptr<ConnectedBLEDevice>& device);

  const std::shared_ptr<plat::midi::Backend> backend_;
  const std::shared_ptr<plat::SerialQueue> receiptCallbackQueue_;
  const std::shared_ptr<plat::CallbackLock> semaphore_;

  std::atomic<plat::midi::ObjectRef> midiClient_{0};
  std::atomic<bool> shutDown_{false};

  mutable std::mutex registryMutex_;
  Registry connectedDevices_;
  std::string connectedDeviceId_;

  // Guarded by the callback lock.
  ReceiptCallbackList receiveCallbacks_;
  ConnectionUpdateCallbackList connectionUpdateCallbacks_;
  HollinDeviceListUpdateCallback deviceListCallback_ = nullptr;

  DeviceListStore devices2_;

  // Bluetooth. bleMutex_ guards the central and discoveredDevices; it is
  // never held while the central, a connection or a callback is called.
  const std::shared_ptr<plat::ble::Backend> bleBackend_;
  const std::shared_ptr<plat::SerialQueue> bleCentralQueue_;
  mutable std::mutex bleMutex_;
  std::shared_ptr<plat::ble::Central> manager_;
  std::vector<std::shared_ptr<plat::ble::Peripheral>> discoveredDevices_;  // a set, in the order found
};

}  // namespace hollin
