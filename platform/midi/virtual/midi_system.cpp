#include "platform/midi/virtual/midi_system.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

namespace plat::midi {

using plat::midi::virt::DeviceConfig;
using plat::midi::virt::EntityConfig;
using Ref = VirtualSystem::Ref;

namespace {

// How long a delivery task that has read everything keeps looking for more
// before it ends: the sends of a stream come closer together than that, so
// they need no task and no wake-up each. Looks in between are a pause apart.
constexpr auto kLinger = std::chrono::microseconds(20);
constexpr int kLooksBetweenClockReads = 16;

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The process's expedited memory barrier (membarrier(2)): when it returns,
// every other thread of the process has passed a full barrier. It lets a
// send look at the delivery task's flag right after publishing, without a
// barrier of its own (which would wait for the stores of its bytes to
// leave for the receive thread's cache, on every send), while the task,
// the rare side, pays for both as it ends. Registered once per process;
// where the kernel refuses it, both sides use sequentially consistent
// operations instead.
bool expeditedBarrierRegistered() {
#if defined(SYS_membarrier)
  static const bool registered = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  return registered;
#else
  return false;
#endif
}

void expeditedBarrier() {
#if defined(SYS_membarrier)
  syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
#endif
}

}  // namespace

void VirtualSystem::SendLock::lock() {
  // Another sender holds it for one send's copy: look again, a pause
  // apart, and after a while yield between looks.
  constexpr int kLooksBeforeYielding = 256;
  for (int look = 0;; ++look) {
    if (!held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire)) return;
    if (look < kLooksBeforeYielding) {
      pause();
    } else {
      std::this_thread::yield();
    }
  }
}

VirtualSystem::Segment::Segment(std::size_t size)
    : capacity(size), data(static_cast<std::uint8_t*>(::operator new(size, std::align_val_t{64}))) {}

VirtualSystem::Segment::~Segment() { ::operator delete(data, std::align_val_t{64}); }

VirtualSystem::VirtualSystem()
    : asymmetricBarriers_(expeditedBarrierRegistered()),
      receiveQueue_(SerialQueue::create("rav.virtualmidi.receive")),
      notificationQueue_(SerialQueue::create("rav.virtualmidi.notify")) {
  writeSegment_ = readSegment_ = new Segment(kSegmentBytes);
}

VirtualSystem::~VirtualSystem() {
  // Tasks hold the system (the delivery task weakly, and strongly while it
  // runs), so none is left that could touch it.
  notificationQueue_->shutdown();
  receiveQueue_->shutdown();
  for (Segment* s = readSegment_; s != nullptr;) delete std::exchange(s, s->next.load());
  for (Segment* s : spare_) delete s;
}

// ---- queries ---------------------------------------------------------------

std::size_t VirtualSystem::numberOfDestinations() {
  std::lock_guard lock(mutex_);
  return destinations_.size();
}

// The count and each lookup lock separately, so a destination can vanish between them; an index
// that has become too large answers 0.
ObjectRef VirtualSystem::destination(std::size_t index) {
  std::lock_guard lock(mutex_);
  return index < destinations_.size() ? destinations_[index] : 0;
}

std::vector<ObjectRef> VirtualSystem::destinationList(bool) {
  std::lock_guard lock(mutex_);
  return {destinations_.begin(), destinations_.end()};
}

// Looks up a status set by failQuery() for this object and query. Most queries ask here before
// they look the object up, so a set failure wins even over kObjectNotFound.
Status VirtualSystem::failureLocked(Ref object, Query query) const {
  auto it = failures_.find({object, query});
  return it == failures_.end() ? status::kOk : it->second;
}

// The result is cleared first, so that on failure the caller finds 0 and not a stale ref.
Status VirtualSystem::endpointEntity(ObjectRef endpoint, ObjectRef& entity) {
  std::lock_guard lock(mutex_);
  entity = 0;
  if (Status s = failureLocked(endpoint, Query::EndpointEntity)) return s;
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end()) return status::kObjectNotFound;
  entity = it->second.entity;
  return status::kOk;
}

