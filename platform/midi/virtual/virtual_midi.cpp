/*
 * Forwards the public virtual MIDI calls to one VirtualSystem, created with the object and held by
 * shared_ptr. The object tables, queues and locks live there; this layer adds none of its own, so
 * results and ordering are those of the system. It also keeps VirtualSystem out of the public
 * header, which only forward-declares it.
 */
#include "platform/midi/virtual/virtual_midi.h"

#include "platform/midi/virtual/midi_system.h"

namespace plat::midi::virt {

// The static is initialised once even when several threads call first, and the object is never
// deleted, so code still running at exit does not find it destroyed.
VirtualMidi& VirtualMidi::shared() {
  // Lives for the process, like a machine's MIDI system.
  static auto* midi = new VirtualMidi();
  return *midi;
}

// VirtualSystem derives from enable_shared_from_this, which works only while a shared_ptr owns the
// object.
VirtualMidi::VirtualMidi() : system_(std::make_shared<plat::midi::VirtualSystem>()) {}
VirtualMidi::~VirtualMidi() = default;

Ref VirtualMidi::addDevice(const DeviceConfig& config) { return system_->addDevice(config); }
bool VirtualMidi::removeDevice(Ref device) { return system_->removeDevice(device); }
Ref VirtualMidi::addEntity(Ref device, const EntityConfig& config) { return system_->addEntity(device, config); }
bool VirtualMidi::removeEntity(Ref entity) { return system_->removeEntity(entity); }
void VirtualMidi::removeAllDevices() { system_->removeAllDevices(); }
std::vector<Ref> VirtualMidi::devices() const { return system_->devices(); }
Ref VirtualMidi::entity(Ref device, std::size_t entityIndex) const { return system_->entity(device, entityIndex); }

Ref VirtualMidi::source(Ref device, std::size_t entityIndex, std::size_t index) const {
  return system_->endpoint(device, entityIndex, index, true);
}

Ref VirtualMidi::destination(Ref device, std::size_t entityIndex, std::size_t index) const {
  return system_->endpoint(device, entityIndex, index, false);
}

// Built from the arguments alone, without a lookup: device 7 and entity index 0 give "7:0" whether
// or not that device exists.
std::string VirtualMidi::deviceId(Ref device, std::size_t entityIndex) {
  return std::to_string(device) + ":" + std::to_string(entityIndex);
}

bool VirtualMidi::setName(Ref object, const std::string& name) { return system_->setName(object, name); }
bool VirtualMidi::setDriver(Ref device, const std::string& driver) { return system_->setDriver(device, driver); }
bool VirtualMidi::setNetworkSession(Ref entity, bool networkSession) {
  return system_->setNetworkSession(entity, networkSession);
}
bool VirtualMidi::postPropertyChanged(Ref object, const std::string& propertyName) {
  return system_->postPropertyChanged(object, propertyName);
}
bool VirtualMidi::postIOError(Ref device, std::int32_t errorCode) { return system_->postIOError(device, errorCode); }
void VirtualMidi::postMessage(std::int32_t messageId) { system_->postMessage(messageId); }

// Failures are keyed by object and query together, so failing DisplayName on one endpoint leaves
// its other queries alone.
void VirtualMidi::failQuery(Ref object, Query query, std::int32_t status) { system_->failQuery(object, query, status); }
void VirtualMidi::clearFailures() { system_->clearFailures(); }

void VirtualMidi::attachPeer(Ref device, PeerReceiver receiver) { system_->attachPeer(device, std::move(receiver)); }
void VirtualMidi::detachPeer(Ref device) { system_->detachPeer(device); }

bool VirtualMidi::sendFromSource(Ref source, PacketListView list) { return system_->sendFromSource(source, list); }

bool VirtualMidi::sendFromSource(Ref source, const std::vector<std::vector<Packet>>& lists) {
  return system_->sendFromSource(source, lists);
}

// For example, 600 bytes with packetSize 256 and packetsPerList 2 become packets of 256, 256 and
// 88 bytes, in a list of two and a list of one.
bool VirtualMidi::sendFromSource(Ref source, std::span<const std::uint8_t> bytes, std::size_t packetSize,
                                 std::size_t packetsPerList, std::uint64_t timestamp) {
  return system_->sendFromSource(source, bytes, packetSize, packetsPerList, timestamp);
}

std::size_t VirtualMidi::connectionsTo(Ref source) const { return system_->connectionsTo(source); }
std::size_t VirtualMidi::clientCount() const { return system_->clientCount(); }
std::size_t VirtualMidi::portCount() const { return system_->portCount(); }
void VirtualMidi::flush() { system_->flush(); }
// The caller shares ownership, so the system lives on while the returned backend is held.
std::shared_ptr<plat::midi::Backend> VirtualMidi::backend() const { return system_; }

}  // namespace plat::midi::virt
