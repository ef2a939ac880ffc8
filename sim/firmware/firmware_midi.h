// Puts a FirmwareSimulator (built for MIDI) on a device of libhollin's
// virtual MIDI system: a reboot unplugs the device, and a device of the
// same name comes back after the reboot delay (with a new id, as a USB
// device that enumerates again). The host connects to it again by name.
#pragma once

#include <memory>
#include <string>

#include "sim/content/virtual_midi_link.h"
#include "sim/firmware/firmware_simulator.h"

namespace sim::firmware {

class FirmwareOnVirtualMidi {
 public:
  static constexpr const char* kDefaultDeviceName = "Groovebox Simulator";

  FirmwareOnVirtualMidi(FirmwareSimulator& simulator, std::string deviceName = kDefaultDeviceName);
  ~FirmwareOnVirtualMidi();
  FirmwareOnVirtualMidi(const FirmwareOnVirtualMidi&) = delete;
  FirmwareOnVirtualMidi& operator=(const FirmwareOnVirtualMidi&) = delete;

  sim::content::VirtualMidiLink& link() { return *link_; }

 private:
  FirmwareSimulator& simulator_;
  std::unique_ptr<sim::content::VirtualMidiLink> link_;
};

}  // namespace sim::firmware