Status VirtualSystem::entityDevice(ObjectRef entity, ObjectRef& device) {
  std::lock_guard lock(mutex_);
  device = 0;
  if (Status s = failureLocked(entity, Query::EntityDevice)) return s;
  auto it = entities_.find(entity);
  if (it == entities_.end()) return status::kObjectNotFound;
  device = it->second.device;
  return status::kOk;
}

// A name set on the endpoint itself wins, then the entity's name, then the device's. With device
// "Synth" and an unnamed entity, the endpoint reads "Synth" until one of the others is named. The
// endpoint must exist, since at() throws for an unknown ref.
std::string VirtualSystem::endpointNameLocked(Ref endpoint) const {
  if (auto named = endpointNames_.find(endpoint); named != endpointNames_.end()) return named->second;
  const Entity& e = entities_.at(endpoints_.at(endpoint).entity);
  return e.name.empty() ? devices_.at(e.device).name : e.name;
}

// On failure the caller's string is left as it was, unlike the refs and flags of the neighbouring
// queries, which are reset.
Status VirtualSystem::displayName(ObjectRef endpoint, std::string& name) {
  std::lock_guard lock(mutex_);
  if (Status s = failureLocked(endpoint, Query::DisplayName)) return s;
  if (!endpoints_.contains(endpoint)) return status::kObjectNotFound;
  name = endpointNameLocked(endpoint);
  return status::kOk;
}

Status VirtualSystem::driverName(ObjectRef device, std::string& driver) {
  std::lock_guard lock(mutex_);
  if (Status s = failureLocked(device, Query::Driver)) return s;
  auto it = devices_.find(device);
  if (it == devices_.end()) return status::kObjectNotFound;
  driver = it->second.driver;
  return status::kOk;
}

Status VirtualSystem::isNetworkSession(ObjectRef entity, bool& network) {
  std::lock_guard lock(mutex_);
  network = false;
  if (Status s = failureLocked(entity, Query::NetworkSession)) return s;
  auto it = entities_.find(entity);
  if (it == entities_.end()) return status::kObjectNotFound;
  network = it->second.networkSession;
  return status::kOk;
}

// An unknown device and a device without entities both answer 0; this query has no status to tell
// them apart.
std::size_t VirtualSystem::numberOfEntities(ObjectRef device) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  return it == devices_.end() ? 0 : it->second.entities.size();
}

ObjectRef VirtualSystem::deviceEntity(ObjectRef device, std::size_t index) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  if (it == devices_.end() || index >= it->second.entities.size()) return 0;
  return it->second.entities[index];
}

ObjectRef VirtualSystem::entitySource(ObjectRef entity, std::size_t index) {
  std::lock_guard lock(mutex_);
  auto it = entities_.find(entity);
  if (it == entities_.end() || index >= it->second.sources.size()) return 0;
  return it->second.sources[index];
}

ObjectRef VirtualSystem::entityDestination(ObjectRef entity, std::size_t index) {
  std::lock_guard lock(mutex_);
  auto it = entities_.find(entity);
  if (it == entities_.end() || index >= it->second.destinations.size()) return 0;
  return it->second.destinations[index];
}

// ---- clients and ports -----------------------------------------------------

Status VirtualSystem::createClient(std::string_view, NotificationHandler handler, ObjectRef& client) {
  std::lock_guard lock(mutex_);
  client = newRef();
  // The handler sits behind a shared_ptr so that post() can copy the pointer under the mutex and
  // call it later, even if the client has been disposed by then.
  clients_[client] = std::make_shared<const NotificationHandler>(std::move(handler));
  return status::kOk;
}

Status VirtualSystem::disposeClient(ObjectRef client) {
  std::lock_guard lock(mutex_);
  return clients_.erase(client) ? status::kOk : status::kInvalidClient;
}

Status VirtualSystem::createInputPort(ObjectRef client, std::string_view, ReadHandler handler, ObjectRef& port) {
  std::lock_guard lock(mutex_);
  port = 0;
  if (!clients_.contains(client)) return status::kInvalidClient;
  port = newRef();
  // A new port starts with no connected sources. Its handler is shared for the same reason as a
  // client's: a delivery under way keeps it alive when the port is disposed.
  inputPorts_[port] = InputPort{std::make_shared<const ReadHandler>(std::move(handler)), {}};
  return status::kOk;
}

