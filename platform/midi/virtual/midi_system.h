// The in-process MIDI system behind plat::midi::virt::VirtualMidi, as a backend
// of the MIDI platform layer. One mutex guards its object tables; handlers
// and peers are always called with it released, so they may call back in.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/midi/midi_platform.h"
#include "platform/midi/virtual/virtual_midi.h"
#include "platform/runtime/serial_queue.h"

namespace plat::midi {

class VirtualSystem final : public Backend, public std::enable_shared_from_this<VirtualSystem> {
 public:
  using Ref = ObjectRef;
  using Query = plat::midi::virt::Query;

  VirtualSystem();
  ~VirtualSystem() override;

  // Backend
  const char* name() const override { return "virtual"; }
  std::size_t numberOfDestinations() override;
  ObjectRef destination(std::size_t index) override;
  std::vector<ObjectRef> destinationList(bool catchUp) override;
  Status endpointEntity(ObjectRef endpoint, ObjectRef& entity) override;
  Status entityDevice(ObjectRef entity, ObjectRef& device) override;
  Status displayName(ObjectRef endpoint, std::string& name) override;
  Status driverName(ObjectRef device, std::string& driver) override;
  Status isNetworkSession(ObjectRef entity, bool& network) override;
  std::size_t numberOfEntities(ObjectRef device) override;
  ObjectRef deviceEntity(ObjectRef device, std::size_t index) override;
  ObjectRef entitySource(ObjectRef entity, std::size_t index) override;
  ObjectRef entityDestination(ObjectRef entity, std::size_t index) override;
  Status createClient(std::string_view name, NotificationHandler handler, ObjectRef& client) override;
  Status disposeClient(ObjectRef client) override;
  Status createInputPort(ObjectRef client, std::string_view name, ReadHandler handler, ObjectRef& port) override;
  Status createOutputPort(ObjectRef client, std::string_view name, ObjectRef& port) override;
  Status disposePort(ObjectRef port) override;
  Status connectSource(ObjectRef inputPort, ObjectRef source) override;
  Status disconnectSource(ObjectRef inputPort, ObjectRef source) override;
  Status send(ObjectRef outputPort, ObjectRef destination, PacketList list) override;

  // Devices and the peer side (see virtual_midi.h).
  Ref addDevice(const plat::midi::virt::DeviceConfig& config);
  bool removeDevice(Ref device);
  Ref addEntity(Ref device, const plat::midi::virt::EntityConfig& config);
  bool removeEntity(Ref entity);
  void removeAllDevices();
  std::vector<Ref> devices() const;
  Ref entity(Ref device, std::size_t entityIndex) const;
  Ref endpoint(Ref device, std::size_t entityIndex, std::size_t index, bool source) const;
  bool setName(Ref object, const std::string& name);
  bool setDriver(Ref device, const std::string& driver);
  bool setNetworkSession(Ref entity, bool networkSession);
  bool postPropertyChanged(Ref object, const std::string& propertyName);
  bool postIOError(Ref device, std::int32_t errorCode);
  void postMessage(std::int32_t messageId);
  void failQuery(Ref object, Query query, Status status);
  void clearFailures();
  void attachPeer(Ref device, plat::midi::virt::PeerReceiver receiver);
  void detachPeer(Ref device);
  bool sendFromSource(Ref source, const std::vector<std::vector<Packet>>& lists);
  bool sendFromSource(Ref source, PacketList list);
  // bytes cut into packets of packetSize (the last may be shorter), in lists
  // of packetsPerList packets.
  bool sendFromSource(Ref source, std::span<const std::uint8_t> bytes, std::size_t packetSize,
                      std::size_t packetsPerList, std::uint64_t timestamp);
  std::size_t connectionsTo(Ref source) const;
  std::size_t clientCount() const;
  std::size_t portCount() const;
  void flush();

