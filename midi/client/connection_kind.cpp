#include "midi/client/connection_kind.h"

#include <hollin.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace hollin_client {

bool connectedOverMidiSystem() {
  const char* connected = HollinGetConnectedDeviceName();
  if (connected == nullptr) return false;
  const std::string name = connected;
  // The list as the host last had it built (no rebuild here); an index past
  // its end answers "". Every entry of the name counts: a BLE peripheral and
  // a USB port may share the instrument's name.
  bool listed = false;
  constexpr std::uint64_t kMostEntries = 4096;
  for (std::uint64_t i = 0; i < kMostEntries; ++i) {
    const char* entry = HollinGetDeviceName(i);
    if (entry == nullptr || *entry == '\0') break;
    if (name != entry) continue;
    const char* type = HollinGetDeviceType(i);
    const std::string_view kind = type != nullptr ? type : "";
    if (kind == "BLE" || kind == "CoreMIDI-BLE") return false;
    listed = true;
  }
  return listed;
}

}  // namespace hollin_client
