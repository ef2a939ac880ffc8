// The BLE platform layer: what libhollin's Bluetooth central and BLE MIDI
// connection need of a Bluetooth LE stack, behind one interface with a
// backend per stack (the in-process virtual one, and BlueZ over D-Bus).
//
// A Backend makes centrals. A Central scans for peripherals that advertise
// a service, connects and disconnects them, and tells its delegate what
// happened. A Peripheral (one object per remote device and central, so the
// object is its identity) resolves services and characteristics, turns
// notifications on, writes, and tells its own delegate of the results, of
// every notification and of its readiness to take writes again.
//
// Threads: every operation may be called from any thread. Every report of
// a central and of its peripherals runs on the queue given at creation,
// one at a time, in the order the stack produced them. Delegates are held
// weakly; a report whose delegate is gone is dropped. Reports may call
// back into the central and its peripherals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plat {
class SerialQueue;
}

namespace plat::ble {

// The UUIDs every BLE MIDI device uses for its MIDI service and its one
// data characteristic, in canonical upper-case form.
inline constexpr std::string_view kMidiServiceUuid = "03B80E5A-EDE8-4B33-A751-6CE34EC4C700";
inline constexpr std::string_view kMidiCharacteristicUuid = "7772E5DB-3868-4112-A1A9-F2669D106BF3";

// Central states and authorisation values, numbered as hosts know them.
enum class CentralState : int {
  Unknown = 0,
  Resetting = 1,
  Unsupported = 2,
  Unauthorized = 3,
  PoweredOff = 4,
  PoweredOn = 5,
};
enum class Authorization : int {
  NotDetermined = 0,
  Restricted = 1,
  Denied = 2,
  AllowedAlways = 3,
};
enum class WriteType : int {
  WithResponse = 0,
  WithoutResponse = 1,  // "command" in GATT terms
};

struct Service {
  std::string uuid;    // canonical upper case
  std::string handle;  // the backend's name for it
};

struct Characteristic {
  std::string uuid;    // canonical upper case
  std::string handle;  // the backend's name for it
  std::vector<std::string> properties;  // "read", "write-without-response", "notify", ...
};

// "[uuid, uuid]": service and characteristic lists in log lines.
std::string describe(const std::vector<Service>& services);
std::string describe(const std::vector<Characteristic>& characteristics);
// "read, notify": a characteristic's properties.
std::string describeProperties(const Characteristic& characteristic);

class Peripheral;

class PeripheralDelegate {
 public:
  virtual ~PeripheralDelegate() = default;
  virtual void didDiscoverServices(Peripheral& peripheral, const std::optional<std::string>& error) = 0;
  virtual void didDiscoverCharacteristics(Peripheral& peripheral, const Service& service,
                                          const std::optional<std::string>& error) = 0;
  // One notification (or read) of the characteristic's value.
  virtual void didUpdateValue(Peripheral& peripheral, const Characteristic& characteristic,
                              std::span<const std::uint8_t> value) = 0;
  // A write with response was done (error absent) or failed.
  virtual void didWriteValue(Peripheral& peripheral, const Characteristic& characteristic,
                             const std::optional<std::string>& error) = 0;
  // The peripheral can take writes without response again.
  virtual void isReadyToSendWriteWithoutResponse(Peripheral& peripheral) = 0;

  // The stack's own MIDI path of the device (see Peripheral::stackCarriesMidi)
  // is open (error absent) or could not be opened.
  virtual void didOpenStackMidi(Peripheral&, const std::optional<std::string>& /*error*/) {}
  // MIDI bytes that arrived over the stack's own path: whole messages,
  // except that a System Exclusive message may come in pieces.
  virtual void didReceiveStackMidi(Peripheral&, std::span<const std::uint8_t> /*bytes*/, std::uint64_t /*timestamp*/) {}
};

class Peripheral {
 public:
  virtual ~Peripheral() = default;

  // Stable identifier of the remote device: a canonical 36-character
  // upper-case UUID.
  virtual std::string identifier() const = 0;
  virtual std::optional<std::string> name() const = 0;
  // "<Peripheral: identifier, name = …, state = …>", for log lines.
  virtual std::string description() const = 0;

