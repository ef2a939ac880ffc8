// One entry of the device list.
#pragma once

#include <string>

namespace hollin {

inline constexpr const char* kDeviceTypeNative = "native";
inline constexpr const char* kDeviceTypeNetwork = "network";
inline constexpr const char* kDeviceTypeCoreMidiBLE = "CoreMIDI-BLE";
inline constexpr const char* kDeviceTypeBLE = "BLE";

// The driver of Bluetooth MIDI devices paired by the operating system.
inline constexpr const char* kBluetoothDriverName = "com.apple.AppleMIDIBluetoothDriver";

struct MIDIDevice {
  std::string deviceName;
  std::string deviceId;
  std::string deviceType;
  std::string isConnected;  // "true" or "false", as the list was built

  MIDIDevice(std::string name, std::string id, std::string type, bool connected)
      : deviceName(std::move(name)),
        deviceId(std::move(id)),
        deviceType(std::move(type)),
        isConnected(connected ? "true" : "false") {}
};

}  // namespace hollin
