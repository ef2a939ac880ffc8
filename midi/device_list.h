// The device list: built from the destinations of the MIDI system, and kept
// per thread so that strings handed out stay valid while other threads
// rebuild.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
// lines of a rebuild. isConnected tells whether the registry holds an id.
std::vector<MIDIDevice> buildMidiDeviceEntries(plat::midi::Backend& backend,
                                               const std::function<bool(const std::string&)>& isConnected);

// Rebuilt lists, one current list per calling thread. A list lives until the
// thread that built it publishes the next one (and no thread reads it).
class DeviceListStore {
 public:
  DeviceListStore();

  // Makes list the calling thread's current list, and the latest list;
  // answers its count.
  std::size_t publish(std::vector<MIDIDevice> list);

  // Entry index of the calling thread's current list (the latest list for a
  // thread that has published none); null at or beyond its end.
  const MIDIDevice* entry(std::size_t index) const;

 private:
  using List = const std::vector<MIDIDevice>;

  const std::uint64_t storeId_;
  mutable std::mutex mutex_;
  std::shared_ptr<List> latest_;
};

}  // namespace hollin
