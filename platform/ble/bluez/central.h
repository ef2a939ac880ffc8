// The BlueZ backend's central and peripheral (see ble_system.h), shared by
// its files: central.cpp (the bus loop, bluetoothd's objects and signals,
// scanning, connecting, what the peripherals ask), peripheral.cpp (the
// peripheral objects), plugin_path.cpp (the path through bluetoothd's MIDI
// plugin and its sequencer clients) and properties.cpp (reading D-Bus
// properties). Private to the backend.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ble/ble_platform.h"
#include "platform/ble/bluez/properties.h"
#include "platform/midi/alsa/midi_system.h"
#include "platform/runtime/log.h"
#include "platform/runtime/serial_queue.h"
#include "platform/sdbus/bus_loop.h"
#include "platform/sdbus/sd_bus_owners.h"

namespace plat::ble::bluez {

inline constexpr const char* kBluez = "org.bluez";
inline constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceInterface = "org.bluez.Device1";
inline constexpr const char* kServiceInterface = "org.bluez.GattService1";
inline constexpr const char* kCharacteristicInterface = "org.bluez.GattCharacteristic1";
inline constexpr std::size_t kMaxWritesInFlight = 8;
inline constexpr std::size_t kAttHeader = 3;
inline constexpr std::size_t kDefaultWriteLength = 20;  // ATT MTU 23 less the header
// bluetoothd (5.66) loses write commands with a value longer than 510 bytes
// although an ATT MTU of 517 would allow 514: measured between two of its
// own sides in the kernel guest, 510 bytes arrive and 511 to 514 never do.
inline constexpr std::size_t kLongestWrite = 510;

inline void logLine(const std::string& line) { plat::log::out("BlueZ: " + line); }

class BluezCentral;

class BluezPeripheral final : public Peripheral, public std::enable_shared_from_this<BluezPeripheral> {
 public:
  BluezPeripheral(std::weak_ptr<BluezCentral> central, std::string path, std::string identifier)
      : central_(std::move(central)), path_(std::move(path)), identifier_(std::move(identifier)) {}

  const std::string& path() const { return path_; }
  std::string identifier() const override { return identifier_; }
  std::optional<std::string> name() const override;
  std::string description() const override;
  void setDelegate(std::weak_ptr<PeripheralDelegate> delegate) override {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
  }
  std::shared_ptr<PeripheralDelegate> delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
  }
  void discoverServices(const std::vector<std::string>& uuids) override;
  std::optional<std::vector<Service>> services() const override;
  void discoverCharacteristics(const Service& service) override;
  std::optional<std::vector<Characteristic>> characteristics(const Service& service) const override;
  void setNotifyValue(bool enabled, const Characteristic& characteristic) override;
  bool writeValue(std::span<const std::uint8_t> value, const Characteristic& characteristic, WriteType type) override;
  std::size_t maximumWriteValueLength(WriteType type) const override;
  bool canSendWriteWithoutResponse() const override;
  bool stackCarriesMidi() const override;
  void openStackMidi() override;
  bool sendStackMidi(std::span<const std::uint8_t> bytes) override;

 private:
  const std::weak_ptr<BluezCentral> central_;
  const std::string path_;
  const std::string identifier_;
  mutable std::mutex mutex_;
  std::weak_ptr<PeripheralDelegate> delegate_;
};

class BluezCentral final : public Central, public std::enable_shared_from_this<BluezCentral> {
 public:
  BluezCentral(std::weak_ptr<CentralDelegate> delegate, std::shared_ptr<SerialQueue> queue)
      : delegate_(std::move(delegate)), queue_(std::move(queue)) {}
  ~BluezCentral() override { stop(); }

  bool start();
  void stop();

