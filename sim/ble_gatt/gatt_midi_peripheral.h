// A simulated instrument as a real BLE MIDI peripheral: over the system bus
// it exports a GATT application with the BLE MIDI service and characteristic
// (read, write without response, notify), registers it with bluetoothd's
// GattManager1 on one adapter and advertises it there through
// LEAdvertisingManager1, so that a central on another controller reaches the
// instrument through the real Bluetooth stack.
//
// Writes from the central are read as BLE MIDI, their System Exclusive
// messages reassembled and delivered to the instrument; the instrument's
// messages leave as notifications (PropertiesChanged of Value) cut to the
// negotiated length: the link's ATT MTU, which bluetoothd passes with every
// write, less 3 (20 before the first write). Only bluetoothd (the owner of
// org.bluez) may call the characteristic's methods.
//
// Register first and advertise when the central may hear it: a virtual
// controller of btvirt announces its advertising once, when it is enabled.
// Destroy the peripheral before the instrument it serves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "sim/content/midi_instrument.h"

namespace sim::ble {

struct GattPeripheralOptions {
  std::string adapter = "hci1";  // the controller it lives on
  std::string name = "Groovebox Sim";  // advertised (it must fit the advertising data)
};

class GattMidiPeripheral {
 public:
  static constexpr const char* kServiceUuid = "03b80e5a-ede8-4b33-a751-6ce34ec4c700";
  static constexpr const char* kCharacteristicUuid = "7772e5db-3868-4112-a1a9-f2669d106bf3";

  // Sees every packet the central writes, with the MTU bluetoothd gave.
  using WriteWatch = std::function<void(std::span<const std::uint8_t> packet, std::uint16_t mtu)>;

  GattMidiPeripheral(sim::MidiInstrument& instrument, GattPeripheralOptions options = {});
  ~GattMidiPeripheral();  // unregisters, and detaches the instrument
  GattMidiPeripheral(const GattMidiPeripheral&) = delete;
  GattMidiPeripheral& operator=(const GattMidiPeripheral&) = delete;

  // Exports the application and registers it (waits for bluetoothd's
  // answer); false with the cause. Call once, before the rest.
  bool registerApplication(std::string* error);
  // Registers the advertisement (waits for the answer); false with the cause.
  bool advertise(std::string* error);
  // Drops the link to the central at address ("AA:BB:..."), from this side.
  bool disconnect(const std::string& centralAddress, std::string* error);

  void setWriteWatch(WriteWatch watch);  // before the central connects

  // Messages broken off by a stray status byte; instrument messages that
  // could not be notified (notifications off).
  std::size_t brokenMessages() const;
  std::size_t failedSends() const;

  struct State;  // in the source file

 private:
  sim::MidiInstrument& instrument_;
  std::shared_ptr<State> state_;
  bool started_ = false;  // the loop runs
};

}  // namespace sim::ble
