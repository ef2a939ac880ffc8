// Puts a ContentSimulator on a peripheral of libhollin's virtual BLE system,
// so that a host connected to that peripheral through libhollin's Bluetooth
// central talks to the simulated instrument over BLE MIDI.
//
// Packets the host writes arrive at the peripheral's peer; the link reads
// them as BLE MIDI with its own reader (header and timestamp bytes dropped),
// reassembles the System Exclusive messages and hands them to the
// simulator. The instrument's messages leave as notifications cut into BLE
// MIDI packets of the peripheral's notification length.
//
// Destroy the link before the simulator it serves.
//
// Build targets: sim_content_ble for programs on the shared libhollin,
// sim_content_ble_static for tests that link libhollin's static libraries;
// either way the link meets the one virtual BLE system that libhollin opens
// (RAV_BLE_BACKEND=virtual, which the tools set for the simulator).
#pragma once

#include <memory>
#include <string>

#include "platform/ble/virtual/virtual_ble.h"
#include "sim/content/simulator.h"

namespace sim::content {

class VirtualBleLink {
 public:
  static constexpr const char* kDefaultName = "Groovebox Simulator BLE";

  // Adds a peripheral (write and notification length as configured) to ble
  // and attaches the simulator to it.
  explicit VirtualBleLink(ContentSimulator& simulator,
                          plat::ble::virt::VirtualBle& ble = plat::ble::virt::VirtualBle::shared(),
                          plat::ble::virt::VirtualPeripheralConfig config = {.name = kDefaultName});
  // Detaches the simulator and takes the peripheral out of range.
  ~VirtualBleLink();
  VirtualBleLink(const VirtualBleLink&) = delete;
  VirtualBleLink& operator=(const VirtualBleLink&) = delete;

  plat::ble::virt::VirtualBle::PeripheralId peripheral() const { return peripheral_; }
  // Name, id and type to pass to HollinConnectToDevice (once a scan found it).
  const std::string& deviceName() const { return name_; }
  std::string deviceId() const { return ble_.identifier(peripheral_); }
  static constexpr const char* deviceType() { return "BLE"; }

  // Host messages broken off by a stray status byte; instrument messages
  // that could not be notified (no central listening).
  std::size_t brokenMessages() const;
  std::size_t failedSends() const;

 private:
  struct State;
  ContentSimulator& simulator_;
  plat::ble::virt::VirtualBle& ble_;
  std::string name_;
  plat::ble::virt::VirtualBle::PeripheralId peripheral_ = 0;
  std::shared_ptr<State> state_;
};

}  // namespace sim::content