Status VirtualSystem::createOutputPort(ObjectRef client, std::string_view, ObjectRef& port) {
  std::lock_guard lock(mutex_);
  port = 0;
  if (!clients_.contains(client)) return status::kInvalidClient;
  port = newRef();
  outputPorts_.insert(port);
  return status::kOk;
}

Status VirtualSystem::disposePort(ObjectRef port) {
  std::lock_guard lock(mutex_);
  if (inputPorts_.erase(port)) {
    connectionsGeneration_.fetch_add(1);
    return status::kOk;
  }
  if (outputPorts_.erase(port)) return status::kOk;
  return status::kInvalidPort;
}

Status VirtualSystem::connectSource(ObjectRef inputPort, ObjectRef source) {
  std::lock_guard lock(mutex_);
  auto port = inputPorts_.find(inputPort);
  if (port == inputPorts_.end()) return status::kInvalidPort;
  if (Status s = failureLocked(source, Query::ConnectSource)) return s;
  auto ep = endpoints_.find(source);
  if (ep == endpoints_.end()) return status::kObjectNotFound;
  if (!ep->second.isSource) return status::kWrongEndpointType;
  port->second.sources.insert(source);
  connectionsGeneration_.fetch_add(1);
  return status::kOk;
}

Status VirtualSystem::disconnectSource(ObjectRef inputPort, ObjectRef source) {
  std::lock_guard lock(mutex_);
  auto port = inputPorts_.find(inputPort);
  if (port == inputPorts_.end()) return status::kInvalidPort;
  if (port->second.sources.erase(source) == 0) return status::kNotConnected;
  connectionsGeneration_.fetch_add(1);
  return status::kOk;
}

// Validates everything under the mutex, then calls the peer on the caller's thread after releasing
// it. The peer can therefore call back into the system, and send() returns only when the peer has
// finished.
Status VirtualSystem::send(ObjectRef outputPort, ObjectRef destination, PacketList list) {
  std::shared_ptr<const plat::midi::virt::PeerReceiver> peer;
  {
    std::lock_guard lock(mutex_);
    if (!outputPorts_.contains(outputPort)) return status::kInvalidPort;
    auto ep = endpoints_.find(destination);
    if (ep == endpoints_.end()) return status::kObjectNotFound;
    if (ep->second.isSource) return status::kWrongEndpointType;
    if (Status s = failureLocked(destination, Query::Send)) return s;
    // The whole list is checked before the peer sees any of it, so a list with one packet of 65536
    // bytes is refused entirely.
    for (const Packet& p : list) {
      if (p.bytes.size() > kMaxPacketLength) return status::kPacketTooLong;
    }
    // The copied pointer keeps the receiver alive if detachPeer() or removeDevice() runs during
    // the call below.
    peer = devices_.at(entities_.at(ep->second.entity).device).peer;
  }
  // A device without a peer takes the bytes and does nothing with them.
  if (peer && *peer) (*peer)(destination, list);
  return status::kOk;
}

// ---- devices ---------------------------------------------------------------

Ref VirtualSystem::addEntityLocked(Ref device, const EntityConfig& config) {
  // The device must already be in devices_, since at() throws otherwise. Endpoints are entered
  // before their entity, which no other thread can notice while the mutex is held. A source or
  // destination count of zero or less creates none.
  Ref ref = newRef();
  Entity e{device, config.name, config.networkSession, {}, {}};
  for (int i = 0; i < config.sources; ++i) {
    Ref s = newRef();
    endpoints_[s] = Endpoint{ref, true};
    e.sources.push_back(s);
  }
  for (int i = 0; i < config.destinations; ++i) {
    Ref d = newRef();
    endpoints_[d] = Endpoint{ref, false};
    e.destinations.push_back(d);
    // The system-wide order of destinations is the order of their creation.
    destinations_.push_back(d);
  }
  entities_[ref] = std::move(e);
  devices_.at(device).entities.push_back(ref);
  return ref;
}

