// The device list: built from the destinations of the MIDI system. One
// latest list per manager, shared by every thread: a getter reads the list
// as last rebuilt by any thread (a host may rebuild in its device-list
// callback and read on its own thread). The strings handed out are interned
// in the manager's store, so they stay valid while other threads rebuild,
// until the manager goes (HollinTerminateCore, the next HollinPrepareCore).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "midi/midi_device.h"
#include "platform/midi/midi_platform.h"

namespace hollin {

// What one destination says about where it belongs.
struct DestinationInfo {
  plat::midi::ObjectRef entity = 0;
  plat::midi::ObjectRef device = 0;
  plat::midi::Status entityStatus = 0;
  plat::midi::Status deviceStatus = 0;
  std::size_t entityIndex = 0;  // last position of the entity in its device; 0 when none
  std::string id;               // "<device>:<entity index>"

  bool readable() const { return entityStatus == 0 && deviceStatus == 0; }
};

DestinationInfo readDestination(plat::midi::Backend& backend, plat::midi::ObjectRef destination);

// One entry per destination, in the system's order, with the diagnostic
// lines of a rebuild, from one snapshot of the destinations. isConnected
// tells whether the registry holds an id; catchUp is passed on to the
// backend's destinationList.
std::vector<MIDIDevice> buildMidiDeviceEntries(plat::midi::Backend& backend,
                                               const std::function<bool(const std::string&)>& isConnected,
                                               bool catchUp = true);

// One entry of the latest list; its strings live as long as the store.
struct DeviceEntry {
  const char* deviceName;
  const char* deviceId;
  const char* deviceType;
  const char* isConnected;  // "true" or "false", as the list was built
};

// The latest list of one manager, and the strings of every list it held.
class DeviceListStore {
 public:
  // Makes list the latest list; answers its count.
  std::size_t publish(const std::vector<MIDIDevice>& list);

  // Entry index of the latest list; none at or beyond its end.
  std::optional<DeviceEntry> entry(std::size_t index) const;

 private:
  const char* intern(const std::string& text);  // under mutex_

  mutable std::mutex mutex_;
  // Device names, ids and types are few and short; a node-based set keeps
  // each string where it is while others are added.
  std::unordered_set<std::string> strings_;
  std::vector<DeviceEntry> latest_;
};

}  // namespace hollin
