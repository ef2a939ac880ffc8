#include "midi/device_list.h"

#include "midi/midi_log.h"

namespace hollin {

static_assert(std::string_view(kBluetoothDriverName) == plat::midi::kSystemBluetoothMidiDriver,
              "one driver name for devices of the system's Bluetooth stack");

using plat::midi::Backend;
using plat::midi::ObjectRef;

DestinationInfo readDestination(Backend& backend, ObjectRef destination) {
  DestinationInfo info;
  info.entityStatus = backend.endpointEntity(destination, info.entity);
  // After a failure the lookups below go on with 0, not with whatever the call left behind.
  if (info.entityStatus) info.entity = 0;
  info.deviceStatus = backend.entityDevice(info.entity, info.device);
  if (info.deviceStatus) info.device = 0;
  const std::size_t entities = backend.numberOfEntities(info.device);
  for (std::size_t k = 0; k < entities; ++k) {
    if (backend.deviceEntity(info.device, k) == info.entity) info.entityIndex = k;
  }
  // For device 12 with entities 30 and 31, entity 31 gives "12:1", the form that
  // ConnectedNativeDevice splits at the colon.
  info.id = std::to_string(info.device) + ":" + std::to_string(info.entityIndex);
  return info;
}

std::vector<MIDIDevice> buildMidiDeviceEntries(Backend& backend,
                                               const std::function<bool(const std::string&)>& isConnected,
                                               bool catchUp) {
  std::vector<MIDIDevice> list;
  for (const ObjectRef dest : backend.destinationList(catchUp)) {
    const DestinationInfo info = readDestination(backend, dest);
    if (info.entityStatus) {
      writeLine((LineBuffer() << "Error " << std::int64_t{info.entityStatus} << " while calling MIDIEndpointGetEntity")
                    .view());
    }
    bool network = false;
    if (backend.isNetworkSession(info.entity, network)) network = false;
    if (info.deviceStatus) {
      writeLine((LineBuffer() << "Error " << std::int64_t{info.deviceStatus} << " while calling MIDIEntityGetDevice")
                    .view());
    }
    std::string name;
    if (backend.displayName(dest, name)) name = "Error";
    std::string driver;
    if (backend.driverName(info.device, driver)) driver = "Error";
    writeLine(driver);
    const char* type = driver == kBluetoothDriverName ? kDeviceTypeCoreMidiBLE
                       : network                      ? kDeviceTypeNetwork
                                                      : kDeviceTypeNative;
    list.emplace_back(std::move(name), info.id, type, isConnected(info.id));
  }
  return list;
}

// Inserting text already held returns the existing node, so equal strings share one pointer.
// Nothing is erased, which keeps pointers from earlier lists valid.
const char* DeviceListStore::intern(const std::string& text) { return strings_.insert(text).first->c_str(); }

std::size_t DeviceListStore::publish(const std::vector<MIDIDevice>& list) {
  std::lock_guard lock(mutex_);
  std::vector<DeviceEntry> entries;
  entries.reserve(list.size());
  for (const MIDIDevice& device : list) {
    entries.push_back({intern(device.deviceName), intern(device.deviceId), intern(device.deviceType),
                       intern(device.isConnected)});
  }
  // The swap comes once all entries are built; if an allocation throws before it, the previous
  // list stays.
  latest_.swap(entries);
  return latest_.size();
}

std::optional<DeviceEntry> DeviceListStore::entry(std::size_t index) const {
  std::lock_guard lock(mutex_);
  if (index >= latest_.size()) return std::nullopt;
  return latest_[index];
}

}  // namespace hollin