void VirtualSystem::eraseEntityLocked(Ref entity) {
  Entity& e = entities_.at(entity);
  for (Ref s : e.sources) {
    endpoints_.erase(s);
    endpointNames_.erase(s);
    for (auto& [ref, port] : inputPorts_) port.sources.erase(s);
  }
  connectionsGeneration_.fetch_add(1);
  for (Ref d : e.destinations) {
    endpoints_.erase(d);
    endpointNames_.erase(d);
    std::erase(destinations_, d);
  }
  entities_.erase(entity);
}

// Clients hear one kObjectAdded for the device and then kSetupChanged; the entities that come with
// it are not announced one by one.
Ref VirtualSystem::addDevice(const DeviceConfig& config) {
  Ref ref;
  {
    std::lock_guard lock(mutex_);
    ref = newRef();
    // The device goes in before its entities because addEntityLocked() looks it up.
    devices_[ref] = Device{config.name, config.driver, {}, nullptr};
    for (const EntityConfig& e : config.entities) addEntityLocked(ref, e);
  }
  post(Notification::addRemove(message_id::kObjectAdded, 0, object_type::kOther, ref, object_type::kDevice));
  post(Notification::plain(message_id::kSetupChanged));
  return ref;
}

bool VirtualSystem::removeDevice(Ref device) {
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device);
    if (it == devices_.end()) return false;
    // The entities go before the device, while its record still holds their refs.
    for (Ref e : std::vector<Ref>(it->second.entities)) eraseEntityLocked(e);
    devices_.erase(it);
  }
  // post() locks the mutex itself, so it has to run after the block above has released it.
  post(Notification::addRemove(message_id::kObjectRemoved, 0, object_type::kOther, device, object_type::kDevice));
  post(Notification::plain(message_id::kSetupChanged));
  return true;
}

Ref VirtualSystem::addEntity(Ref device, const EntityConfig& config) {
  Ref ref;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device);
    if (it == devices_.end()) return 0;
    ref = addEntityLocked(device, config);
  }
  post(Notification::addRemove(message_id::kObjectAdded, device, object_type::kDevice, ref, object_type::kEntity));
  post(Notification::plain(message_id::kSetupChanged));
  return ref;
}

bool VirtualSystem::removeEntity(Ref entity) {
  Ref device;
  {
    std::lock_guard lock(mutex_);
    auto it = entities_.find(entity);
    if (it == entities_.end()) return false;
    device = it->second.device;
    // The device's list must lose the ref too, because endpoint() looks up listed entities with
    // at() and would throw on a missing one.
    std::erase(devices_.at(device).entities, entity);
    eraseEntityLocked(entity);
  }
  post(Notification::addRemove(message_id::kObjectRemoved, device, object_type::kDevice, entity,
                               object_type::kEntity));
  post(Notification::plain(message_id::kSetupChanged));
  return true;
}

// Works on a snapshot of the refs, since removeDevice() takes the mutex for each device. A device
// removed by another thread meanwhile just returns false, and one added meanwhile stays.
void VirtualSystem::removeAllDevices() {
  for (Ref d : devices()) removeDevice(d);
}

std::vector<Ref> VirtualSystem::devices() const {
  std::lock_guard lock(mutex_);
  std::vector<Ref> refs;
  for (const auto& [ref, d] : devices_) refs.push_back(ref);
  return refs;
}

Ref VirtualSystem::entity(Ref device, std::size_t entityIndex) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  if (it == devices_.end() || entityIndex >= it->second.entities.size()) return 0;
  return it->second.entities[entityIndex];
}

// Resolves a position to a ref, for example entity 0, index 1, source true for the second source
// of the first entity. Any step out of range answers 0.
Ref VirtualSystem::endpoint(Ref device, std::size_t entityIndex, std::size_t index, bool source) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  if (it == devices_.end() || entityIndex >= it->second.entities.size()) return 0;
  const Entity& e = entities_.at(it->second.entities[entityIndex]);
  const std::vector<Ref>& list = source ? e.sources : e.destinations;
  return index < list.size() ? list[index] : 0;
}

