#include "platform/ble/bluez/central.h"

namespace plat::ble::bluez {

// ---- central: bluetoothd's MIDI plugin ---------------------------------------------------
//
// With its MIDI plugin bluetoothd claims the device's BLE MIDI service and
// offers the device as a user client of the ALSA sequencer, named as the
// device (the name it had when the plugin took it: the advertised one, or
// the GAP name read later), with one port "<name> Bluetooth" that others
// read from and write to. The backend subscribes a port of its own client
// to that port, and writes to it from another.

void BluezCentral::openPluginLink(const std::string& device) {
  std::string error;
  {
    std::lock_guard lock(pluginMutex_);
    if (!sequencer_) {
      sequencer_ = midi::alsa::AlsaSequencer::open(&error, midi::alsa::AlsaSequencer::kBluetoothClientName);
      if (sequencer_) {
        std::weak_ptr<BluezCentral> weak = weak_from_this();
        // A client or port that appears may be the plugin's: look again.
        auto onChange = [weak](const midi::Notification&) {
          if (auto self = weak.lock()) {
            self->queue_->async([weak] {
              if (auto s = weak.lock()) s->followPluginClients();
            });
          }
        };
        if (sequencer_->createClient(midi::alsa::AlsaSequencer::kBluetoothClientName, onChange, sequencerClient_) !=
            midi::status::kOk) {
          error = "cannot make a client of the ALSA sequencer";
          sequencer_.reset();
        }
      }
    }
    if (sequencer_ && !contains(pluginPending_, device)) pluginPending_.push_back(device);
  }
  if (!error.empty()) {
    std::shared_ptr<BluezPeripheral> object;
    {
      std::lock_guard lock(mutex_);
      auto it = devices_.find(device);
      if (it != devices_.end()) object = it->second.object;
    }
    logLine("bluetoothd's MIDI plugin offers the device through the ALSA sequencer, which cannot be opened: " + error);
    if (object) {
      reportToPeripheral(object, [error](PeripheralDelegate& d, Peripheral& p) { d.didOpenStackMidi(p, error); });
    }
    return;
  }
  linkPendingPluginDevices();
}

void BluezCentral::followPluginClients() {
  dropVanishedPluginLinks();
  linkPendingPluginDevices();
}

// The plugin removes a device's client when the link ends. bluetoothd does
// not always say so on D-Bus: the plugin connects the device again by
// itself, and when the new link comes up before the end of the old one has
// been handled, the device's Connected stays true throughout. The client's
// going is the end of the connection all the same.
void BluezCentral::dropVanishedPluginLinks() {
  std::shared_ptr<midi::alsa::AlsaSequencer> seq;
  std::vector<std::pair<std::string, midi::ObjectRef>> links;
  {
    // The sequencer is asked after the lock is let go, as everywhere else.
    std::lock_guard lock(pluginMutex_);
    seq = sequencer_;
    for (const auto& [device, link] : pluginLinks_) links.emplace_back(device, link.destination);
  }
  std::vector<std::string> vanished;
  for (const auto& [device, destination] : links) {
    std::string name;
    if (seq && seq->displayName(destination, name) != midi::status::kOk) vanished.push_back(device);
  }
  for (const std::string& device : vanished) {
    closePluginLink(device);
    std::shared_ptr<BluezPeripheral> lost;
    {
      std::lock_guard lock(mutex_);
      auto it = devices_.find(device);
      if (it != devices_.end() && it->second.link) {
        it->second.link = 0;
        it->second.writesInFlight = 0;
        lost = objectFor(device, it->second);
      }
    }
    if (!lost) continue;
    logLine(lost->description() + ": bluetoothd's MIDI plugin removed the device's sequencer client: the link ended");
    report([lost](CentralDelegate& c, Central& central) {
      c.didDisconnectPeripheral(central, lost, std::string("the MIDI plugin's sequencer client went away"));
    });
  }
}

void BluezCentral::linkPendingPluginDevices() {
  std::shared_ptr<midi::alsa::AlsaSequencer> seq;
  std::vector<std::string> pending;
  midi::ObjectRef client = 0;
  {
    std::lock_guard lock(pluginMutex_);
    seq = sequencer_;
    pending = pluginPending_;
    client = sequencerClient_;
  }
  if (!seq || pending.empty()) return;

  // Every port others can write to, with its client's name and the same
  // port as a source.
  // Only bluetoothd's own clients: a user client of another program that
  // goes by the device's name is never taken for the device.
  const int daemon = bluetoothdPid();
  struct PluginPort {
    std::string client;
    midi::ObjectRef source = 0, destination = 0;
  };
  std::vector<PluginPort> ports;
  for (const midi::ObjectRef destination : seq->destinationList(true)) {
    PluginPort port;
    port.destination = destination;
    midi::ObjectRef entity = 0, owner = 0;
    if (!port.destination || seq->endpointEntity(port.destination, entity) != midi::status::kOk ||
        seq->entityDevice(entity, owner) != midi::status::kOk) {
      continue;
    }
    const int pid = seq->clientPid(owner);
    if (pid <= 0 || pid != daemon) continue;
    port.client = seq->clientName(owner);
    port.source = seq->entitySource(entity, 0);
    if (port.source) ports.push_back(port);
  }

  for (const std::string& device : pending) {
    std::shared_ptr<BluezPeripheral> object;
    std::vector<std::string> names;
    {
      std::lock_guard lock(mutex_);
      auto it = devices_.find(device);
      if (it == devices_.end() || !it->second.viaPlugin) continue;
      object = objectFor(device, it->second);
      names = it->second.names;
    }
    // Two devices of one name: a client already linked belongs to the other.
    std::vector<midi::ObjectRef> taken;
    {
      std::lock_guard lock(pluginMutex_);
      for (const auto& [path, link] : pluginLinks_) taken.push_back(link.destination);
    }
    std::vector<PluginPort> matches;
    for (const PluginPort& p : ports) {
      if (contains(names, p.client) && std::find(taken.begin(), taken.end(), p.destination) == taken.end()) {
        matches.push_back(p);
      }
    }
    if (matches.empty()) continue;  // not made yet: the sequencer's next change looks again
    if (matches.size() > 1) {
      // Two devices of one name: which client is whose cannot be told, and
      // the wrong one would carry another device's MIDI. Refused; a change
      // of the sequencer's clients looks again.
      std::string clients;
      for (const PluginPort& p : matches) {
        if (auto a = seq->address(p.destination)) {
          clients += (clients.empty() ? "" : ", ") + std::to_string(a->client) + ":" + std::to_string(a->port);
        }
      }
      logLine(object->description() + ": " + std::to_string(matches.size()) +
              " sequencer clients of bluetoothd's MIDI plugin go by the device's name (" + clients +
              "): which one is the device's cannot be told, none is used");
      continue;
    }
    const auto found = matches.begin();

    PluginLink link{0, 0, found->source, found->destination};
    std::weak_ptr<BluezCentral> weak = weak_from_this();
    std::weak_ptr<BluezPeripheral> weakObject = object;
    auto onData = [weak, weakObject](midi::PacketList list) {
      auto self = weak.lock();
      auto target = weakObject.lock();
      if (!self || !target) return;
      for (const midi::Packet& packet : list) {
        std::vector<std::uint8_t> bytes(packet.bytes.begin(), packet.bytes.end());
        const std::uint64_t timestamp = packet.timestamp;
        self->reportToPeripheral(target, [bytes = std::move(bytes), timestamp](PeripheralDelegate& d, Peripheral& p) {
          d.didReceiveStackMidi(p, bytes, timestamp);
        });
      }
    };
    if (seq->createInputPort(client, "from " + found->client, onData, link.input) != midi::status::kOk ||
        seq->connectSource(link.input, link.source) != midi::status::kOk ||
        seq->createOutputPort(client, "to " + found->client, link.output) != midi::status::kOk) {
      logLine(object->description() + ": cannot connect to the sequencer client \"" + found->client +
              "\" of bluetoothd's MIDI plugin");
      if (link.input) seq->disposePort(link.input);
      if (link.output) seq->disposePort(link.output);
      continue;
    }
    bool kept = false;
    {
      std::lock_guard lock(pluginMutex_);
      auto it = std::find(pluginPending_.begin(), pluginPending_.end(), device);
      if (it != pluginPending_.end()) {  // else the link ended meanwhile
        pluginPending_.erase(it);
        pluginLinks_[device] = link;
        kept = true;
      }
    }
    if (!kept) {
      seq->disposePort(link.input);
      seq->disposePort(link.output);
      continue;
    }
    std::string at = "?";
    if (auto address = seq->address(link.destination)) {
      at = std::to_string(address->client) + ":" + std::to_string(address->port);
    }
    logLine(object->description() + ": MIDI through bluetoothd's MIDI plugin, ALSA sequencer client " + at + " \"" +
            found->client + "\"");
    reportToPeripheral(object, [](PeripheralDelegate& d, Peripheral& p) { d.didOpenStackMidi(p, std::nullopt); });
  }
}

bool BluezCentral::sendThroughPlugin(const std::string& device, std::span<const std::uint8_t> bytes) {
  std::shared_ptr<midi::alsa::AlsaSequencer> seq;
  PluginLink link;
  {
    std::lock_guard lock(pluginMutex_);
    auto it = pluginLinks_.find(device);
    if (it == pluginLinks_.end() || !sequencer_) return false;
    seq = sequencer_;
    link = it->second;
  }
  std::vector<midi::Packet> packets;
  for (std::size_t at = 0; at < bytes.size(); at += midi::kMaxPacketLength) {
    packets.push_back(midi::Packet{0, bytes.subspan(at, std::min(midi::kMaxPacketLength, bytes.size() - at))});
  }
  return seq->send(link.output, link.destination, midi::PacketList(packets)) == midi::status::kOk;
}

void BluezCentral::closePluginLink(const std::string& device) {
  std::shared_ptr<midi::alsa::AlsaSequencer> seq;
  std::optional<PluginLink> link;
  {
    std::lock_guard lock(pluginMutex_);
    std::erase(pluginPending_, device);
    auto it = pluginLinks_.find(device);
    if (it == pluginLinks_.end()) return;
    link = it->second;
    pluginLinks_.erase(it);
    seq = sequencer_;
  }
  if (!seq) return;
  seq->disposePort(link->input);
  seq->disposePort(link->output);
}

int BluezCentral::bluetoothdPid() {
  // A blocking call on a connection of our own: this runs on the Bluetooth
  // queue, not on the loop's thread.
  sdbus::Bus bus;
  if (sd_bus_open_system(&bus.bus) < 0) return -1;
  sdbus::Error error;
  sdbus::Message reply;
  if (sd_bus_call_method(bus.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", &error.error, &reply.message, "s", kBluez) < 0) {
    return -1;
  }
  std::uint32_t pid = 0;
  if (sd_bus_message_read(reply.message, "u", &pid) < 0) return -1;
  return static_cast<int>(pid);
}

}  // namespace plat::ble::bluez
