#include "platform/midi/virtual/midi_system.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

namespace plat::midi {

using plat::midi::virt::DeviceConfig;
using plat::midi::virt::EntityConfig;
using Ref = VirtualSystem::Ref;

namespace {

// The pending lists are held for one send's copy or one swap, short and
// bounded by the send: a thread that finds them taken looks again, with a
// pause between looks, and after a while yields between looks; it never
// waits in the kernel. Waiting there would turn a stream into a convoy: the
// receive thread, woken by the sender's unlock, would find the lock taken
// again by the sender's next send and sleep again, and every unlock of the
// sender would pay for a wake-up.
void lockPending(std::mutex& mutex) {
  constexpr auto kSpin = std::chrono::microseconds(10);
  constexpr int kLooksBetweenClockReads = 16;
  if (mutex.try_lock()) return;
  const auto spinUntil = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < kLooksBetweenClockReads; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if (mutex.try_lock()) return;
    }
    if (std::chrono::steady_clock::now() >= spinUntil) std::this_thread::yield();
  }
}

}  // namespace

VirtualSystem::VirtualSystem()
    : receiveQueue_(SerialQueue::create("rav.virtualmidi.receive")),
      notificationQueue_(SerialQueue::create("rav.virtualmidi.notify")) {}

VirtualSystem::~VirtualSystem() {
  // Tasks hold the system (the delivery task weakly, and strongly while it
  // runs), so none is left that could touch it.
  notificationQueue_->shutdown();
  receiveQueue_->shutdown();
}

// ---- queries ---------------------------------------------------------------

std::size_t VirtualSystem::numberOfDestinations() {
  std::lock_guard lock(mutex_);
  return destinations_.size();
}

ObjectRef VirtualSystem::destination(std::size_t index) {
  std::lock_guard lock(mutex_);
  return index < destinations_.size() ? destinations_[index] : 0;
}

std::vector<ObjectRef> VirtualSystem::destinationList(bool) {
  std::lock_guard lock(mutex_);
  return {destinations_.begin(), destinations_.end()};
}

Status VirtualSystem::failureLocked(Ref object, Query query) const {
  auto it = failures_.find({object, query});
  return it == failures_.end() ? status::kOk : it->second;
}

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

std::string VirtualSystem::endpointNameLocked(Ref endpoint) const {
  if (auto named = endpointNames_.find(endpoint); named != endpointNames_.end()) return named->second;
  const Entity& e = entities_.at(endpoints_.at(endpoint).entity);
  return e.name.empty() ? devices_.at(e.device).name : e.name;
}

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
  if (inputPorts_.erase(port) || outputPorts_.erase(port)) return status::kOk;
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
  return status::kOk;
}

Status VirtualSystem::disconnectSource(ObjectRef inputPort, ObjectRef source) {
  std::lock_guard lock(mutex_);
  auto port = inputPorts_.find(inputPort);
  if (port == inputPorts_.end()) return status::kInvalidPort;
  return port->second.sources.erase(source) ? status::kOk : status::kNotConnected;
}

Status VirtualSystem::send(ObjectRef outputPort, ObjectRef destination, PacketList list) {
  std::shared_ptr<const plat::midi::virt::PeerReceiver> peer;
  {
    std::lock_guard lock(mutex_);
    if (!outputPorts_.contains(outputPort)) return status::kInvalidPort;
    auto ep = endpoints_.find(destination);
    if (ep == endpoints_.end()) return status::kObjectNotFound;
    if (ep->second.isSource) return status::kWrongEndpointType;
    if (Status s = failureLocked(destination, Query::Send)) return s;
    for (const Packet& p : list) {
      if (p.bytes.size() > kMaxPacketLength) return status::kPacketTooLong;
    }
    peer = devices_.at(entities_.at(ep->second.entity).device).peer;
  }
  // A device without a peer takes the bytes and does nothing with them.
  if (peer && *peer) (*peer)(destination, list);
  return status::kOk;
}

// ---- devices ---------------------------------------------------------------

Ref VirtualSystem::addEntityLocked(Ref device, const EntityConfig& config) {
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
  for (Ref d : e.destinations) {
    endpoints_.erase(d);
    endpointNames_.erase(d);
    std::erase(destinations_, d);
  }
  entities_.erase(entity);
}

Ref VirtualSystem::addDevice(const DeviceConfig& config) {
  Ref ref;
  {
    std::lock_guard lock(mutex_);
    ref = newRef();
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
    for (Ref e : std::vector<Ref>(it->second.entities)) eraseEntityLocked(e);
    devices_.erase(it);
  }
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
    std::erase(devices_.at(device).entities, entity);
    eraseEntityLocked(entity);
  }
  post(Notification::addRemove(message_id::kObjectRemoved, device, object_type::kDevice, entity,
                               object_type::kEntity));
  post(Notification::plain(message_id::kSetupChanged));
  return true;
}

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

void VirtualSystem::detachPeer(Ref device) {
  std::lock_guard lock(mutex_);
  auto d = devices_.find(device);
  if (d != devices_.end()) d->second.peer.reset();
}