std::int32_t VirtualSystem::objectTypeLocked(Ref object) const {
  if (devices_.contains(object)) return object_type::kDevice;
  if (entities_.contains(object)) return object_type::kEntity;
  if (auto ep = endpoints_.find(object); ep != endpoints_.end()) {
    return ep->second.isSource ? object_type::kSource : object_type::kDestination;
  }
  return object_type::kOther;
}

// The type is read under the same lock as the rename, so the notification describes the object as
// it was when renamed. An unknown ref returns false and notifies nobody.
bool VirtualSystem::setName(Ref object, const std::string& name) {
  std::int32_t type;
  {
    std::lock_guard lock(mutex_);
    type = objectTypeLocked(object);
    if (auto d = devices_.find(object); d != devices_.end()) {
      d->second.name = name;
    } else if (auto e = entities_.find(object); e != entities_.end()) {
      e->second.name = name;
    } else if (endpoints_.contains(object)) {
      // An endpoint's name is kept apart from the endpoint record; an entry here, even an empty
      // string, overrides the inherited name.
      endpointNames_[object] = name;
    } else {
      return false;
    }
  }
  post(Notification::propertyChanged(object, type, "name"));
  return true;
}

bool VirtualSystem::setDriver(Ref device, const std::string& driver) {
  {
    std::lock_guard lock(mutex_);
    auto d = devices_.find(device);
    if (d == devices_.end()) return false;
    d->second.driver = driver;
  }
  post(Notification::propertyChanged(device, object_type::kDevice, "driver"));
  return true;
}

bool VirtualSystem::setNetworkSession(Ref entity, bool networkSession) {
  {
    std::lock_guard lock(mutex_);
    auto e = entities_.find(entity);
    if (e == entities_.end()) return false;
    e->second.networkSession = networkSession;
  }
  post(Notification::propertyChanged(entity, object_type::kEntity, std::string(kNetworkSessionProperty)));
  return true;
}

// Changes no state, it only announces. An unknown ref is still announced, with type kOther.
bool VirtualSystem::postPropertyChanged(Ref object, const std::string& propertyName) {
  std::int32_t type;
  {
    std::lock_guard lock(mutex_);
    type = objectTypeLocked(object);
  }
  post(Notification::propertyChanged(object, type, propertyName));
  return true;
}

bool VirtualSystem::postIOError(Ref device, std::int32_t errorCode) {
  post(Notification::ioError(device, errorCode));
  return true;
}

void VirtualSystem::postMessage(std::int32_t messageId) { post(Notification::plain(messageId)); }

// A set failure stays until it is replaced, cleared with kOk or dropped by clearFailures(); being
// hit does not use it up.
void VirtualSystem::failQuery(Ref object, Query query, Status status) {
  std::lock_guard lock(mutex_);
  if (status == status::kOk) {
    failures_.erase({object, query});
  } else {
    failures_[{object, query}] = status;
  }
}

void VirtualSystem::clearFailures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

// ---- the peer side ---------------------------------------------------------

void VirtualSystem::attachPeer(Ref device, plat::midi::virt::PeerReceiver receiver) {
  std::lock_guard lock(mutex_);
  auto d = devices_.find(device);
  if (d == devices_.end()) return;
  d->second.peer = std::make_shared<const plat::midi::virt::PeerReceiver>(std::move(receiver));
}

// A send that has already copied the receiver may still call it after this returns.
void VirtualSystem::detachPeer(Ref device) {
  std::lock_guard lock(mutex_);
  auto d = devices_.find(device);
  if (d != devices_.end()) d->second.peer.reset();
}

bool VirtualSystem::isSourceLocked(Ref source) {
  // The source of the last send stays one until an entity goes, which
  // moves the generation: a stream's sends take no other lock.
  const std::uint64_t generation = connectionsGeneration_.load(std::memory_order_acquire);
  if (source == checkedSource_ && generation == checkedGeneration_) return true;
  if (!isSource(source)) return false;
  checkedSource_ = source;
  checkedGeneration_ = generation;
  return true;
}

bool VirtualSystem::isSource(Ref source) const {
  std::lock_guard lock(mutex_);
  auto ep = endpoints_.find(source);
  return ep != endpoints_.end() && ep->second.isSource;
}

