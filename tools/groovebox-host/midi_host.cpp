#include "tools/groovebox-host/midi_host.h"

#include <hollin.h>

namespace host {

namespace {
void onConnectionUpdate(bool, const char*, const char*, const char*) {}
}  // namespace

MidiHost::MidiHost() {
  HollinPrepareCore();
  HollinAddConnectionUpdateCallback(onConnectionUpdate);
}

MidiHost::~MidiHost() {
  HollinDisconnectToDevice();
  HollinRemoveConnectionUpdateCallback(onConnectionUpdate);
  HollinTerminateCore();
}

std::vector<Device> MidiHost::devices() {
  std::vector<Device> out;
  std::uint64_t n = HollinGetNumberOfDevices();
  for (std::uint64_t i = 0; i < n; ++i) out.push_back({HollinGetDeviceName(i), HollinGetDeviceID(i), HollinGetDeviceType(i)});
  return out;
}

std::optional<Device> MidiHost::find(const std::string& text) {
  for (const Device& d : devices()) {
    if (text.empty() ? d.type == "native" : (d.name == text || d.id == text)) return d;
  }
  return std::nullopt;
}

bool MidiHost::connect(const Device& device, std::string* error) {
  HollinConnectToDevice(device.name.c_str(), device.id.c_str(), device.type.c_str());
  if (!HollinGetConnectedDeviceName()) {
    if (error) *error = "could not connect to \"" + device.name + "\" (" + device.id + ")";
    return false;
  }
  return true;
}

}  // namespace host
