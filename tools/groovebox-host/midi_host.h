// The host's side of libhollin: the MIDI manager for the life of the
// program, the device list (with the BLE MIDI peripherals that the
// library's Bluetooth scan finds) and one connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct Device {
  std::string name, id, type;
};

class MidiHost {
 public:
  MidiHost();   // prepares libhollin and its MIDI-system client
  ~MidiHost();  // closes the connection
  MidiHost(const MidiHost&) = delete;
  MidiHost& operator=(const MidiHost&) = delete;

  std::vector<Device> devices();
  // Restarts the Bluetooth scan and lets it run for the given time (not at
  // all when Bluetooth is off), or until a device with the name or id
  // wanted is listed.
  void scanForBle(std::chrono::milliseconds duration, const std::string& wanted = "");
  // The device whose name or id is text; with empty text, the first
  // "native" one.
  std::optional<Device> find(const std::string& text);
  // Connects and checks that libhollin holds the connection afterwards; a
  // BLE connection is waited for until the library reports it connected.
  bool connect(const Device& device, std::string* error);
};

}  // namespace host