  CentralState state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  Authorization authorization() const override {
    std::lock_guard lock(mutex_);
    return authorization_;
  }
  void scanForPeripherals(const std::vector<std::string>& serviceUuids) override;
  void stopScan() override;
  bool isScanning() const override {
    std::lock_guard lock(mutex_);
    return scanning_;
  }
  void connect(const std::shared_ptr<Peripheral>& peripheral) override;
  void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) override;
  std::string description() const override {
    std::lock_guard lock(mutex_);
    return "<BlueZCentral: " + (adapter_.empty() ? std::string("no adapter") : adapter_) + ">";
  }

  // For the peripherals (any thread unless said).
  struct Device {
    std::string address, name;
    std::vector<std::string> uuids;
    bool connected = false, resolved = false;
    // Each connect is an attempt of its own, numbered, and a link is known
    // by the attempt that made it: a reply to an attempt that was cancelled,
    // or the end of a link that was cancelled, never reaches a later one.
    std::uint64_t attempt = 0;    // our connect under way, 0: none
    bool attemptWaiting = false;  // its Connect call waits for an earlier call or link to end
    bool connectCallOut = false;  // a Connect call (of any attempt) has not been answered
    std::uint64_t link = 0;       // the attempt whose link is up, 0: none
    bool dropPending = false;     // a link or connect we cancelled has not been seen to end
    bool servicesWanted = false, servicesReported = false;
    std::vector<std::string> serviceFilter;
    bool reportedThisScan = false;
    // bluetoothd's MIDI plugin holds the device's MIDI service: its data go
    // through the plugin's sequencer client.
    bool viaPlugin = false;
    std::vector<std::string> names;  // every name the device went by, first the advertised one
    std::size_t writesInFlight = 0;
    std::shared_ptr<BluezPeripheral> object;
  };
  struct ServiceEntry {
    std::string uuid, device;
  };
  struct CharacteristicEntry {
    std::string uuid, service;
    std::vector<std::string> flags;
    std::uint16_t mtu = 0;
  };
  template <class Fn>
  auto withDevice(const std::string& path, Fn&& fn) const -> decltype(fn(std::declval<const Device&>())) {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(path);
    using R = decltype(fn(std::declval<const Device&>()));
    if (it == devices_.end()) return R{};
    return fn(it->second);
  }
  std::optional<std::vector<Service>> servicesOf(const std::string& device) const;
  std::optional<std::vector<Characteristic>> characteristicsOf(const std::string& service) const;
  std::size_t writeLengthOf(const std::string& device) const;
  bool canWrite(const std::string& device) const;
  bool beginWrite(const std::string& device);
  void post(std::function<void()> work);
  void requestServices(const std::string& device, std::vector<std::string> filter);
  void requestCharacteristics(const std::string& device, const Service& service);
  void call(const std::string& path, const char* interface, const char* member,
            std::function<void(const sd_bus_error*)> done);
  void write(const std::string& device, const std::string& characteristic, std::vector<std::uint8_t> value,
             WriteType type, Characteristic reported);
  void openPluginLink(const std::string& device);
  bool sendThroughPlugin(const std::string& device, std::span<const std::uint8_t> bytes);
  void closePluginLink(const std::string& device);

 private:
  // Connecting (the loop thread unless said).
  void sendConnect(const std::string& device, std::uint64_t attempt);
  void startWaitingAttempt(const std::string& device);  // any thread
  void disconnect(const std::string& device);
  // The sequencer side of a device reached through bluetoothd's MIDI plugin:
  // our input port subscribed to the plugin's port, our output port, and
  // the plugin's port as source and destination.
  struct PluginLink {
    midi::ObjectRef input = 0, output = 0, source = 0, destination = 0;
  };
  void followPluginClients();  // Bluetooth queue
  int bluetoothdPid();  // the owner of org.bluez, as the bus daemon says; -1 when unknown
  void linkPendingPluginDevices();
  void dropVanishedPluginLinks();
  void setUp();
  bool ensureSetUp();
  void adopt(sd_bus_message* m, const std::string& path, bool added);  // a{sa{sv}}
  void apply(const std::string& path, const std::string& interface, const Props& p, bool added);
  void removed(const std::string& path, const std::vector<std::string>& interfaces);
  void reportState();
  void reportServicesIfWanted(const std::string& device);
  void report(std::function<void(CentralDelegate&, Central&)> fn);
  void reportToPeripheral(const std::shared_ptr<BluezPeripheral>& object,
                          std::function<void(PeripheralDelegate&, Peripheral&)> fn);
  void callAsync(sd_bus_message* message, std::function<void(sd_bus_message*)> done);
  void startDiscovery(std::vector<std::string> uuids);
  std::shared_ptr<BluezPeripheral> objectFor(const std::string& path, Device& device);  // mutex held

  static int onInterfacesAdded(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int onInterfacesRemoved(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*);
  void loadObjects();  // GetManagedObjects, then the state is reported
  void daemonGone();

  const std::weak_ptr<CentralDelegate> delegate_;
  const std::shared_ptr<SerialQueue> queue_;

  // The loop thread only.
  sdbus::BusLoop loop_;
  std::vector<std::unique_ptr<sdbus::Slot>> matches_;
  bool setUpDone_ = false;  // the first state has been reported

  mutable std::mutex mutex_;
  CentralState state_ = CentralState::Unknown;
  Authorization authorization_ = Authorization::NotDetermined;
  std::string adapter_;  // object path
  bool scanning_ = false;
  std::vector<std::string> scanFilter_;
  std::map<std::string, Device> devices_;
  std::map<std::string, std::shared_ptr<BluezPeripheral>> objects_;  // by device path, never removed
  std::uint64_t nextAttempt_ = 0;
  std::map<std::string, ServiceEntry> services_;
  std::map<std::string, CharacteristicEntry> characteristics_;

  // bluetoothd's MIDI plugin: our sequencer client, opened on first need,
  // the devices whose plugin client has not been found yet, and the links.
  // Never held while the sequencer reads or a report runs.
  std::mutex pluginMutex_;
  std::shared_ptr<midi::alsa::AlsaSequencer> sequencer_;
  midi::ObjectRef sequencerClient_ = 0;
  std::vector<std::string> pluginPending_;
  std::map<std::string, PluginLink> pluginLinks_;
};

}  // namespace plat::ble::bluez