bool VirtualSystem::isSource(Ref source) const {
  std::lock_guard lock(mutex_);
  auto ep = endpoints_.find(source);
  return ep != endpoints_.end() && ep->second.isSource;
}

template <typename Fill>
void VirtualSystem::enqueue(Fill&& fill) {
  bool queue = false;
  {
    lockPending(pendingMutex_);
    std::lock_guard lock(pendingMutex_, std::adopt_lock);
    fill(pending_);
    queue = !std::exchange(deliveryQueued_, true);
  }
  // The task holds the system weakly, and strongly while it delivers: the
  // last owner may let go during the delivery, on this queue's own thread,
  // and a task queued meanwhile then finds the system gone instead of freed
  // memory. A weak_ptr is not trivially copyable, so std::function keeps
  // the task on the heap: one allocation per hand-off (per burst of sends,
  // not per send).
  if (queue) {
    receiveQueue_->async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->deliverPending();
    });
  }
}

bool VirtualSystem::sendFromSource(Ref source, const std::vector<std::vector<Packet>>& lists) {
  if (!isSource(source)) return false;
  for (const auto& list : lists) {
    for (const Packet& p : list) {
      if (p.bytes.size() > kMaxPacketLength) return false;
    }
  }
  enqueue([&](PendingLists& to) {
    for (const auto& list : lists) {
      for (const Packet& p : list) to.append(p.timestamp, p.bytes);
      to.endList(source);
    }
  });
  return true;
}

bool VirtualSystem::sendFromSource(Ref source, PacketList list) {
  if (!isSource(source)) return false;
  for (const Packet& p : list) {
    if (p.bytes.size() > kMaxPacketLength) return false;
  }
  enqueue([&](PendingLists& to) {
    for (const Packet& p : list) to.append(p.timestamp, p.bytes);
    to.endList(source);
  });
  return true;
}

bool VirtualSystem::sendFromSource(Ref source, std::span<const std::uint8_t> bytes, std::size_t packetSize,
                                   std::size_t packetsPerList, std::uint64_t timestamp) {
  if (packetSize == 0 || packetSize > kMaxPacketLength || packetsPerList == 0) return false;
  if (!isSource(source)) return false;
  enqueue([&](PendingLists& to) {
    std::size_t inList = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += packetSize) {
      to.append(timestamp, bytes.subspan(offset, std::min(packetSize, bytes.size() - offset)));
      if (++inList == packetsPerList) {
        to.endList(source);
        inList = 0;
      }
    }
    if (inList != 0) to.endList(source);
  });
  return true;
}

void VirtualSystem::deliverPending() {
  {
    lockPending(pendingMutex_);
    std::lock_guard lock(pendingMutex_, std::adopt_lock);
    std::swap(pending_, delivering_);  // both keep their buffers
    deliveryQueued_ = false;
  }
  // The ports connected to a source are looked up once for a run of its
  // lists (as for the lists of one send before).
  std::size_t packet = 0;
  std::size_t offset = 0;
  std::optional<Ref> handlersOf;
  const std::span<const std::uint8_t> bytes(delivering_.bytes);
  for (const PendingList& list : delivering_.lists) {
    if (list.source != handlersOf) {
      handlersOf = list.source;
      listHandlers_.clear();
      std::lock_guard lock(mutex_);
      for (const auto& [ref, port] : inputPorts_) {
        if (port.sources.contains(list.source)) listHandlers_.push_back(port.handler);
      }
    }
    listPackets_.clear();
    for (const std::size_t end = packet + list.packets; packet < end; ++packet) {
      const PendingPacket& p = delivering_.packets[packet];
      listPackets_.push_back(Packet{p.timestamp, bytes.subspan(offset, p.size)});
      offset += p.size;
    }
    for (const auto& h : listHandlers_) {
      if (*h) (*h)(PacketList(listPackets_));
    }
  }
  listHandlers_.clear();
  // The buffers are kept for the next sends, unless one large burst made
  // them far larger than the usual ones.
  constexpr std::size_t kKeptBytes = std::size_t{1} << 20;
  if (delivering_.bytes.capacity() > kKeptBytes) {
    delivering_ = PendingLists{};
  } else {
    delivering_.clear();
  }
}

void VirtualSystem::post(Notification notification) {
  // The clients that exist when the change happens hear of it.
  std::vector<std::shared_ptr<const NotificationHandler>> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [ref, h] : clients_) handlers.push_back(h);
  }
  if (handlers.empty()) return;
  notificationQueue_->async([self = shared_from_this(), handlers = std::move(handlers), n = std::move(notification)] {
    for (const auto& h : handlers) {
      if (*h) (*h)(n);
    }
  });
}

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
  // rounds let what one queue handed to the other finish too.
  for (int round = 0; round < 2; ++round) {
    notificationQueue_->sync([] {});
    receiveQueue_->sync([] {});
  }
}

}  // namespace plat::midi