std::uint8_t* VirtualSystem::roomForSendLocked(std::size_t bytes) {
  if (writeAt_ + bytes <= writeSegment_->capacity) return writeSegment_->data + writeAt_;
  Segment* fresh = nullptr;
  if (bytes <= kSegmentBytes) {
    std::lock_guard lock(spareMutex_);
    if (!spare_.empty()) {
      fresh = spare_.back();
      spare_.pop_back();
    }
  }
  if (fresh == nullptr) fresh = new Segment(std::max(bytes, kSegmentBytes));
  fresh->published.store(0, std::memory_order_relaxed);
  fresh->next.store(nullptr, std::memory_order_relaxed);
  // What this segment holds is published already (at the end of every
  // send), so the receive queue may move on once it sees the next one.
  writeSegment_->next.store(fresh, std::memory_order_release);
  writeSegment_ = fresh;
  writeAt_ = 0;
  return fresh->data;
}

template <typename Packets>
std::uint8_t* VirtualSystem::writeList(std::uint8_t* at, Ref source, const Packets& packets) {
  std::uint8_t* const begin = at;
  const ListRecord list{source, static_cast<std::uint32_t>(packets.size())};
  std::memcpy(at, &list, sizeof list);
  at += sizeof list;
  std::size_t bytes = 0;
  for (const Packet& p : packets) {
    const PacketRecord record{p.timestamp, p.bytes.size()};
    std::memcpy(at, &record, sizeof record);
    at += sizeof record;
    bytes += p.bytes.size();
  }
  for (const Packet& p : packets) {
    if (!p.bytes.empty()) std::memcpy(at, p.bytes.data(), p.bytes.size());
    at += p.bytes.size();
  }
  return begin + recordSize(packets.size(), bytes);
}

void VirtualSystem::publishLocked(std::uint8_t* end) {
  writeAt_ = static_cast<std::size_t>(end - writeSegment_->data);
  // Either the delivery task reads this list before it ends, or this send
  // sees that it has ended: the task's end clears the flag and then looks
  // once more, after the expedited barrier or, without one, both sides
  // sequentially consistent.
  bool active;
  if (asymmetricBarriers_) {
    writeSegment_->published.store(writeAt_, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    active = deliveryActive_.load(std::memory_order_relaxed);
  } else {
    writeSegment_->published.store(writeAt_, std::memory_order_seq_cst);
    active = deliveryActive_.load(std::memory_order_seq_cst);
  }
  // A task that runs or lingers takes it without a word.
  if (active || deliveryActive_.exchange(true)) return;
  try {
    queueDelivery();
  } catch (...) {
    deliveryActive_.store(false);  // the next send tries again
    throw;
  }
}

bool VirtualSystem::sendFromSource(Ref source, const std::vector<std::vector<Packet>>& lists) {
  std::size_t size = 0;
  for (const auto& list : lists) {
    std::size_t bytes = 0;
    for (const Packet& p : list) {
      if (p.bytes.size() > kMaxPacketLength) return false;
      bytes += p.bytes.size();
    }
    size += recordSize(list.size(), bytes);
  }
  std::lock_guard lock(sendMutex_);
  if (!isSourceLocked(source)) return false;
  if (lists.empty()) return true;
  std::uint8_t* at = roomForSendLocked(size);
  for (const auto& list : lists) at = writeList(at, source, list);
  publishLocked(at);
  return true;
}

bool VirtualSystem::sendFromSource(Ref source, PacketList list) {
  std::size_t bytes = 0;
  for (const Packet& p : list) {
    if (p.bytes.size() > kMaxPacketLength) return false;
    bytes += p.bytes.size();
  }
  std::lock_guard lock(sendMutex_);
  if (!isSourceLocked(source)) return false;
  std::uint8_t* at = roomForSendLocked(recordSize(list.size(), bytes));
  publishLocked(writeList(at, source, list));
  return true;
}

bool VirtualSystem::sendFromSource(Ref source, std::span<const std::uint8_t> bytes, std::size_t packetSize,
                                   std::size_t packetsPerList, std::uint64_t timestamp) {
  if (packetSize == 0 || packetSize > kMaxPacketLength || packetsPerList == 0) return false;
  if (bytes.empty()) return isSource(source);
  const std::size_t packets = (bytes.size() + packetSize - 1) / packetSize;
  packetsPerList = std::min(packetsPerList, packets);
  const std::size_t lists = (packets + packetsPerList - 1) / packetsPerList;
  const std::size_t listBytes = packetSize * packetsPerList;
  // Every list but the last is full; the last holds what is left.
  const std::size_t size = (lists - 1) * recordSize(packetsPerList, listBytes) +
                           recordSize(packets - (lists - 1) * packetsPerList, bytes.size() - (lists - 1) * listBytes);
  std::lock_guard lock(sendMutex_);
  if (!isSourceLocked(source)) return false;
  std::uint8_t* at = roomForSendLocked(size);
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    std::uint8_t* const begin = at;
    const std::size_t count = std::min(packetsPerList, (bytes.size() - offset + packetSize - 1) / packetSize);
    const ListRecord list{source, static_cast<std::uint32_t>(count)};
    std::memcpy(at, &list, sizeof list);
    at += sizeof list;
    const std::size_t listStart = offset;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t n = std::min(packetSize, bytes.size() - offset);
      const PacketRecord record{timestamp, n};
      std::memcpy(at, &record, sizeof record);
      at += sizeof record;
      offset += n;
    }
    // The packets of one list are contiguous in the caller's bytes.
    std::memcpy(at, bytes.data() + listStart, offset - listStart);
    at = begin + recordSize(count, offset - listStart);
  }
  publishLocked(at);
  return true;
}

