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
  // Waits (at most a few seconds, with a line when none answers) for the
  // Bluetooth adapter to be reported powered on; BlueZ reports it some time
  // after start-up. Answers whether it is on; asked once per program.
  bool bluetoothReady();
  // Restarts the Bluetooth scan and lets it run for the given time (not at
  // all when no adapter is on), or until a device with the name or id
  // wanted is listed; the wait is shown with what it looks for.
  void scanForBle(std::chrono::milliseconds duration, const std::string& wanted = "");
  // The device whose name or id is text; with empty text, the first
  // "native" one.
  std::optional<Device> find(const std::string& text);
  // Connects and checks that libhollin holds the connection afterwards; a
  // BLE connection is waited for until the library reports it connected.
  bool connect(const Device& device, std::string* error);
};

}  // namespace host
