// The virtual MIDI system: an in-process MIDI system with devices that a
// program makes up, exported by libhollin for the instrument simulator and
// for host developers who work without hardware.
//
// It behaves like a machine's MIDI system: it has its own receive thread and
// its own notification thread; adding and removing a device posts the
// object-added and object-removed notifications that a USB plug and unplug
// give; property changes post property-changed notifications; any query can
// be made to fail. libhollin uses VirtualMidi::shared() when
// RAV_MIDI_BACKEND=virtual, or when no real MIDI system can be opened.
//
// A peer attached to a device plays the device's side: it receives every
// packet list sent to any destination of the device, and sends bytes from
// the device's sources split into packets and packet lists exactly as it
// chooses.
//
// Threads: every function may be called from any thread, also from inside a
// peer receiver. A peer receiver runs on the thread that sends (inside
// HollinSendMessage) and must not block for long; it reads the list in place
// and copies what it keeps. It must not call HollinSendMessage itself: the
// send that called it is still in progress. Bytes sent from a source reach the connected
// input ports later, on the receive thread, in the order they were sent.
//
// Example: a device with one entity, bytes in 256-byte packets, one per list.
//   auto& midi = plat::midi::virt::VirtualMidi::shared();
//   plat::midi::virt::Ref dev = midi.addDevice({.name = "Groovebox"});
//   midi.attachPeer(dev, [](plat::midi::virt::Ref, plat::midi::virt::PacketListView list) { ... });
//   midi.sendFromSource(midi.source(dev, 0), bytes, 256, 1);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/midi/packet.h"

#if defined(__GNUC__)
#define VIRTUAL_MIDI_API __attribute__((visibility("default")))
#else
#define VIRTUAL_MIDI_API
#endif

namespace plat::midi {
class Backend;
class VirtualSystem;
}  // namespace plat::midi

namespace plat::midi::virt {

// Object reference: a device, entity, source or destination (0 = none).
using Ref = std::uint32_t;

using Packet = plat::midi::Packet;
using PacketListView = std::span<const Packet>;

struct EntityConfig {
  std::string name;  // display name of its sources and destinations; empty: the device's name
  int sources = 1;
  int destinations = 1;
  bool networkSession = false;
};

struct DeviceConfig {
  std::string name = "Virtual Device";
  std::string driver = "rav.virtual";
  std::vector<EntityConfig> entities{EntityConfig{}};
};

// The queries whose failure can be injected, and the object each is made on.
enum class Query {
  EndpointEntity,  // entity of a destination or source
  EntityDevice,    // device of an entity
  DisplayName,     // display name of a destination or source
  Driver,          // driver name of a device
  NetworkSession,  // network-session property of an entity
  ConnectSource,   // connecting an input port to a source
  Send,            // sending to a destination
};

// Receives every packet list sent to a destination of the device.
using PeerReceiver = std::function<void(Ref destination, PacketListView list)>;

class VIRTUAL_MIDI_API VirtualMidi {
 public:
  // The system behind RAV_MIDI_BACKEND=virtual; lives for the process.
  static VirtualMidi& shared();

  // A separate, empty system (tests).
  VirtualMidi();
  ~VirtualMidi();
  VirtualMidi(const VirtualMidi&) = delete;
  VirtualMidi& operator=(const VirtualMidi&) = delete;

  // Plugs a device in: its destinations are listed at once, and an
  // object-added notification follows. Answers the device reference.
  Ref addDevice(const DeviceConfig& config);
  // Unplugs it: its endpoints are gone at once, connections to its sources
  // end, and an object-removed notification follows. False when unknown.
  bool removeDevice(Ref device);
  // Adds an entity to a device (object-added notification, parent the
  // device); answers the entity reference, 0 when the device is unknown.
  Ref addEntity(Ref device, const EntityConfig& config);
  bool removeEntity(Ref entity);
  // Unplugs every device.
  void removeAllDevices();

  std::vector<Ref> devices() const;
  Ref entity(Ref device, std::size_t entityIndex) const;
  Ref source(Ref device, std::size_t entityIndex, std::size_t index = 0) const;
  Ref destination(Ref device, std::size_t entityIndex, std::size_t index = 0) const;
  // The device id string that libhollin lists for an entity:
  // device reference and entity index in decimal, joined by a colon.
  static std::string deviceId(Ref device, std::size_t entityIndex);

  // Property changes; each posts a property-changed notification.
  bool setName(Ref object, const std::string& name);  // device, entity or endpoint
  bool setDriver(Ref device, const std::string& driver);
  bool setNetworkSession(Ref entity, bool networkSession);
  // Posts a property-changed notification without changing anything.
  bool postPropertyChanged(Ref object, const std::string& propertyName);
  // Posts other notifications: an I/O error of a device, or a record with
  // only a message id (setup changed, thru connections changed, serial port
  // owner changed, or an id the system does not know).
  bool postIOError(Ref device, std::int32_t errorCode);
  void postMessage(std::int32_t messageId);

  // Makes query fail on object with status (non-zero) from now on; status 0
  // makes it succeed again.
  void failQuery(Ref object, Query query, std::int32_t status);
  void clearFailures();

  // One peer per device; attaching replaces the earlier one.
  void attachPeer(Ref device, PeerReceiver receiver);
  void detachPeer(Ref device);

  // Sends one packet list from a source, packets as given (each at most
  // 65535 bytes). False when the source is unknown or a packet is too long.
  bool sendFromSource(Ref source, PacketListView list);
  // Sends a list of packet lists, one after the other.
  bool sendFromSource(Ref source, const std::vector<std::vector<Packet>>& lists);
  // Splits bytes into packets of packetSize bytes (the last may be shorter)
  // and the packets into lists of packetsPerList packets, all with the
  // given timestamp, and sends the lists in order.
  bool sendFromSource(Ref source, std::span<const std::uint8_t> bytes, std::size_t packetSize,
                      std::size_t packetsPerList = 1, std::uint64_t timestamp = 0);

  // Number of input ports connected to a source.
  std::size_t connectionsTo(Ref source) const;
  // Number of clients (a client is made per libhollin manager).
  std::size_t clientCount() const;
  // Number of input and output ports of all clients (a connection of
  // libhollin holds one of each while it is open).
  std::size_t portCount() const;

  // Waits until every notification and packet list posted before the call
  // has been handled (does nothing when called on those threads).
  void flush();

  // The system as a backend of the MIDI platform layer (libhollin's use).
  std::shared_ptr<plat::midi::Backend> backend() const;

 private:
  std::shared_ptr<plat::midi::VirtualSystem> system_;
};

}  // namespace plat::midi::virt