  virtual void setDelegate(std::weak_ptr<PeripheralDelegate> delegate) = 0;

  // Resolves the services with these UUIDs (all when empty); reported
  // through didDiscoverServices, after which services() lists them.
  virtual void discoverServices(const std::vector<std::string>& uuids) = 0;
  virtual std::optional<std::vector<Service>> services() const = 0;
  // Resolves a service's characteristics; reported through
  // didDiscoverCharacteristics, after which characteristics() lists them.
  virtual void discoverCharacteristics(const Service& service) = 0;
  virtual std::optional<std::vector<Characteristic>> characteristics(const Service& service) const = 0;

  virtual void setNotifyValue(bool enabled, const Characteristic& characteristic) = 0;
  // Hands one value to the stack; false when it was not taken (not
  // connected, or not ready for a write without response).
  virtual bool writeValue(std::span<const std::uint8_t> value, const Characteristic& characteristic,
                          WriteType type) = 0;
  // The longest value one write of this type carries.
  virtual std::size_t maximumWriteValueLength(WriteType type) const = 0;
  virtual bool canSendWriteWithoutResponse() const = 0;

  // Some stacks claim a connected device's BLE MIDI service themselves:
  // they pack and unpack its packets and offer the device's MIDI as plain
  // bytes, and the service is not among the resolved ones. Known once the
  // services are resolved. openStackMidi() opens that path (reported
  // through didOpenStackMidi); sendStackMidi() hands one whole message to
  // it (false when the path is not open or refused the bytes); what the
  // device sends comes through didReceiveStackMidi. The path closes with
  // the link.
  virtual bool stackCarriesMidi() const { return false; }
  virtual void openStackMidi() {}
  virtual bool sendStackMidi(std::span<const std::uint8_t> /*bytes*/) { return false; }
};

class Central;

class CentralDelegate {
 public:
  virtual ~CentralDelegate() = default;
  virtual void centralManagerDidUpdateState(Central& central) = 0;
  virtual void didDiscover(Central& central, const std::shared_ptr<Peripheral>& peripheral) = 0;
  virtual void didConnect(Central& central, const std::shared_ptr<Peripheral>& peripheral) = 0;
  virtual void didFailToConnect(Central& central, const std::shared_ptr<Peripheral>& peripheral,
                                const std::optional<std::string>& error) = 0;
  virtual void didDisconnectPeripheral(Central& central, const std::shared_ptr<Peripheral>& peripheral,
                                       const std::optional<std::string>& error) = 0;
};

class Central {
 public:
  virtual ~Central() = default;

  virtual CentralState state() const = 0;
  virtual Authorization authorization() const = 0;
  // Reports each peripheral that advertises one of the services once per
  // scan (all peripherals when the list is empty).
  virtual void scanForPeripherals(const std::vector<std::string>& serviceUuids) = 0;
  virtual void stopScan() = 0;
  virtual bool isScanning() const = 0;
  // Connects; reported through didConnect or didFailToConnect. A stack may
  // never answer: callers bound the wait themselves.
  virtual void connect(const std::shared_ptr<Peripheral>& peripheral) = 0;
  // Ends a connection or a pending connect. Nothing more is reported for
  // either: no late didConnect or didFailToConnect of the cancelled connect,
  // no didDisconnectPeripheral for the link that ends, even when the
  // peripheral is connected again at once (the reports that follow are
  // those of the new connect and its link).
  virtual void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) = 0;
  // For log lines.
  virtual std::string description() const = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The backend's name as RAV_BLE_BACKEND spells it.
  virtual const char* name() const = 0;
  // A central whose reports, and those of its peripherals, run on queue.
  // It reports its first state soon after creation.
  virtual std::shared_ptr<Central> createCentral(std::weak_ptr<CentralDelegate> delegate,
                                                 std::shared_ptr<SerialQueue> queue) = 0;
};

// The identifier UUID of a device known by a 48-bit address:
// "00000000-0000-0000-0000-" and the twelve hex digits of the address.
std::string identifierFromAddress(std::uint64_t address);

}  // namespace plat::ble
