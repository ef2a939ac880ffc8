// The host's side of libhollin: the MIDI manager for the life of the
// program, the device list and one connection.
#pragma once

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
  // The device whose name or id is text; with empty text, the first
  // "native" one.
  std::optional<Device> find(const std::string& text);
  // Connects and checks that libhollin holds the connection afterwards.
  bool connect(const Device& device, std::string* error);
};

}  // namespace host