bool VirtualSystem::somethingPublished() const {
  const Segment* s = readSegment_;
  return s->published.load(std::memory_order_seq_cst) != readAt_ || s->next.load(std::memory_order_seq_cst) != nullptr;
}

void VirtualSystem::lookUpHandlers(Ref source) {
  listHandlers_.clear();
  std::lock_guard lock(mutex_);
  handlersGeneration_ = connectionsGeneration_.load(std::memory_order_relaxed);
  handlersOf_ = source;
  for (const auto& [ref, port] : inputPorts_) {
    if (port.sources.contains(source)) listHandlers_.push_back(port.handler);
  }
}

void VirtualSystem::recycle(Segment* segment) {
  if (segment->capacity == kSegmentBytes) {
    std::lock_guard lock(spareMutex_);
    if (spare_.size() < kSpareSegments) {
      spare_.push_back(segment);
      return;
    }
  }
  delete segment;
}

void VirtualSystem::deliverPublished() {
  for (;;) {
    Segment* const segment = readSegment_;
    // next is read before published: once it is set, published holds the
    // segment's end.
    Segment* const next = segment->next.load(std::memory_order_acquire);
    const std::size_t end = segment->published.load(std::memory_order_acquire);
    while (readAt_ < end) {
      const std::uint8_t* at = segment->data + readAt_;
      ListRecord list;
      std::memcpy(&list, at, sizeof list);
      at += sizeof list;
      const std::uint8_t* bytes = at + list.packets * sizeof(PacketRecord);
      const std::uint8_t* const bytesBegin = bytes;
      listPackets_.clear();
      for (std::uint32_t i = 0; i < list.packets; ++i) {
        PacketRecord record;
        std::memcpy(&record, at, sizeof record);
        at += sizeof record;
        listPackets_.push_back(Packet{record.timestamp, {bytes, static_cast<std::size_t>(record.size)}});
        bytes += record.size;
      }
      readAt_ += recordSize(list.packets, static_cast<std::size_t>(bytes - bytesBegin));
      // The ports connected to a source are looked up once for a run of
      // its lists, and again after any change of the connections: a port
      // disconnected or disposed (also by a handler of the list before)
      // hears none of the lists that follow.
      if (list.source != handlersOf_ ||
          connectionsGeneration_.load(std::memory_order_acquire) != handlersGeneration_) {
        lookUpHandlers(list.source);
      }
      for (const auto& h : listHandlers_) {
        if (*h) (*h)(PacketList(listPackets_));
      }
    }
    if (next == nullptr) return;
    readSegment_ = next;
    readAt_ = 0;
    recycle(segment);
  }
}

