#include "platform/midi/alsa/midi_system.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <thread>

#include "platform/runtime/log.h"

namespace plat::midi::alsa {
namespace {

// Capabilities say what other clients may do with a port, so the directions look reversed: an
// input port is one that others write to, an output port one that they read from.
constexpr unsigned kInputCapability = SND_SEQ_PORT_CAP_WRITE;
constexpr unsigned kOutputCapability = SND_SEQ_PORT_CAP_READ;
constexpr unsigned kAnnouncementCapability = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT;

// Negative ALSA errors pass through unchanged as the status; zero and positive results both become
// kOk.
Status fromAlsa(int result) { return result < 0 ? result : status::kOk; }

// The names the library gives its own sequencer clients.
bool isLibraryClientName(const std::string& name) {
  for (const char* base : {AlsaSequencer::kClientName, AlsaSequencer::kBluetoothClientName}) {
    if (name == base || name == std::string(base) + AlsaSequencer::kAnnouncementSuffix) return true;
  }
  return name == "Hollin probe";
}

// Whether a process is bluetoothd, whose MIDI plugin offers BLE MIDI
// devices as user clients.
bool isBluetoothd(int pid) {
  if (pid <= 0) return false;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  return std::getline(comm, name) && name == "bluetoothd";
}

}  // namespace

std::shared_ptr<AlsaSequencer> AlsaSequencer::open(std::string* error, const std::string& clientName) {
  // Released from inside one of its own handlers (the last holder went
  // there), the backend cannot join that thread: another thread ends it,
  // once the handler has returned.
  std::shared_ptr<AlsaSequencer> self(new AlsaSequencer, [](AlsaSequencer* seq) {
    const bool own = (seq->data_ && seq->data_->onReadingThread()) ||
                     (seq->announce_ && seq->announce_->onReadingThread());
    if (own) {
      std::thread([seq] { delete seq; }).detach();
    } else {
      delete seq;
    }
  });
  self->data_ = SequencerClient::open(clientName, error);
  if (!self->data_) return nullptr;
  self->announce_ = SequencerClient::open(clientName + kAnnouncementSuffix, error);
  if (!self->announce_) return nullptr;
  const int port = self->announce_->createPort("announcements", kAnnouncementCapability);
  int subscribed = port;
  if (port >= 0) subscribed = self->announce_->connectFrom(port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
  self->announcePort_ = port;
  if (subscribed < 0) {
    if (error)
      *error = "cannot subscribe to the sequencer's announce port: " +
               std::string(self->data_->lib().snd_strerror(subscribed));
    return nullptr;
  }
  self->decoder_ = std::make_unique<EventDecoder>(self->data_->lib());
  {
    std::lock_guard lock(self->mutex_);
    self->model_.ignoreClient(SND_SEQ_CLIENT_SYSTEM);
    self->model_.ignoreClient(self->data_->id());
    self->model_.ignoreClient(self->announce_->id());
    self->rescanLocked();
  }
  AlsaSequencer* raw = self.get();
  self->data_->startReading(
      "rav.alsa.recv", [raw](const snd_seq_event_t& e) { raw->onData(e); }, [raw] { raw->onInputLost(); });
  self->announce_->startReading("rav.alsa.notify", [raw](const snd_seq_event_t& e) { raw->onAnnouncement(e); });
  return self;
}

// Tries to open a client of its own just to collect the error text; the probe goes away on return.
// If the sequencer has become available since the failure, there is no error left to tell.
std::string AlsaSequencer::unavailableReason() {
  std::string error;
  auto probe = SequencerClient::open("Hollin probe", &error);
  return probe ? "it opens now" : error;
}

AlsaSequencer::~AlsaSequencer() {
  // Both threads are joined before anything they use goes.
  if (announce_) announce_->stopReading();
  if (data_) data_->stopReading();
}

// ---- the system's clients and ports ------------------------------------------

std::vector<ClientScan> AlsaSequencer::scanSystem() const {
  const Library& lib = data_->lib();
  snd_seq_t* seq = data_->handle();
  std::vector<ClientScan> clients;
  snd_seq_client_info_t* ci = nullptr;
  snd_seq_port_info_t* pi = nullptr;
  if (lib.snd_seq_client_info_malloc(&ci) < 0) return clients;
  if (lib.snd_seq_port_info_malloc(&pi) < 0) {
    lib.snd_seq_client_info_free(ci);
    return clients;
  }
  lib.snd_seq_client_info_set_client(ci, -1);
  while (lib.snd_seq_query_next_client(seq, ci) >= 0) {
    ClientScan c;
    c.client = lib.snd_seq_client_info_get_client(ci);
    c.name = lib.snd_seq_client_info_get_name(ci);
    c.kernel = lib.snd_seq_client_info_get_type(ci) == SND_SEQ_KERNEL_CLIENT;
    c.card = lib.snd_seq_client_info_get_card(ci);
    if (lib.snd_seq_client_info_get_pid && !c.kernel) c.pid = lib.snd_seq_client_info_get_pid(ci);
    // The library's own clients (of this backend or another in this
    // process) are no devices.
    if (c.pid == getpid() && isLibraryClientName(c.name)) continue;
    lib.snd_seq_port_info_set_client(pi, c.client);
    lib.snd_seq_port_info_set_port(pi, -1);
    while (lib.snd_seq_query_next_port(seq, pi) >= 0) {
      c.ports.push_back(PortScan{lib.snd_seq_port_info_get_port(pi), lib.snd_seq_port_info_get_name(pi),
                                 lib.snd_seq_port_info_get_capability(pi)});
    }
    clients.push_back(std::move(c));
  }
  lib.snd_seq_port_info_free(pi);
  lib.snd_seq_client_info_free(ci);
  return clients;
}

std::string AlsaSequencer::driverOf(const ClientScan& client) const {
  // A kernel client of a sound card answers the card's driver ("USB-Audio",
  // "VirMIDI"); a client of bluetoothd (its MIDI plugin's, for a connected
  // BLE MIDI device) the system's Bluetooth MIDI driver; every other client
  // its own name.
  if (!client.kernel && isBluetoothd(client.pid)) return std::string(kSystemBluetoothMidiDriver);
  if (!client.kernel || client.card < 0) return client.name;
  const Library& lib = data_->lib();
  std::string driver = client.name;
  snd_ctl_t* ctl = nullptr;
  const std::string card = "hw:" + std::to_string(client.card);
  if (lib.snd_ctl_open(&ctl, card.c_str(), 0) < 0) return driver;
  snd_ctl_card_info_t* info = nullptr;
  if (lib.snd_ctl_card_info_malloc(&info) == 0) {
    if (lib.snd_ctl_card_info(ctl, info) == 0) driver = lib.snd_ctl_card_info_get_driver(info);
    lib.snd_ctl_card_info_free(info);
  }
  lib.snd_ctl_close(ctl);
  return driver;
}

std::string AlsaSequencer::identityOf(const ClientScan& client) const {
  // A card's USB path is the port it is plugged into: the same device
  // plugged in again there has it again, and two alike on two ports differ.
  // Another card is known by its id string, other clients by their names.
  if (!client.kernel) return "user " + client.name;
  if (client.card < 0) return "kernel " + client.name;
  const Library& lib = data_->lib();
  std::string identity = "card " + std::to_string(client.card);
  snd_ctl_t* ctl = nullptr;
  const std::string card = "hw:" + std::to_string(client.card);
  if (lib.snd_ctl_open(&ctl, card.c_str(), 0) < 0) return identity;
  snd_ctl_card_info_t* info = nullptr;
  if (lib.snd_ctl_card_info_malloc(&info) == 0) {
    if (lib.snd_ctl_card_info(ctl, info) == 0) {
      // snd-usb-audio's long name ends "at usb-0000:00:14.0-2, high speed".
      const std::string longName = lib.snd_ctl_card_info_get_longname(info);
      const std::size_t at = longName.find(" at usb-");
      if (at != std::string::npos) {
        identity = "card " + longName.substr(at + 4, longName.find(',', at) - (at + 4));
      } else {
        identity = std::string("card ") + lib.snd_ctl_card_info_get_id(info);
      }
    }
    lib.snd_ctl_card_info_free(info);
  }
  lib.snd_ctl_close(ctl);
  return identity + " " + client.name;
}

void AlsaSequencer::rescanLocked() {
  model_.update(
      scanSystem(), [this](const ClientScan& c) { return driverOf(c); },
      [this](const ClientScan& c) { return identityOf(c); });
}

std::string AlsaSequencer::clientName(ObjectRef device) {
  std::lock_guard lock(mutex_);
  const SequencerModel::Client* c = model_.deviceClient(device);
  return c ? c->name : std::string();
}

int AlsaSequencer::clientPid(ObjectRef device) {
  std::lock_guard lock(mutex_);
  const SequencerModel::Client* c = model_.deviceClient(device);
  return c ? c->pid : -1;
}

std::optional<snd_seq_addr_t> AlsaSequencer::address(ObjectRef ref) {
  std::lock_guard lock(mutex_);
  auto loc = model_.locate(ref);
  if (!loc) return std::nullopt;
  snd_seq_addr_t addr{};
  addr.client = static_cast<unsigned char>(loc->client);
  // An object without a port number of its own is answered with port 0 of its client.
  addr.port = static_cast<unsigned char>(loc->port.value_or(0));
  return addr;
}

// Must be called without mutex_ held. The announcement thread needs that mutex to handle what lies
// ahead of the echo, so a caller that kept it would only run into the timeout.
void AlsaSequencer::catchUpWithAnnouncements() {
  // Client numbers come back: a scan that ran before the exit of a client
  // was read could take a new client under that number for it. An echo
  // through the announce client's own port arrives behind every
  // announcement made before it; once it is read, the model has them all.
  // (The notification thread itself is always caught up; a handler that
  // holds it up for long only costs the wait.)
  if (announce_->onReadingThread()) return;
  std::unique_lock lock(echoMutex_);
  const std::uint32_t mine = ++echoesSent_;
  snd_seq_event_t ev;
  snd_seq_ev_clear(&ev);
  ev.type = SND_SEQ_EVENT_ECHO;
  ev.source.port = static_cast<unsigned char>(announcePort_);
  ev.dest.client = static_cast<unsigned char>(announce_->id());
  ev.dest.port = static_cast<unsigned char>(announcePort_);
  // A direct event skips the sequencer's queues and their scheduling, so it is delivered at once.
  ev.queue = SND_SEQ_QUEUE_DIRECT;
  ev.data.raw32.d[0] = mine;
  // Written under echoMutex_: the announce client is written to only here.
  if (announce_->lib().snd_seq_event_output_direct(announce_->handle(), &ev) < 0) return;
  // Waiting releases echoMutex_, which lets the announcement thread store the number. The signed
  // difference survives the counter's wrap: with 0xFFFFFFFF read and 1 awaited it is -2, so the
  // wait goes on, where a plain comparison would end it. A later caller's echo also satisfies an
  // earlier one. After a second the caller goes on without the echo.
  echoed_.wait_for(lock, std::chrono::seconds(1), [&] { return static_cast<std::int32_t>(echoesRead_ - mine) >= 0; });
}

std::size_t AlsaSequencer::numberOfDestinations() {
  std::vector<ObjectRef> list = destinationList(true);
  std::lock_guard lock(mutex_);
  destinations_ = std::move(list);
  return destinations_.size();
}

std::vector<ObjectRef> AlsaSequencer::destinationList(bool catchUp) {
  if (catchUp) catchUpWithAnnouncements();
  std::lock_guard lock(mutex_);
  rescanLocked();
  return model_.destinations();
}

ObjectRef AlsaSequencer::destination(std::size_t index) {
  std::lock_guard lock(mutex_);
  // Indexes the snapshot of the last numberOfDestinations() call, so a loop over the indices sees
  // one stable list even while devices come and go. Before the first count, or past the end, the
  // answer is 0.
  return index < destinations_.size() ? destinations_[index] : 0;
}

// Finds the port behind a ref, but only if the ref has exactly the type asked for; stale refs and
// other types give null. The pointer leads into the model, so callers copy what they need before
// they release mutex_.
const SequencerModel::Port* AlsaSequencer::endpointLocked(ObjectRef ref, std::int32_t type) const {
  auto loc = model_.locate(ref);
  if (!loc || loc->type != type) return nullptr;
  return model_.portOf(ref);
}

Status AlsaSequencer::endpointEntity(ObjectRef endpoint, ObjectRef& entity) {
  std::lock_guard lock(mutex_);
  entity = 0;
  // The ref does not tell its direction, so it is tried as a source first and then as a
  // destination.
  const SequencerModel::Port* p = endpointLocked(endpoint, object_type::kSource);
  if (!p) p = endpointLocked(endpoint, object_type::kDestination);
  if (!p) return status::kObjectNotFound;
  entity = p->entity;
  return status::kOk;
}

Status AlsaSequencer::entityDevice(ObjectRef entity, ObjectRef& device) {
  std::lock_guard lock(mutex_);
  device = 0;
  if (!endpointLocked(entity, object_type::kEntity)) return status::kObjectNotFound;
  // The check above located the entity under this same lock, so locate() has a value here.
  device = model_.client(model_.locate(entity)->client)->device;
  return status::kOk;
}

Status AlsaSequencer::displayName(ObjectRef endpoint, std::string& name) {
  std::lock_guard lock(mutex_);
  const SequencerModel::Port* p = endpointLocked(endpoint, object_type::kSource);
  if (!p) p = endpointLocked(endpoint, object_type::kDestination);
  if (!p) return status::kObjectNotFound;
  // "client: port", so that two devices with ports of one name tell apart,
  // unless the port's name says the client's already ("Midi Through
  // Port-0").
  const SequencerModel::Client* c = model_.client(model_.locate(endpoint)->client);
  name = !c || c->name.empty() || p->name.rfind(c->name, 0) == 0 ? p->name : c->name + ": " + p->name;
  return status::kOk;
}

Status AlsaSequencer::driverName(ObjectRef device, std::string& driver) {
  std::lock_guard lock(mutex_);
  const SequencerModel::Client* c = model_.deviceClient(device);
  if (!c) return status::kObjectNotFound;
  driver = c->driver;
  return status::kOk;
}

Status AlsaSequencer::isNetworkSession(ObjectRef entity, bool& network) {
  // The sequencer knows no network sessions.
  std::lock_guard lock(mutex_);
  network = false;
  return endpointLocked(entity, object_type::kEntity) ? status::kOk : status::kObjectNotFound;
}

std::size_t AlsaSequencer::numberOfEntities(ObjectRef device) {
  std::lock_guard lock(mutex_);
  const SequencerModel::Client* c = model_.deviceClient(device);
  return c ? c->entityCount() : 0;
}

ObjectRef AlsaSequencer::deviceEntity(ObjectRef device, std::size_t index) {
  std::lock_guard lock(mutex_);
  const SequencerModel::Client* c = model_.deviceClient(device);
  const SequencerModel::Port* p = c ? c->entityAt(index) : nullptr;
  return p ? p->entity : 0;
}

ObjectRef AlsaSequencer::entitySource(ObjectRef entity, std::size_t index) {
  std::lock_guard lock(mutex_);
  const SequencerModel::Port* p = endpointLocked(entity, object_type::kEntity);
  // One entity stands for one sequencer port, which has at most one source and one destination, so
  // only index 0 can give a result. A port without a source gives 0 as well.
  return p && index == 0 ? p->source : 0;
}

ObjectRef AlsaSequencer::entityDestination(ObjectRef entity, std::size_t index) {
  std::lock_guard lock(mutex_);
  const SequencerModel::Port* p = endpointLocked(entity, object_type::kEntity);
  return p && index == 0 ? p->destination : 0;
}

// ---- clients and ports -------------------------------------------------------

Status AlsaSequencer::createClient(std::string_view, NotificationHandler handler, ObjectRef& client) {
  std::lock_guard lock(mutex_);
  client = model_.newRef();
  // The handler sits behind a shared pointer so that post() can keep it alive while calling it
  // without the lock, even if the client is disposed of meanwhile.
  clients_[client] = std::make_shared<const NotificationHandler>(std::move(handler));
  return status::kOk;
}

Status AlsaSequencer::disposeClient(ObjectRef client) {
  std::lock_guard lock(mutex_);
  return clients_.erase(client) ? status::kOk : status::kInvalidClient;
}

Status AlsaSequencer::createInputPort(ObjectRef client, std::string_view name, ReadHandler handler, ObjectRef& port) {
  port = 0;
  {
    std::lock_guard lock(mutex_);
    if (!clients_.contains(client)) return status::kInvalidClient;
  }
  // The client was checked in a scope of its own, so mutex_ is free during this call. A negative
  // result becomes the status, and port keeps the 0 set at the start.
  const int number = data_->createPort(std::string(name), kInputCapability);
  if (number < 0) return number;
  auto entry = std::make_shared<InputPort>();
  entry->port = number;
  entry->handler = std::make_shared<const ReadHandler>(std::move(handler));
  std::lock_guard lock(mutex_);
  // The ref is drawn only once the sequencer port exists, so a failed creation leaves no entry
  // behind.
  port = model_.newRef();
  inputPorts_[port] = std::move(entry);
  return status::kOk;
}

Status AlsaSequencer::createOutputPort(ObjectRef client, std::string_view name, ObjectRef& port) {
  port = 0;
  {
    std::lock_guard lock(mutex_);
    if (!clients_.contains(client)) return status::kInvalidClient;
  }
  const int number = data_->createPort(std::string(name), kOutputCapability);
  if (number < 0) return number;
  std::lock_guard lock(mutex_);
  port = model_.newRef();
  // The set of subscribed destinations starts empty; send() fills it as destinations are first
  // used.
  outputPorts_[port] = OutputPort{number, {}};
  return status::kOk;
}

// The entry goes first and the sequencer port second: from the erase on, onData() finds no target
// for events still under way. A handler call already running holds its own reference to the
// InputPort.
Status AlsaSequencer::disposePort(ObjectRef port) {
  int number;
  {
    std::lock_guard lock(mutex_);
    if (auto in = inputPorts_.find(port); in != inputPorts_.end()) {
      number = in->second->port;
      inputPorts_.erase(in);
    } else if (auto out = outputPorts_.find(port); out != outputPorts_.end()) {
      number = out->second.port;
      outputPorts_.erase(out);
    } else {
      return status::kInvalidPort;
    }
  }
  // Deleting the port ends its subscriptions.
  return fromAlsa(data_->deletePort(number));
}

std::shared_ptr<AlsaSequencer::InputPort> AlsaSequencer::inputPortLocked(ObjectRef ref) const {
  auto it = inputPorts_.find(ref);
  return it == inputPorts_.end() ? nullptr : it->second;
}

Status AlsaSequencer::connectSource(ObjectRef inputPort, ObjectRef source) {
  std::shared_ptr<InputPort> port;
  std::pair<int, int> from;
  {
    std::lock_guard lock(mutex_);
    if (!(port = inputPortLocked(inputPort))) return status::kInvalidPort;
    auto loc = model_.locate(source);
    if (!loc || !loc->port) return status::kObjectNotFound;
    if (loc->type != object_type::kSource) return status::kWrongEndpointType;
    // The address is kept with the connection, so that disconnectSource() can still name it after
    // the source has left the model. A source that is already listed answers kOk below without a
    // second subscription.
    from = {loc->client, *loc->port};
    // Listed first, so that the first events after the subscription count.
    if (!port->sources.emplace(source, from).second) return status::kOk;
  }
  const int result = data_->connectFrom(port->port, from.first, from.second);
  if (result < 0) {
    // The lock was released for the call, so it is taken again to withdraw the entry made in
    // advance.
    std::lock_guard lock(mutex_);
    port->sources.erase(source);
  }
  return fromAlsa(result);
}

Status AlsaSequencer::disconnectSource(ObjectRef inputPort, ObjectRef source) {
  std::shared_ptr<InputPort> port;
  std::pair<int, int> from;
  {
    std::lock_guard lock(mutex_);
    if (!(port = inputPortLocked(inputPort))) return status::kInvalidPort;
    auto it = port->sources.find(source);
    if (it == port->sources.end()) return status::kNotConnected;
    // Copied before the erase, which destroys the entry that the iterator points to.
    from = it->second;
    port->sources.erase(it);
  }
  // The source may have gone already, and its subscription with it.
  data_->disconnectFrom(port->port, from.first, from.second);
  return status::kOk;
}

Status AlsaSequencer::send(ObjectRef outputPort, ObjectRef destination, PacketList list) {
  int port;
  bool subscribed;
  snd_seq_addr_t to{};
  std::string rawDevice;  // the raw MIDI device to write a long message to, when it has one
  {
    std::lock_guard lock(mutex_);
    auto it = outputPorts_.find(outputPort);
    if (it == outputPorts_.end()) return status::kInvalidPort;
    auto loc = model_.locate(destination);
    if (!loc || !loc->port) return status::kObjectNotFound;
    if (loc->type != object_type::kDestination) return status::kWrongEndpointType;
    for (const Packet& p : list) {
      if (p.bytes.size() > kMaxPacketLength) return status::kPacketTooLong;
    }
    port = it->second.port;
    subscribed = it->second.subscribed.contains(destination);
    to.client = static_cast<unsigned char>(loc->client);
    to.port = static_cast<unsigned char>(*loc->port);
    // A USB MIDI port (snd-usb-audio's, through the kernel's seq_midi)
    // drops what does not fit its output buffer without telling the
    // sender: a long message goes through the port's raw MIDI device
    // instead, whose writes wait for room. (Measured in the kernel guest
    // with a USB MIDI gadget: three SysEx of 64 KiB sent as events arrived
    // as 76 KB of 196 KB, with "seq_midi: MIDI output buffer overrun" in the
    // kernel log and every send answered as taken; written through the raw
    // device all of it arrived.) seq_midi numbers a card's ports 32 per raw
    // MIDI device, and holds the device open while someone is subscribed.
    std::size_t total = 0;
    for (const Packet& p : list) total += p.bytes.size();
    const SequencerModel::Client* c = model_.client(loc->client);
    if (c && c->kernel && c->card >= 0 && c->driver == "USB-Audio" && total > SequencerClient::kSysExChunk) {
      rawDevice = "hw:" + std::to_string(c->card) + "," + std::to_string(*loc->port / 32) + "," +
                  std::to_string(*loc->port % 32);
      if (subscribed) it->second.subscribed.erase(destination);
    }
  }
  if (!rawDevice.empty()) {
    // Our subscription lets go of the device (another program's may hold
    // it still: then the device does not open and the events go as before).
    if (subscribed) data_->disconnectTo(port, to.client, to.port);
    const Status raw = writeRaw(rawDevice, list);
    if (raw != kNotOpen) return raw;
    subscribed = false;
  }
  if (!subscribed) {
    // Once per destination; the events still go to it directly, so one
    // output port can serve several destinations.
    const int result = data_->connectTo(port, to.client, to.port);
    if (result < 0 && result != -EBUSY) return result;
    std::lock_guard lock(mutex_);
    if (auto it = outputPorts_.find(outputPort); it != outputPorts_.end()) it->second.subscribed.insert(destination);
  }
  return fromAlsa(data_->send(port, to, list));
}

Status AlsaSequencer::writeRaw(const std::string& device, PacketList list) {
  const Library& lib = data_->lib();
  std::lock_guard lock(rawMutex_);
  snd_rawmidi_t* out = nullptr;
  const int opened = lib.snd_rawmidi_open(nullptr, &out, device.c_str(), SND_RAWMIDI_NONBLOCK);
  if (opened < 0) {
    log::platform("rav.midi", "alsa",
                  "cannot open " + device + " to write (" + lib.snd_strerror(opened) + "): sending as sequencer events");
    return kNotOpen;
  }
  Status result = status::kOk;
  for (const Packet& p : list) {
    std::size_t at = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (at < p.bytes.size() && result == status::kOk) {
      const ssize_t written = lib.snd_rawmidi_write(out, p.bytes.data() + at, p.bytes.size() - at);
      if (written > 0) {
        at += static_cast<std::size_t>(written);
        lastProgress = std::chrono::steady_clock::now();
      } else if (written != -EAGAIN && written != 0) {
        result = static_cast<Status>(written);
      } else if (std::chrono::steady_clock::now() - lastProgress > SequencerClient::kStallLimit) {
        result = -EAGAIN;
      } else {
        // Room comes as the device takes bytes.
        pollfd fd{};
        if (lib.snd_rawmidi_poll_descriptors(out, &fd, 1) == 1) {
          ::poll(&fd, 1, 10);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    }
  }
  // Closing waits until the device has taken what is written.
  lib.snd_rawmidi_close(out);
  return result;
}

// ---- the two threads ---------------------------------------------------------

namespace {

// While skipping what is left of a lost message: its data bytes, and the F7
// that ends it, are dropped; the first other status byte ends the skipping
// and is kept with what follows. A real-time event goes through and the
// skipping goes on.
std::span<const std::uint8_t> restAfterLostMessage(std::span<const std::uint8_t> bytes, bool& skipping) {
  if (bytes.size() == 1 && bytes[0] >= 0xF8) return bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A span of data bytes alone runs through to the empty result with skipping still set, so the
    // next event is trimmed too.
    if (bytes[i] < 0x80) continue;
    skipping = false;
    // From 12 34 F7 90 3C 40 the part from 90 on is kept, since F7 belongs to the lost message.
    // From 12 90 3C 40 the 90 itself is kept.
    return bytes.subspan(bytes[i] == 0xF7 ? i + 1 : i);
  }
  return {};
}

}  // namespace

void AlsaSequencer::onData(const snd_seq_event_t& event) {
  std::shared_ptr<InputPort> target;
  {
    std::lock_guard lock(mutex_);
    // Only the sources connected to the port reach its handler.
    const SequencerModel::Port* from = model_.port(event.source.client, event.source.port);
    for (const auto& [ref, port] : inputPorts_) {
      // Events carry the sequencer's port number, not the ref, hence the search. One entry at most
      // has that number, so the loop ends there whether or not the source is connected.
      if (port->port != event.dest.port) continue;
      if (from && from->source && port->sources.contains(from->source)) target = port;
      break;
    }
  }
  // From here on mutex_ is free; the shared pointer in target keeps the port and its handler alive
  // if the port is disposed of now.
  if (!target || !*target->handler) return;
  std::span<const std::uint8_t> bytes = decoder_->bytes(event);
  if (target->skippingRest) bytes = restAfterLostMessage(bytes, target->skippingRest);
  if (bytes.empty()) return;
  // The layer above is inside a SysEx after an F0 until any other status
  // byte but a real-time one.
  for (std::uint8_t b : bytes) {
    // After F0 7E 00 the flag is set; a following event with data alone or F8 leaves it set, and
    // F7 or a status such as 90 clears it. onInputLost() relies on it to know whether a partial
    // SysEx is open above.
    if ((b & 0x80) && b < 0xF8) target->inSysEx = b == 0xF0;
  }
  forEachPacket(bytes, eventTimestamp(event), [&](PacketList list) { (*target->handler)(list); });
}

void AlsaSequencer::onInputLost() {
  // Events are gone, perhaps in the middle of a SysEx or with the start of
  // one: what still comes of a lost message must not be taken for a message.
  // A fresh F0 makes the layer above drop a partial SysEx as broken (and is
  // dropped with it); the data bytes that follow, up to the next status
  // byte, are dropped here (restAfterLostMessage).
  std::vector<std::shared_ptr<InputPort>> ports;
  {
    std::lock_guard lock(mutex_);
    // The ports are copied so that the handlers below run without mutex_ and may create or dispose
    // of ports.
    for (const auto& [ref, port] : inputPorts_) ports.push_back(port);
  }
  static constexpr std::uint8_t kBreak[] = {0xF0};
  const Packet packet{0, kBreak};
  for (const auto& port : ports) {
    // Set for every port, also one outside a SysEx, because the lost events may have held the
    // start of a message whose data is still to come.
    port->skippingRest = true;
    if (!port->inSysEx || !*port->handler) continue;
    // The break ends the SysEx above, so a second loss before the next F0 sends no further break.
    port->inSysEx = false;
    (*port->handler)(PacketList(&packet, 1));
  }
}

void AlsaSequencer::onAnnouncement(const snd_seq_event_t& event) {
  namespace type = object_type;
  const int client = event.data.addr.client;
  const int port = event.data.addr.port;
  if (event.type == SND_SEQ_EVENT_ECHO) {
    std::lock_guard lock(echoMutex_);
    // The echo brings back the number that catchUpWithAnnouncements() put in. Several callers may
    // be waiting for different numbers, so all are woken.
    echoesRead_ = event.data.raw32.d[0];
    echoed_.notify_all();
    return;
  }
  std::vector<Notification> out;
  auto addedOrRemoved = [&](std::int32_t id, ObjectRef parent, std::int32_t parentType, ObjectRef child,
                            std::int32_t childType) {
    // The parent is named with the child because the refs of a removed object can no longer be
    // looked up. Each addition or removal is followed by a general setup change.
    out.push_back(Notification::addRemove(id, parent, parentType, child, childType));
    out.push_back(Notification::plain(message_id::kSetupChanged));
  };
  {
    std::lock_guard lock(mutex_);
    switch (event.type) {
      case SND_SEQ_EVENT_CLIENT_START:
        // The announcement carries only numbers, so the scan fetches the rest. If the client has
        // left again by now, the lookup finds nothing and no addition is reported. One that an
        // earlier scan had already found is still reported here.
        rescanLocked();
        if (const auto* c = model_.client(client)) {
          addedOrRemoved(message_id::kObjectAdded, 0, type::kOther, c->device, type::kDevice);
        }
        break;
      case SND_SEQ_EVENT_CLIENT_EXIT:
        // Removal goes by the announced number without a scan, which could already show a new
        // client under the same number. The model hands back the ref it drops, as the notification
        // needs it; a client it did not know gives no report.
        if (auto device = model_.removeClient(client)) {
          addedOrRemoved(message_id::kObjectRemoved, 0, type::kOther, *device, type::kDevice);
        }
        break;
      case SND_SEQ_EVENT_PORT_START:
        rescanLocked();
        if (const auto* c = model_.client(client); c && model_.port(client, port)) {
          addedOrRemoved(message_id::kObjectAdded, c->device, type::kDevice, model_.port(client, port)->entity,
                         type::kEntity);
        }
        break;
      case SND_SEQ_EVENT_PORT_EXIT:
        // Here the pair holds the device ref first and the entity ref second, in the order of
        // parent and child.
        if (auto refs = model_.removePort(client, port)) {
          addedOrRemoved(message_id::kObjectRemoved, refs->first, type::kDevice, refs->second, type::kEntity);
        }
        break;
      case SND_SEQ_EVENT_CLIENT_CHANGE:
        rescanLocked();
        if (const auto* c = model_.client(client)) {
          out.push_back(Notification::propertyChanged(c->device, type::kDevice, "name"));
        }
        break;
      case SND_SEQ_EVENT_PORT_CHANGE:
        rescanLocked();
        if (const auto* p = model_.port(client, port)) {
          out.push_back(Notification::propertyChanged(p->entity, type::kEntity, "name"));
        }
        break;
      default:
        break;
    }
  }
  // The lock is released by now, so a handler may ask the backend about the object it is told of.
  post(out);
}

// Delivers on the calling thread, in order: every client gets one notification before any client
// gets the next. The handlers are copied under the lock, so a client created during delivery does
// not see this batch.
void AlsaSequencer::post(const std::vector<Notification>& notifications) {
  if (notifications.empty()) return;
  std::vector<std::shared_ptr<const NotificationHandler>> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [ref, h] : clients_) handlers.push_back(h);
  }
  for (const Notification& n : notifications) {
    for (const auto& h : handlers) {
      if (*h) (*h)(n);
    }
  }
}

}  // namespace plat::midi::alsa
