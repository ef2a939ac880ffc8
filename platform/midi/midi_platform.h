// The MIDI platform layer: the operations of a MIDI system that the device
// layer needs, behind one interface with a backend per system (the virtual
// in-process system, and the ALSA sequencer on Linux).
//
// Objects are named by 32-bit references, 0 meaning none. A device has
// entities; an entity has sources (bytes from the device) and destinations
// (bytes to the device). Queries answer a status, 0 for success, so that a
// caller can tell "could not be read" from a value.
//
// Threads: every operation may be called from any thread. A client's
// notification handler runs on the backend's notification thread, an input
// port's read handler on the backend's receive thread, one call at a time
// each. A handler that has already begun may still finish after its client
// or port was disposed; handlers keep alive whatever they touch. Handlers
// may call back into the backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/midi/packet.h"

namespace plat::midi {

// The driver name of a device that the system's own Bluetooth stack offers
// (a BLE MIDI device it connected): the device layer types it "CoreMIDI-BLE".
inline constexpr std::string_view kSystemBluetoothMidiDriver = "com.apple.AppleMIDIBluetoothDriver";

using ObjectRef = std::uint32_t;
using Status = std::int32_t;

// Statuses of the backends (0 is success; a backend may pass on others of
// its system).
namespace status {
inline constexpr Status kOk = 0;
inline constexpr Status kObjectNotFound = -1;
inline constexpr Status kInvalidClient = -2;
inline constexpr Status kInvalidPort = -3;
inline constexpr Status kWrongEndpointType = -4;
inline constexpr Status kNotConnected = -5;
inline constexpr Status kPacketTooLong = -6;
}  // namespace status

// Object kinds as notifications report them.
namespace object_type {
inline constexpr std::int32_t kOther = -1;
inline constexpr std::int32_t kDevice = 0;
inline constexpr std::int32_t kEntity = 1;
inline constexpr std::int32_t kSource = 2;
inline constexpr std::int32_t kDestination = 3;
inline constexpr std::int32_t kExternalDevice = 16;
inline constexpr std::int32_t kExternalEntity = 17;
inline constexpr std::int32_t kExternalSource = 18;
inline constexpr std::int32_t kExternalDestination = 19;
}  // namespace object_type

// Notification message ids.
namespace message_id {
inline constexpr std::int32_t kSetupChanged = 1;
inline constexpr std::int32_t kObjectAdded = 2;
inline constexpr std::int32_t kObjectRemoved = 3;
inline constexpr std::int32_t kPropertyChanged = 4;
inline constexpr std::int32_t kThruConnectionsChanged = 5;
inline constexpr std::int32_t kSerialPortOwnerChanged = 6;
inline constexpr std::int32_t kIOError = 7;
}  // namespace message_id

// The entity property whose presence marks a network session.
inline constexpr std::string_view kNetworkSessionProperty = "apple.midirtp.session";

// One notification record: message id and size, then the fields of its
// kind (the others keep their defaults).
struct Notification {
  std::int32_t messageId = 0;
  std::uint32_t messageSize = 8;
  // object added / removed
  ObjectRef parent = 0;
  std::int32_t parentType = object_type::kOther;
  ObjectRef child = 0;
  std::int32_t childType = object_type::kOther;
  // property changed
  ObjectRef object = 0;
  std::int32_t objectType = object_type::kOther;
  std::string propertyName;
  // I/O error
  ObjectRef driverDevice = 0;
  std::int32_t errorCode = 0;

  static Notification plain(std::int32_t id) {
    Notification n;
    n.messageId = id;
    return n;
  }
  static Notification addRemove(std::int32_t id, ObjectRef parent, std::int32_t parentType, ObjectRef child,
                                std::int32_t childType) {
    Notification n;
    n.messageId = id;
    n.messageSize = 24;
    n.parent = parent;
    n.parentType = parentType;
    n.child = child;
    n.childType = childType;
    return n;
  }
  static Notification propertyChanged(ObjectRef object, std::int32_t objectType, std::string name) {
    Notification n;
    n.messageId = message_id::kPropertyChanged;
    n.messageSize = 24;
    n.object = object;
    n.objectType = objectType;
    n.propertyName = std::move(name);
    return n;
  }
  static Notification ioError(ObjectRef driverDevice, std::int32_t errorCode) {
    Notification n;
    n.messageId = message_id::kIOError;
    n.messageSize = 16;
    n.driverDevice = driverDevice;
    n.errorCode = errorCode;
    return n;
  }
};

class Backend {
 public:
  using NotificationHandler = std::function<void(const Notification&)>;
  using ReadHandler = std::function<void(PacketList)>;

  virtual ~Backend() = default;

  // The backend's name as RAV_MIDI_BACKEND spells it.
  virtual const char* name() const = 0;

  // Destinations of the whole system, in the system's order.
  virtual std::size_t numberOfDestinations() = 0;
  virtual ObjectRef destination(std::size_t index) = 0;  // 0 beyond the end
  // The same as one snapshot: another thread's enumeration cannot change it
  // half-way (a count of one list read against the indexes of another).
  // catchUp: the backend may first wait until its notification thread has
  // handled what the system announced so far; a caller that may be holding
  // that thread up (the callback lock held) passes false.
  virtual std::vector<ObjectRef> destinationList(bool /*catchUp*/ = true) {
    std::vector<ObjectRef> out(numberOfDestinations());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = destination(i);
    std::erase(out, ObjectRef{0});
    return out;
  }

  virtual Status endpointEntity(ObjectRef endpoint, ObjectRef& entity) = 0;
  virtual Status entityDevice(ObjectRef entity, ObjectRef& device) = 0;
  virtual Status displayName(ObjectRef endpoint, std::string& name) = 0;
  virtual Status driverName(ObjectRef device, std::string& driver) = 0;
  // Whether the entity's properties mark it as part of a network session.
  virtual Status isNetworkSession(ObjectRef entity, bool& network) = 0;

  virtual std::size_t numberOfEntities(ObjectRef device) = 0;
  virtual ObjectRef deviceEntity(ObjectRef device, std::size_t index) = 0;       // 0 when none
  virtual ObjectRef entitySource(ObjectRef entity, std::size_t index) = 0;       // 0 when none
  virtual ObjectRef entityDestination(ObjectRef entity, std::size_t index) = 0;  // 0 when none

  // A client receives every notification of the system until disposed.
  virtual Status createClient(std::string_view name, NotificationHandler handler, ObjectRef& client) = 0;
  virtual Status disposeClient(ObjectRef client) = 0;

  // An input port hands every packet list of the sources connected to it to
  // its handler; an output port sends packet lists to destinations.
  virtual Status createInputPort(ObjectRef client, std::string_view name, ReadHandler handler, ObjectRef& port) = 0;
  virtual Status createOutputPort(ObjectRef client, std::string_view name, ObjectRef& port) = 0;
  virtual Status disposePort(ObjectRef port) = 0;
  virtual Status connectSource(ObjectRef inputPort, ObjectRef source) = 0;
  virtual Status disconnectSource(ObjectRef inputPort, ObjectRef source) = 0;

  // Sends one packet list; it has been handed over when this returns 0.
  // Nothing comes back. The list is read during the call only.
  virtual Status send(ObjectRef outputPort, ObjectRef destination, PacketList list) = 0;
};

}  // namespace plat::midi
