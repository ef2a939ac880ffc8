// The in-process MIDI system behind plat::midi::virt::VirtualMidi, as a backend
// of the MIDI platform layer. One mutex guards its object tables; handlers
// and peers are always called with it released, so they may call back in.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  // in the order they were sent, in a chain of segments: the senders write
  // each list as one record (its source, its packets' timestamps and
  // lengths, their bytes one after the other) at the end of the last
  // segment and publish how far it is filled; the receive queue reads from
  // the first one on. One send's lists go into one segment, published
  // together. A sender takes only the senders' lock, which the receive
  // queue never touches; the receive queue only reads what was published,
  // so nothing is locked between the two on the way. Segments read to
  // their end are kept for later sends (a few of the usual size), so a
  // send in steady state allocates nothing; a send larger than a segment
  // gets one of its own, freed once read.
  struct alignas(64) Segment {
    explicit Segment(std::size_t capacity);
    ~Segment();
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    const std::size_t capacity;
    std::uint8_t* const data;
    // Written by the senders, read by the receive queue, on a line apart
    // from what either side writes for itself. next is set once the
    // segment is filled (published then holds its end).
    alignas(64) std::atomic<std::size_t> published{0};
    std::atomic<Segment*> next{nullptr};
  };
  struct ListRecord {
    Ref source = 0;
    std::uint32_t packets = 0;
  };
  struct PacketRecord {
    std::uint64_t timestamp = 0;
    std::uint64_t size = 0;  // at most kMaxPacketLength
  };
  // What a list of the given packets takes in a segment, a multiple of 8.
  static std::size_t recordSize(std::size_t packets, std::size_t bytes) {
    return (sizeof(ListRecord) + packets * sizeof(PacketRecord) + bytes + 7) & ~std::size_t{7};
  }
  static constexpr std::size_t kSegmentBytes = std::size_t{64} << 10;
  static constexpr std::size_t kSpareSegments = 8;

  Ref newRef() { return nextRef_++; }
  Ref addEntityLocked(Ref device, const plat::midi::virt::EntityConfig& config);
  void eraseEntityLocked(Ref entity);
  Status failureLocked(Ref object, Query query) const;
  std::int32_t objectTypeLocked(Ref object) const;
  std::string endpointNameLocked(Ref endpoint) const;
  void post(Notification notification);
  bool isSource(Ref source) const;
  // isSource, under the senders' lock, remembering the last source found.
  bool isSourceLocked(Ref source);
  // Under the senders' lock: room for a send of the given size, in the
  // last segment or in a fresh one chained after it (which may throw before
  // anything is written, so a send is taken whole or not at all).
  std::uint8_t* roomForSendLocked(std::size_t bytes);
  // Writes one list's record at at and answers where the next one begins.
  template <typename Packets>
  static std::uint8_t* writeList(std::uint8_t* at, Ref source, const Packets& packets);
  // Publishes what the sender wrote and makes sure a delivery task will
  // read it: queues one unless one is queued or running.
  void publishLocked(std::uint8_t* end);
  // On the receive queue: hands every published list to the input ports
  // connected to its source, and keeps looking for a while for more.
  void deliverPending();
  // Delivers what is published now.
  void deliverPublished();
  bool somethingPublished() const;
  // Looks at what is published for a while; true when more came.
  bool lingerFindsMore() const;
  void queueDelivery();
  // The handlers of the ports connected to source, looked up again when
  // the connections changed.
  void lookUpHandlers(Ref source);
  void recycle(Segment* segment);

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

  // Counts every change of which sources an input port hears, and every
  // removal of sources (under mutex_): the receive queue looks the handlers
  // up again when it moved, a sender the source it checked last.
  alignas(64) std::atomic<std::uint64_t> connectionsGeneration_{0};

  // The senders' side, under sendMutex_.
  // Held for one send's copy. Its release is a plain store: an atomic
  // read-modify-write there would wait for the copy's stores to reach the
  // receive thread's cache first, on every send.
  class SendLock {
   public:
    void lock();
    void unlock() { held_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> held_{false};
  };
  alignas(64) SendLock sendMutex_;
  Segment* writeSegment_ = nullptr;
  std::size_t writeAt_ = 0;
  Ref checkedSource_ = 0;
  std::uint64_t checkedGeneration_ = 0;

  // A delivery task is queued or running and will read what is published
  // before it ends; the sender that sets it queues the task.
  alignas(64) std::atomic<bool> deliveryActive_{false};
  std::atomic<int> flushesWaiting_{0};  // a delivery task stops lingering for them

  // The receive queue's side.
  alignas(64) Segment* readSegment_ = nullptr;
  std::size_t readAt_ = 0;
  std::vector<Packet> listPackets_;  // one list's packets
  std::vector<std::shared_ptr<const ReadHandler>> listHandlers_;
  std::optional<Ref> handlersOf_;
  std::uint64_t handlersGeneration_ = 0;

  std::mutex spareMutex_;  // between the receive queue, which recycles, and the senders
  std::vector<Segment*> spare_;

  // Sends publish without a barrier of their own (see publishLocked).
  const bool asymmetricBarriers_;

  std::shared_ptr<SerialQueue> receiveQueue_;
  std::shared_ptr<SerialQueue> notificationQueue_;
};

}  // namespace plat::midi