void VirtualSystem::queueDelivery() {
  // The task holds the system weakly, and strongly while it delivers: the
  // last owner may let go during the delivery, on this queue's own thread,
  // and a task queued meanwhile then finds the system gone instead of freed
  // memory. A weak_ptr is not trivially copyable, so std::function keeps
  // the task on the heap: one allocation per task, and a task lasts as long
  // as the sends keep coming.
  receiveQueue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->deliverPending();
  });
}

bool VirtualSystem::lingerFindsMore() const {
  auto until = std::chrono::steady_clock::time_point::max();
  for (int look = 0; flushesWaiting_.load(std::memory_order_seq_cst) == 0; ++look) {
    if (somethingPublished()) return true;
    pause();
    if (look % kLooksBetweenClockReads == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (until == std::chrono::steady_clock::time_point::max()) until = now + kLinger;
      if (now >= until) return false;
    }
  }
  return false;
}

void VirtualSystem::deliverPending() {
  struct Forget {
    VirtualSystem& system;
    // Nothing of a port is kept once the task has ended.
    ~Forget() {
      system.listHandlers_.clear();
      system.handlersOf_.reset();
    }
  } forget{*this};
  try {
    for (;;) {
      deliverPublished();
      if (lingerFindsMore()) continue;
      if (flushesWaiting_.load(std::memory_order_seq_cst) != 0) {
        // Every send made before the flush began is published by now.
        deliverPublished();
        if (somethingPublished()) {
          // A stream that keeps coming makes way for the flush's task: the
          // rest is delivered by a task queued behind it (the turn stays
          // taken, so no sender queues another).
          queueDelivery();
          return;
        }
      }
      // Ends, unless a send came after the last look and found the task
      // still running (it queued none).
      deliveryActive_.store(false, std::memory_order_seq_cst);
      if (asymmetricBarriers_) expeditedBarrier();
      if (!somethingPublished() || deliveryActive_.exchange(true)) return;
    }
  } catch (...) {
    // A handler that throws loses nothing but its own list: the rest
    // comes with the next task, and the queue writes the line.
    queueDelivery();
    throw;
  }
}

// Copies the handlers under the mutex and calls them later on the notification queue. A client
// disposed in between still hears of the change, while one created after the copy does not.
void VirtualSystem::post(Notification notification) {
  // The clients that exist when the change happens hear of it.
  std::vector<std::shared_ptr<const NotificationHandler>> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [ref, h] : clients_) handlers.push_back(h);
  }
  if (handlers.empty()) return;
  // The task holds the system strongly, so it outlives its last outside owner until the clients
  // have been told.
  notificationQueue_->async([self = shared_from_this(), handlers = std::move(handlers), n = std::move(notification)] {
    for (const auto& h : handlers) {
      if (*h) (*h)(n);
    }
  });
}

// Counts input ports, not connect calls: a port connected twice to the source counts once.
std::size_t VirtualSystem::connectionsTo(Ref source) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [ref, port] : inputPorts_) n += port.sources.contains(source) ? 1 : 0;
  return n;
}

std::size_t VirtualSystem::clientCount() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

std::size_t VirtualSystem::portCount() const {
  std::lock_guard lock(mutex_);
  return inputPorts_.size() + outputPorts_.size();
}

void VirtualSystem::flush() {
  // Notification handlers may send and packet handlers may post; two
  // rounds let what one queue handed to the other finish too. A delivery
  // task that lingers, or that a stream keeps busy, makes way for the
  // waits while this counts one.
  struct Waiting {
    std::atomic<int>& count;
    explicit Waiting(std::atomic<int>& c) : count(c) { count.fetch_add(1); }
    ~Waiting() { count.fetch_sub(1); }
  } waiting{flushesWaiting_};
  for (int round = 0; round < 2; ++round) {
    notificationQueue_->sync([] {});
    receiveQueue_->sync([] {});
  }
}

}  // namespace plat::midi