 private:
  struct Endpoint {
    Ref entity = 0;
    bool isSource = false;
  };
  struct Entity {
    Ref device = 0;
    std::string name;
    bool networkSession = false;
    std::vector<Ref> sources;
    std::vector<Ref> destinations;
  };
  struct Device {
    std::string name;
    std::string driver;
    std::vector<Ref> entities;
    std::shared_ptr<const plat::midi::virt::PeerReceiver> peer;
  };
  struct InputPort {
    std::shared_ptr<const ReadHandler> handler;
    std::set<Ref> sources;
  };
  // Packet lists sent from sources and not yet handed to the input ports,
  // in the order they were sent: all their bytes, one after the other; each
  // packet's timestamp and length (its place in bytes is where the one
  // before ends); each list's source and number of packets. Sends append
  // here and queue one delivery task only when none is queued yet, so a
  // burst of sends costs one hand-off; the buffers are kept and reused, so a
  // send in steady state allocates nothing. The records are small because
  // the receive thread reads every one of them, written on another thread.
  struct PendingPacket {
    std::uint64_t timestamp = 0;
    std::uint32_t size = 0;  // at most kMaxPacketLength
  };
  struct PendingList {
    Ref source = 0;
    std::uint32_t packets = 0;
  };
  struct PendingLists {
    std::vector<std::uint8_t> bytes;
    std::vector<PendingPacket> packets;
    std::vector<PendingList> lists;
    std::size_t listed = 0;  // packets already counted in lists
    // A packet's place in bytes follows from the records before it: a
    // record is kept only with its bytes, so an allocation that fails
    // leaves the lists as they were.
    void append(std::uint64_t timestamp, std::span<const std::uint8_t> data) {
      packets.push_back({timestamp, static_cast<std::uint32_t>(data.size())});
      try {
        bytes.insert(bytes.end(), data.begin(), data.end());
      } catch (...) {
        packets.pop_back();
        throw;
      }
    }
    // The packets appended since the last list make a list from source.
    void endList(Ref source) {
      lists.push_back({source, static_cast<std::uint32_t>(packets.size() - listed)});
      listed = packets.size();
    }
    void clear() {
      bytes.clear();
      packets.clear();
      lists.clear();
      listed = 0;
    }
  };

  Ref newRef() { return nextRef_++; }
  Ref addEntityLocked(Ref device, const plat::midi::virt::EntityConfig& config);
  void eraseEntityLocked(Ref entity);
  Status failureLocked(Ref object, Query query) const;
  std::int32_t objectTypeLocked(Ref object) const;
  std::string endpointNameLocked(Ref endpoint) const;
  void post(Notification notification);
  bool isSource(Ref source) const;
  // Appends what fill adds to the pending lists and queues their delivery.
  template <typename Fill>
  void enqueue(Fill&& fill);
  // On the receive queue: hands every pending list to the input ports
  // connected to its source.
  void deliverPending();

  mutable std::mutex mutex_;
  Ref nextRef_ = 1;  // never reused, so a stale reference never names a new object
  std::map<Ref, Device> devices_;
  std::map<Ref, Entity> entities_;
  std::map<Ref, Endpoint> endpoints_;
  std::map<Ref, std::string> endpointNames_;  // endpoints renamed on their own
  std::vector<Ref> destinations_;             // in the order they appeared
  std::map<Ref, std::shared_ptr<const NotificationHandler>> clients_;
  std::map<Ref, InputPort> inputPorts_;
  std::set<Ref> outputPorts_;
  std::map<std::pair<Ref, Query>, Status> failures_;

  std::mutex pendingMutex_;         // guards pending_ and deliveryQueued_
  PendingLists pending_;
  bool deliveryQueued_ = false;
  PendingLists delivering_;         // receive queue only: the lists being handed over
  std::vector<Packet> listPackets_;  // receive queue only: one list's packets
  std::vector<std::shared_ptr<const ReadHandler>> listHandlers_;  // receive queue only

  std::shared_ptr<SerialQueue> receiveQueue_;
  std::shared_ptr<SerialQueue> notificationQueue_;
};

}  // namespace plat::midi
