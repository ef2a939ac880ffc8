// The notification handler of the manager's client: the log lines of each
// notification, the device-list callback, and the sweep that drops
// connections whose device has gone.
#include <set>
#include <string>

#include "midi/midi_manager.h"
#include "midi/midi_log.h"

namespace hollin {

using plat::midi::Notification;
namespace msg = plat::midi::message_id;
namespace objtype = plat::midi::object_type;

namespace {

// Builds the one-line text of a notification. messageId decides which fields are printed, so a
// record shows only the fields that belong to its kind and ignores the rest of the struct.
std::string describe(const Notification& n) {
  const std::string head =
      "messageID: " + std::to_string(n.messageId) + ", messageSize: " + std::to_string(n.messageSize);
  switch (n.messageId) {
    case msg::kObjectAdded:
    case msg::kObjectRemoved:
      return "MIDIObjectAddRemoveNotification(" + head + ", parent: " + std::to_string(n.parent) +
             ", parentType: " + std::to_string(n.parentType) + ", child: " + std::to_string(n.child) +
             ", childType: " + std::to_string(n.childType) + ")";
    case msg::kPropertyChanged:
      return "MIDIObjectPropertyChangeNotification(" + head + ", object: " + std::to_string(n.object) +
             ", objectType: " + std::to_string(n.objectType) + ", propertyName: " + n.propertyName + ")";
    case msg::kIOError:
      return "MIDIIOErrorNotification(" + head + ", driverDevice: " + std::to_string(n.driverDevice) +
             ", errorCode: " + std::to_string(n.errorCode) + ")";
    // Kinds without fields of their own end here, and so do unknown ids. A kSetupChanged of size 8
    // gives "MIDINotification(messageID: " with its id, then ", messageSize: 8)".
    default:
      return "MIDINotification(" + head + ")";
  }
}

void writeRecord(const Notification& n) {
  writeLine(describe(n));
  writeLine("id " + std::to_string(n.messageId));
  writeLine("size " + std::to_string(n.messageSize));
}

}  // namespace

// Logs the name of an object type. A value outside the list returns before anything is written, so
// text is never null at the write below the switch.
void MIDIManager::showMIDIObjectType(std::int32_t type) {
  const char* text = nullptr;
  switch (type) {
    case objtype::kOther: text = "midiObjectType: Other"; break;
    case objtype::kDevice: text = "midiObjectType: Device"; break;
    case objtype::kEntity: text = "midiObjectType: Entity"; break;
    case objtype::kSource: text = "midiObjectType: Source"; break;
    case objtype::kDestination: text = "midiObjectType: Destination"; break;
    case objtype::kExternalDevice: text = "midiObjectType: ExternalDevice"; break;
    case objtype::kExternalEntity: text = "midiObjectType: ExternalEntity"; break;
    case objtype::kExternalSource: text = "midiObjectType: ExternalSource"; break;
    case objtype::kExternalDestination: text = "midiObjectType: ExternalDestination"; break;
    default: return;
  }
  writeDebug(text);
  // An external entity is written a second time, through writeLine; the other types go to
  // writeDebug alone.
  if (type == objtype::kExternalEntity) writeLine(text);
}

// Dispatches on messageId. An id without a case leaves only the three lines written here.
// Additions, removals and property changes also run the device-list callback, and a removal alone
// can drop connections.
void MIDIManager::handleMIDINotification(const Notification& n) {
  writeLine("");
  writeLine("got a MIDINotification!");
  writeLine("MIDI Notify, messageId= " + std::to_string(n.messageId) + " " + std::to_string(n.messageSize));
  switch (n.messageId) {
    // Logged only: neither the device-list callback nor the sweep runs for this kind.
    case msg::kSetupChanged:
      writeLine("MIDI setup changed");
      writeRecord(n);
      break;
    case msg::kObjectAdded:
      writeLine("added");
      writeRecord(n);
      writeLine("child " + std::to_string(n.child));
      writeLine("child type " + std::to_string(n.childType));
      showMIDIObjectType(n.childType);
      writeLine("parent " + std::to_string(n.parent));
      writeLine("parentType " + std::to_string(n.parentType));
      showMIDIObjectType(n.parentType);
      // The host learns of a device that appears, not only of one that goes.
      withCallbackLock(*semaphore_, "device-list delivery", [&] { callDeviceListCallbackLocked(); });
      break;
    case msg::kObjectRemoved:
      handleObjectRemoved(n);
      break;
    case msg::kPropertyChanged:
      writeLine("kMIDIMsgPropertyChanged");
      // The callback runs first and the log lines follow with the lock still held. The lock is not
      // re-entrant, so nothing added to this block may take it again.
      withCallbackLock(*semaphore_, "device-list delivery", [&] {
        callDeviceListCallbackLocked();
        writeRecord(n);
        writeLine("object " + std::to_string(n.object));
        writeLine("objectType  " + std::to_string(n.objectType));
        writeLine("propertyName  " + n.propertyName);
        writeLine(n.propertyName);
        // Only a log line: no connection is made and no registry entry changes here.
        if (n.propertyName == plat::midi::kNetworkSessionProperty) writeLine("connected");
      });
      break;
    case msg::kThruConnectionsChanged:
      writeLine("MIDI thru connections changed.");
      break;
    case msg::kSerialPortOwnerChanged:
      writeLine("MIDI serial port owner changed.");
      break;
    // An I/O error is only logged; the connections stay registered and open.
    case msg::kIOError:
      writeLine("MIDI I/O error.");
      writeRecord(n);
      writeLine("driverDevice " + std::to_string(n.driverDevice));
      writeLine("errorCode " + std::to_string(n.errorCode));
      break;
    default:
      break;
  }
}

void MIDIManager::handleObjectRemoved(const Notification& n) {
  writeLine("kMIDIMsgObjectRemoved");
  // The host hears of the list change before any connection is reported lost: this handler has not
  // swept yet, so a vanished device's connection can still be registered while the callback runs.
  // The callback lock is released before the sweep takes registryMutex_.
  withCallbackLock(*semaphore_, "device-list delivery", [&] { callDeviceListCallbackLocked(); });
  // Only the connections whose device went away are reported, each with its
  // own type; an unrelated removal leaves the connection alone.
  for (const auto& device : sweepVanishedConnections()) {
    // The device is already closed and out of the registry; the returned vector keeps it alive for
    // this report.
    device->toConnectionUpdateCallbacks(false, device->name(), device->id(), device->deviceType());
  }
  writeRecord(n);
  writeLine("child " + std::to_string(n.child));
  writeLine("child type " + std::to_string(n.childType));
  writeLine("parent " + std::to_string(n.parent));
  writeLine("parentType " + std::to_string(n.parentType));
}

// Works in three steps: copy the candidates under registryMutex_, read the backend's destinations
// without it, then lock again to erase. The registry can change between the two locked parts, so
// each candidate is checked again before it is erased.
std::vector<std::shared_ptr<ConnectedDevice>> MIDIManager::sweepVanishedConnections() {
  std::vector<std::pair<std::string, std::shared_ptr<ConnectedDevice>>> candidates;
  {
    std::lock_guard lock(registryMutex_);
    for (const auto& [id, device] : connectedDevices_) {
      // BLE connections are registered under their peripheral's identifier, not a destination's
      // id, so looking for them among the destinations would drop live links. The central reports
      // their loss instead.
      if (device->deviceType() != kDeviceTypeBLE) candidates.emplace_back(id, device);
    }
  }
  if (candidates.empty()) return {};

  // A destination whose entity or device cannot be read proves nothing
  // either way and is skipped.
  std::set<std::string> present;
  // The notification thread is caught up with itself: no waiting.
  for (const plat::midi::ObjectRef dest : backend_->destinationList(false)) {
    const DestinationInfo info = readDestination(*backend_, dest);
    if (info.readable()) present.insert(info.id);
  }

  std::vector<std::shared_ptr<ConnectedDevice>> removed;
  {
    std::lock_guard lock(registryMutex_);
    for (const auto& [id, device] : candidates) {
      // With candidates "A" and "B" and only "B" present, "B" is kept here and "A" goes on to the
      // check below.
      if (present.contains(id)) continue;
      // Only the very connection seen above: a connect may have replaced it.
      auto it = connectedDevices_.find(id);
      // Compares the object as well as the id, since a reconnect to the same device has the same
      // id. A candidate that fails is neither closed nor reported here.
      if (it == connectedDevices_.end() || it->second != device) continue;
      connectedDevices_.erase(it);
      // Cleared under the same lock as the erase, so no reader finds the current id naming an
      // entry this sweep has just removed. Another device's id is left alone.
      if (connectedDeviceId_ == id) connectedDeviceId_.clear();
      removed.push_back(device);
    }
  }
  // Runs after the locked block, on the vector's own references, so closing does not hold up users
  // of the registry.
  for (const auto& device : removed) device->close();
  return removed;
}

}  // namespace hollin
