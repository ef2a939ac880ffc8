/*
 * Keeps a cache of bluetoothd's adapter, devices, services and characteristics, filled from one
 * snapshot and then from signals, and turns its changes into reports on the delegate's queue.
 * Requests change the cache under mutex_ and post their D-Bus work to the bus loop, whose replies
 * update the cache again. A connect is known by a number: attempt holds it while under way, link
 * once it is up, and dropPending marks a cancelled one not yet seen to end. Those three keep a
 * late answer or an old link from being taken for the current one.
 */
#include "platform/ble/bluez/central.h"

namespace plat::ble::bluez {

// ---- central: the bus loop ----------------------------------------------------

bool BluezCentral::start() {
  if (!loop_.start(nullptr, [this](int r) {
        logLine("the system bus connection ended (" + std::to_string(r) + ")");
        std::lock_guard lock(mutex_);
        state_ = CentralState::Unsupported;
      })) {
    return false;
  }
  // Posted, because the matches and the first load have to run on the loop's thread. The
  // delegate's first state report comes out of that load.
  post([this] { setUp(); });
  return true;
}

void BluezCentral::stop() {
  // The loop goes first: the slots belong to its bus, and their handlers hold a bare pointer to
  // this central.
  loop_.stop();
  matches_.clear();
}

void BluezCentral::post(std::function<void()> work) { loop_.post(std::move(work)); }

void BluezCentral::setUp() {
  // The slot is kept because releasing it removes the match. A match that cannot be added is left
  // out and the others still go in.
  auto match = [&](const char* sender, const char* interface, const char* member, sd_bus_message_handler_t handler) {
    auto slot = std::make_unique<sdbus::Slot>();
    if (sd_bus_match_signal(loop_.bus(), &slot->slot, sender, nullptr, interface, member, handler, this) >= 0) {
      matches_.push_back(std::move(slot));
    }
  };
  match(kBluez, "org.freedesktop.DBus.ObjectManager", "InterfacesAdded", &BluezCentral::onInterfacesAdded);
  match(kBluez, "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved", &BluezCentral::onInterfacesRemoved);
  match(kBluez, "org.freedesktop.DBus.Properties", "PropertiesChanged", &BluezCentral::onPropertiesChanged);
  // bluetoothd coming, going and restarting: the owner of its bus name.
  match("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", &BluezCentral::onNameOwnerChanged);
  // Loaded only after the matches are in place, so a change that happens during the load arrives
  // as a signal and is applied afterwards instead of being lost.
  loadObjects();
}

// The signal carries a name, its old owner and its new one. An old owner alone means bluetoothd
// left, a new one alone that it came; with both, the old objects are dropped first and the new
// ones loaded after.
int BluezCentral::onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<BluezCentral*>(userdata);
  const char *name = nullptr, *before = nullptr, *after = nullptr;
  // This match has no filter on the name, so owner changes of other bus names arrive here too.
  if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || !name || std::string(name) != kBluez) return 0;
  if (before && *before) self->daemonGone();
  if (after && *after) {
    logLine("bluetoothd is on the system bus");
    self->loadObjects();
  }
  return 0;
}

// bluetoothd went away (or is restarting): its objects, links and scan went
// with it. Each link and each connect under way is reported lost, and the
// state is unsupported until it is back.
void BluezCentral::daemonGone() {
  std::vector<std::shared_ptr<BluezPeripheral>> lost, failed;
  std::vector<std::string> pluginDevices;
  {
    // The objects are collected before the maps are cleared, since objectFor() needs the device
    // entry.
    std::lock_guard lock(mutex_);
    for (auto& [path, d] : devices_) {
      if (d.link) lost.push_back(objectFor(path, d));
      if (d.attempt) failed.push_back(objectFor(path, d));
      if (d.viaPlugin) pluginDevices.push_back(path);
    }
    // objects_ is left alone: when bluetoothd returns, a device gets back the peripheral object
    // the host already holds.
    devices_.clear();
    services_.clear();
    characteristics_.clear();
    adapter_.clear();
    scanning_ = false;
    state_ = CentralState::Unsupported;
    authorization_ = Authorization::NotDetermined;
  }
  logLine("bluetoothd left the system bus: Bluetooth is unsupported until it is back");
  for (const std::string& path : pluginDevices) closePluginLink(path);
  // Failed connects, lost links and the new state go to one queue in this order. By the time the
  // delegate hears of them the cache is already empty and unsupported.
  for (const auto& object : failed) {
    report([object](CentralDelegate& c, Central& central) {
      c.didFailToConnect(central, object, std::string("bluetoothd went away"));
    });
  }
  for (const auto& object : lost) {
    report([object](CentralDelegate& c, Central& central) {
      c.didDisconnectPeripheral(central, object, std::string("bluetoothd went away"));
    });
  }
  reportState();
}

void BluezCentral::loadObjects() {

  sdbus::Error error;
  sdbus::Message reply;
  int r = sd_bus_call_method(loop_.bus(), kBluez, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                             &error.error, &reply.message, "");
  if (r < 0) {
    // Only a refusal by the bus policy counts as unauthorised; any other failure leaves the state
    // unsupported.
    const bool denied = sd_bus_error_has_name(&error.error, SD_BUS_ERROR_ACCESS_DENIED);
    if (sd_bus_error_has_name(&error.error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
        sd_bus_error_has_name(&error.error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
      logLine("org.bluez is not on the system bus (bluetoothd is not running): Bluetooth is unsupported until it starts");
    } else {
      logLine(std::string("cannot read bluetoothd's objects: ") + (error.error.message ? error.error.message : "?"));
    }
    {
      std::lock_guard lock(mutex_);
      authorization_ = denied ? Authorization::Denied : Authorization::NotDetermined;
      state_ = denied ? CentralState::Unauthorized : CentralState::Unsupported;
    }
    reportState();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    authorization_ = Authorization::AllowedAlways;
  }
  // Adapters first, so that devices can be told apart by adapter.
  for (int pass = 0; pass < 2; ++pass) {
    // Goes back to the start of the reply, so that the second pass can read the same message
    // again.
    sd_bus_message_rewind(reply.message, 1);
    if (sd_bus_message_enter_container(reply.message, 'a', "{oa{sa{sv}}}") < 0) break;
    while (sd_bus_message_enter_container(reply.message, 'e', "oa{sa{sv}}") > 0) {
      const char* path = nullptr;
      if (sd_bus_message_read(reply.message, "o", &path) < 0) break;
      const std::string p = path;
      // "/org/bluez/hci0" has three slashes and is taken in pass 0; a device below it has four and
      // waits for pass 1. The order matters because apply() drops device paths while no adapter is
      // chosen.
      const bool adapterLevel = std::count(p.begin(), p.end(), '/') == 3;  // /org/bluez/hciN
      if ((pass == 0) == adapterLevel) {
        adopt(reply.message, p, false);
      } else {
        // The unread value has to be skipped, or the dictionary entry could not be left and the
        // loop would stop here.
        sd_bus_message_skip(reply.message, "a{sa{sv}}");
      }
      sd_bus_message_exit_container(reply.message);
    }
    sd_bus_message_exit_container(reply.message);
  }
  {
    std::lock_guard lock(mutex_);
    // The snapshot held no adapter that apply() accepted, so there is no Powered value to take the
    // state from.
    if (adapter_.empty()) state_ = CentralState::Unsupported;
  }
  // Until a first load succeeds this flag keeps apply() from reporting the adapter's state, so the
  // delegate gets one report for that load and not two.
  setUpDone_ = true;
  reportState();
}

// Reads a dictionary of interfaces and their properties, at which the message must already stand,
// and applies the four kinds the cache knows. added is true only for InterfacesAdded; apply() uses
// it to tell a newly seen object from a snapshot or a change.
void BluezCentral::adopt(sd_bus_message* m, const std::string& path, bool added) {
  if (sd_bus_message_enter_container(m, 'a', "{sa{sv}}") < 0) return;
  while (sd_bus_message_enter_container(m, 'e', "sa{sv}") > 0) {
    const char* interface = nullptr;
    if (sd_bus_message_read(m, "s", &interface) < 0) return;
    const std::string i = interface;
    if (i == kAdapterInterface || i == kDeviceInterface || i == kServiceInterface || i == kCharacteristicInterface) {
      Props p;
      if (readProps(m, p) < 0) return;
      apply(path, i, p, added);
    } else {
      sd_bus_message_skip(m, "a{sv}");
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
}

int BluezCentral::onInterfacesAdded(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<BluezCentral*>(userdata);
  const char* path = nullptr;
  if (sd_bus_message_read(m, "o", &path) >= 0) self->adopt(m, path, true);
  return 0;
}

int BluezCentral::onInterfacesRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<BluezCentral*>(userdata);
  const char* path = nullptr;
  std::vector<std::string> interfaces;
  if (sd_bus_message_read(m, "o", &path) < 0) return 0;
  // sd-bus allocates both the array and its strings for the caller, so the strings are freed as
  // they are copied and the array after them.
  char** strv = nullptr;
  if (sd_bus_message_read_strv(m, &strv) < 0) return 0;
  for (char** p = strv; p && *p; ++p) {
    interfaces.emplace_back(*p);
    std::free(*p);
  }
  std::free(strv);
  self->removed(path, interfaces);
  return 0;
}

int BluezCentral::onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<BluezCentral*>(userdata);
  const char* interface = nullptr;
  // The object's path is in the message header; the body starts with the interface name.
  const char* path = sd_bus_message_get_path(m);
  if (!path || sd_bus_message_read(m, "s", &interface) < 0) return 0;
  const std::string i = interface;
  if (i != kAdapterInterface && i != kDeviceInterface && i != kServiceInterface && i != kCharacteristicInterface) {
    return 0;
  }
  Props p;
  if (readProps(m, p) >= 0) self->apply(path, i, p, false);
  return 0;
}

// Call with mutex_ held and the device's address known: the identifier is made from the address
// when the object is first created and is not changed here later.
std::shared_ptr<BluezPeripheral> BluezCentral::objectFor(const std::string& path, Device& device) {
  if (!device.object) {
    // One object per device for the life of the central, also when BlueZ
    // removes the device and adds it again: the host holds the one it was
    // given, and the list must not show the device twice. (BlueZ names a
    // device's object after its adapter and address.)
    std::shared_ptr<BluezPeripheral>& kept = objects_[path];
    if (!kept) {
      kept = std::make_shared<BluezPeripheral>(weak_from_this(), path, identifierFromAddress(addressValue(device.address)));
    }
    device.object = kept;
  }
  return device.object;
}

// Merges the properties of one interface into the cache. A property that is absent leaves its
// field as it was, because a change signal carries only what changed.
void BluezCentral::apply(const std::string& path, const std::string& interface, const Props& p, bool added) {
  if (interface == kAdapterInterface) {
    bool changed = false;
    {
      std::lock_guard lock(mutex_);
      // The first adapter that passes becomes the central's own. With RAV_BLE_ADAPTER set to
      // "hci1", "/org/bluez/hci0" is turned away and adapter_ stays empty until hci1 appears.
      if (adapter_.empty()) {
        const char* wanted = std::getenv("RAV_BLE_ADAPTER");
        const std::string name = path.substr(path.rfind('/') + 1);
        if (wanted && *wanted && name != wanted) return;
        adapter_ = path;
      }
      if (path != adapter_) return;
      if (p.powered) {
        const CentralState next = *p.powered ? CentralState::PoweredOn : CentralState::PoweredOff;
        changed = next != state_;
        state_ = next;
        // A scan does not outlive the adapter's power; the host has to ask for a new one.
        if (next != CentralState::PoweredOn) scanning_ = false;
      }
    }
    if (changed && setUpDone_) reportState();
    return;
  }

  std::vector<std::function<void()>> after;  // reports made once the lock is released
  {
    std::lock_guard lock(mutex_);
    // A test for a prefix. The added slash keeps "/org/bluez/hci1" from also taking the devices of
    // "/org/bluez/hci10".
    if (adapter_.empty() || path.rfind(adapter_ + "/", 0) != 0) return;
    if (interface == kDeviceInterface) {
      Device& d = devices_[path];
      // A device that was removed and is back gets its earlier object at once, so its values can
      // be delivered without a new scan report.
      if (!d.object) {
        if (auto known = objects_.find(path); known != objects_.end()) d.object = known->second;
      }
      if (p.address) d.address = *p.address;
      // The alias only fills in while no name is known; a Name replaces whatever is there. The
      // list below keeps each different non-empty one.
      if (p.alias && d.name.empty()) d.name = *p.alias;
      if (p.name) d.name = *p.name;
      for (const auto* n : {&p.name, &p.alias}) {
        if (*n && !n->value().empty() && !contains(d.names, n->value())) d.names.push_back(n->value());
      }
      if (p.uuids) d.uuids = *p.uuids;
      if (p.connected || p.servicesResolved) {
        // Built before the fields below change, so the line shows the attempt and link as they
        // were when the signal came.
        std::string line = path + ":";
        if (p.connected) line += std::string(" Connected ") + (*p.connected ? "true" : "false");
        if (p.servicesResolved) line += std::string(" ServicesResolved ") + (*p.servicesResolved ? "true" : "false");
        line += " (attempt " + std::to_string(d.attempt) + ", link " + std::to_string(d.link) +
                (d.dropPending ? ", a cancelled link or connect not seen to end" : "") + ")";
        after.push_back([line] { logLine(line); });
      }
      // Read before the next line overwrites it.
      const bool wasConnected = d.connected;
      if (p.connected) d.connected = *p.connected;
      if (p.servicesResolved) d.resolved = *p.servicesResolved;
      // Our connect's link ends when Connected turns false, also when the
      // change to true was never seen (bluetoothd can miss announcing it when
      // the device connects again around the same time).
      if (p.connected && !*p.connected && (wasConnected || d.link || d.dropPending)) {
        // What belonged to the ended link is reset, so the next link has to resolve and be asked
        // for its services afresh. attempt is not touched: a connect under way is settled by its
        // own answer.
        d.resolved = false;
        d.servicesWanted = false;
        d.servicesReported = false;
        d.writesInFlight = 0;
        if (d.viaPlugin) after.push_back([this, path] { closePluginLink(path); });
        d.viaPlugin = false;
        if (d.dropPending) {
          // The end of a link we cancelled: nothing to report; a connect
          // that waited for it may go now.
          d.dropPending = false;
          after.push_back([this, path] { startWaitingAttempt(path); });
        }
        // Zero after a cancel, which is how a cancelled link ends without a report.
        if (d.link) {
          d.link = 0;
          auto object = objectFor(path, d);
          after.push_back([this, object] {
            logLine(object->description() + ": the link ended (Connected false)");
            report([object](CentralDelegate& c, Central& central) { c.didDisconnectPeripheral(central, object, std::nullopt); });
          });
        }
      }
      const bool wanted = scanFilter_.empty() || std::any_of(scanFilter_.begin(), scanFilter_.end(), [&](auto& u) {
                            return contains(d.uuids, u);
                          });
      // The address is needed for the identifier, so a device without one waits for a later
      // change. A change of Connected or of the name alone does not count as being seen; a new
      // object, an advertisement or a new UUID list does.
      if (scanning_ && wanted && !d.reportedThisScan && !d.address.empty() && (added || p.advertised || p.uuids)) {
        d.reportedThisScan = true;
        auto object = objectFor(path, d);
        after.push_back([this, object] {
          report([object](CentralDelegate& c, Central& central) { c.didDiscover(central, object); });
        });
      }
      // The services were asked for before they were resolved; the request is answered now.
      if (d.resolved && d.servicesWanted && !d.servicesReported) after.push_back([this, path] { reportServicesIfWanted(path); });
    } else if (interface == kServiceInterface) {
      ServiceEntry& s = services_[path];
      // Upper case, to match the canonical form of the UUID constants and of the filters.
      if (p.uuid) s.uuid = upper(*p.uuid);
      if (p.device) s.device = *p.device;
    } else if (interface == kCharacteristicInterface) {
      CharacteristicEntry& c = characteristics_[path];
      if (p.uuid) c.uuid = upper(*p.uuid);
      if (p.service) c.service = *p.service;
      if (p.flags) c.flags = *p.flags;
      if (p.mtu) c.mtu = *p.mtu;
      // The value that comes with a new object is a stored one, not a notification.
      if (p.value && !added) {
        // The device is found through the characteristic's service. The count() check keeps the
        // lookup from creating an empty service entry; an unknown service or device drops the
        // value.
        const std::string device = services_.count(c.service) ? services_[c.service].device : std::string();
        auto it = devices_.find(device);
        if (it != devices_.end() && it->second.object) {
          auto object = it->second.object;
          Characteristic reported{c.uuid, path, c.flags};
          std::vector<std::uint8_t> value = *p.value;
          after.push_back([this, object, reported, value] {
            reportToPeripheral(object, [reported, value](PeripheralDelegate& d, Peripheral& peripheral) {
              d.didUpdateValue(peripheral, reported, value);
            });
          });
        }
      }
    }
  }
  // Run in the order they were added and without the lock, since startWaitingAttempt() and
  // reportServicesIfWanted() take mutex_ themselves.
  for (auto& a : after) a();
}

void BluezCentral::removed(const std::string& path, const std::vector<std::string>& interfaces) {
  std::shared_ptr<BluezPeripheral> lost;
  bool closeLink = false;
  {
    std::lock_guard lock(mutex_);
    for (const std::string& i : interfaces) {
      if (i == kDeviceInterface) {
        auto it = devices_.find(path);
        if (it == devices_.end()) continue;
        // A link is set together with the object, so a device with a link has one to report.
        if (it->second.link) lost = it->second.object;
        if (it->second.viaPlugin) closeLink = true;
        devices_.erase(it);
      } else if (i == kServiceInterface) {
        services_.erase(path);
      } else if (i == kCharacteristicInterface) {
        characteristics_.erase(path);
      } else if (i == kAdapterInterface && path == adapter_) {
        // adapter_ keeps its path, so the same adapter is followed again when it comes back.
        state_ = CentralState::Unsupported;
        scanning_ = false;
      }
    }
  }
  if (closeLink) closePluginLink(path);
  if (lost) {
    logLine(lost->description() + ": the device's object went away with the link up");
    report([lost](CentralDelegate& c, Central& central) {
      c.didDisconnectPeripheral(central, lost, std::string("the device went away"));
    });
  }
  if (std::find(interfaces.begin(), interfaces.end(), kAdapterInterface) != interfaces.end()) reportState();
}

// ---- central: reports ---------------------------------------------------------------

void BluezCentral::report(std::function<void(CentralDelegate&, Central&)> fn) {
  // Only queues the work and takes no lock, so it may be called with mutex_ held, as connect()
  // does. The weak pointer lets the central go while reports still wait; those are then dropped.
  std::weak_ptr<BluezCentral> weak = weak_from_this();
  queue_->async([weak, fn = std::move(fn)] {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->delegate_.lock()) fn(*d, *self);
  });
}

// The delegate is looked up when the report runs, not when it is posted, so one that was set in
// between receives it.
void BluezCentral::reportToPeripheral(const std::shared_ptr<BluezPeripheral>& object,
                                      std::function<void(PeripheralDelegate&, Peripheral&)> fn) {
  std::weak_ptr<BluezPeripheral> weak = object;
  queue_->async([weak, fn = std::move(fn)] {
    auto p = weak.lock();
    if (!p) return;
    if (auto d = p->delegate()) fn(*d, *p);
  });
}

void BluezCentral::reportState() {
  report([](CentralDelegate& c, Central& central) { c.centralManagerDidUpdateState(central); });
}

// Answers a request for services once it has been made and the services are resolved, whichever
// comes last: requestServices() and apply() both lead here, and the call that comes too early
// returns.
void BluezCentral::reportServicesIfWanted(const std::string& device) {
  std::shared_ptr<BluezPeripheral> object;
  bool midiAdvertised = false, midiOnBus = false;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device);
    if (it == devices_.end() || !it->second.servicesWanted || it->second.servicesReported || !it->second.resolved) return;
    // Set under the same lock as the test, so one request gets one answer. It also opens
    // servicesOf(), which the delegate is likely to read from within the report.
    it->second.servicesReported = true;
    object = objectFor(device, it->second);
    midiAdvertised = contains(it->second.uuids, std::string(kMidiServiceUuid));
    for (const auto& [path, s] : services_) midiOnBus |= s.device == device && s.uuid == kMidiServiceUuid;
    // The device advertises MIDI but its service is not among the objects, so the plugin has it.
    // When the service is on the bus, or was not advertised at all, the ordinary path stays.
    it->second.viaPlugin = midiAdvertised && !midiOnBus;
  }
  if (midiOnBus) {
    logLine(object->description() + ": MIDI over GATT on D-Bus");
  } else if (midiAdvertised) {
    logLine(object->description() +
            ": bluetoothd's MIDI plugin holds its BLE MIDI service (it is not on D-Bus); MIDI goes through the "
            "plugin's ALSA sequencer client");
  }
  reportToPeripheral(object, [](PeripheralDelegate& d, Peripheral& p) { d.didDiscoverServices(p, std::nullopt); });
}

// ---- central: calls --------------------------------------------------------------------

void BluezCentral::callAsync(sd_bus_message* message, std::function<void(sd_bus_message*)> done) {
  const int r = loop_.callAsync(message, std::move(done));
  if (r < 0) logLine("a call to bluetoothd could not be sent (" + std::to_string(r) + ")");
}

// Sends a method call without arguments; run it on the loop's thread. done may be null. It gets
// null for success, or an error that belongs to the reply, so any text needed later must be
// copied.
void BluezCentral::call(const std::string& path, const char* interface, const char* member,
                        std::function<void(const sd_bus_error*)> done) {
  sdbus::Message m;
  if (sd_bus_message_new_method_call(loop_.bus(), &m.message, kBluez, path.c_str(), interface, member) < 0) return;
  callAsync(m.message, [done = std::move(done)](sd_bus_message* reply) {
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    if (done) done(error);
  });
}

// The filter and the start are sent one behind the other without waiting: messages on one
// connection keep their order, so the filter is in force when discovery begins.
void BluezCentral::startDiscovery(std::vector<std::string> uuids) {
  std::string adapter;
  {
    std::lock_guard lock(mutex_);
    adapter = adapter_;
  }
  if (adapter.empty()) return;
  sdbus::Message m;
  if (sd_bus_message_new_method_call(loop_.bus(), &m.message, kBluez, adapter.c_str(), kAdapterInterface,
                                     "SetDiscoveryFilter") < 0) {
    return;
  }
  sd_bus_message_open_container(m.message, 'a', "{sv}");
  // Built by hand because the number of UUIDs is known only at run time. The three closes end the
  // array, the variant and the dictionary entry. With no UUIDs the filter names the transport
  // alone.
  if (!uuids.empty()) {
    sd_bus_message_open_container(m.message, 'e', "sv");
    sd_bus_message_append(m.message, "s", "UUIDs");
    sd_bus_message_open_container(m.message, 'v', "as");
    sd_bus_message_open_container(m.message, 'a', "s");
    for (const std::string& u : uuids) sd_bus_message_append(m.message, "s", u.c_str());
    sd_bus_message_close_container(m.message);
    sd_bus_message_close_container(m.message);
    sd_bus_message_close_container(m.message);
  }
  sd_bus_message_append(m.message, "{sv}", "Transport", "s", "le");
  sd_bus_message_close_container(m.message);
  callAsync(m.message, [](sd_bus_message* reply) {
    if (const sd_bus_error* e = sd_bus_message_get_error(reply)) logLine(std::string("SetDiscoveryFilter: ") + e->message);
  });
  call(adapter, kAdapterInterface, "StartDiscovery", [](const sd_bus_error* e) {
    // InProgress means discovery is already running, which is what was wanted.
    if (e && !sd_bus_error_has_name(e, "org.bluez.Error.InProgress")) logLine(std::string("StartDiscovery: ") + e->message);
  });
}

void BluezCentral::scanForPeripherals(const std::vector<std::string>& serviceUuids) {
  std::vector<std::string> filter;
  for (const std::string& u : serviceUuids) filter.push_back(upper(u));
  {
    std::lock_guard lock(mutex_);
    // A scan asked for while the adapter is not on is ignored and not remembered; the host asks
    // again after the state report.
    if (state_ != CentralState::PoweredOn) return;
    scanning_ = true;
    scanFilter_ = filter;
    // A new scan reports devices again that an earlier one has already reported.
    for (auto& [path, d] : devices_) d.reportedThisScan = false;
  }
  post([this, filter] { startDiscovery(filter); });
}

void BluezCentral::stopScan() {
  std::string adapter;
  {
    std::lock_guard lock(mutex_);
    if (!scanning_) return;
    // apply() tests this flag, so no further device is reported from here on, even if bluetoothd
    // takes a while to stop.
    scanning_ = false;
    adapter = adapter_;
  }
  post([this, adapter] { call(adapter, kAdapterInterface, "StopDiscovery", nullptr); });
}

void BluezCentral::connect(const std::shared_ptr<Peripheral>& peripheral) {
  auto object = std::dynamic_pointer_cast<BluezPeripheral>(peripheral);
  if (!object) return;
  const std::string path = object->path();
  std::uint64_t attempt = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(path);
    if (it == devices_.end()) {
      report([object](CentralDelegate& c, Central& central) {
        c.didFailToConnect(central, object, std::string("the device is gone"));
      });
      return;
    }
    Device& d = it->second;
    // Counting starts at 1, so 0 can stand for no attempt. A second connect replaces the number of
    // the first, whose answer then no longer matches.
    d.attempt = attempt = ++nextAttempt_;
    // Services are reported to this connect's discoverServices only: a
    // request of an earlier link must not report this link's services too
    // (its answer would then come twice).
    d.servicesWanted = false;
    d.servicesReported = false;
    // A Connect sent while an earlier link is still being ended would be
    // answered for that link (bluetoothd: "already connected"), and its end
    // would then end this one: the call waits until the earlier call is
    // answered and the earlier link is seen to end.
    d.attemptWaiting = d.connectCallOut || d.dropPending;
    if (d.attemptWaiting) return;
  }
  post([this, path, attempt] { sendConnect(path, attempt); });
}

// Called whenever something a connect was waiting for may have cleared. It tests all the
// conditions again, so a call that comes too early does nothing.
void BluezCentral::startWaitingAttempt(const std::string& path) {
  std::uint64_t attempt = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(path);
    if (it == devices_.end()) return;
    Device& d = it->second;
    if (!d.attemptWaiting || !d.attempt || d.connectCallOut || d.dropPending) return;
    // Cleared under the lock, so that two callers cannot both send the same attempt.
    d.attemptWaiting = false;
    attempt = d.attempt;
  }
  post([this, path, attempt] { sendConnect(path, attempt); });
}

void BluezCentral::sendConnect(const std::string& path, std::uint64_t attempt) {
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(path);
    if (it == devices_.end() || it->second.attempt != attempt) return;  // cancelled meanwhile
    // From here until the answer any new connect waits, even if this attempt is cancelled.
    it->second.connectCallOut = true;
  }
  logLine(path + ": Connect (attempt " + std::to_string(attempt) + ")");
  call(path, kDeviceInterface, "Connect", [this, path, attempt](const sd_bus_error* e) {
    logLine(path + ": Connect (attempt " + std::to_string(attempt) + ") answered" +
            (e ? std::string(": ") + (e->name ? e->name : "") + " " + (e->message ? e->message : "") : ""));
    // A device that bluetoothd connected again by itself (the MIDI
    // plugin's profile connects automatically) is connected all the same.
    if (e && sd_bus_error_has_name(e, "org.bluez.Error.AlreadyConnected")) e = nullptr;
    std::shared_ptr<BluezPeripheral> object;
    bool strayLink = false;
    {
      std::lock_guard lock(mutex_);
      auto it = devices_.find(path);
      if (it == devices_.end()) return;
      Device& d = it->second;
      d.connectCallOut = false;
      // Say attempt 1 is out and the host cancels and connects again as attempt 2. The answer to 1
      // finds 2 here. If 1 succeeded, its link is ended first, and 2 goes out once that end is
      // seen; if it failed, 2 can go out once nothing else holds it back.
      if (d.attempt == attempt) {
        d.attempt = 0;
        if (!e) d.link = attempt;
        object = objectFor(path, d);
      } else if (!e && !d.link) {
        // A cancelled attempt whose link came up all the same: end it
        // before a later attempt connects.
        strayLink = d.dropPending = true;
      }
    }
    // No object means that the answer belonged to a cancelled attempt: the host is told nothing,
    // and only the waiting connect is moved on.
    if (!object) {
      if (strayLink) {
        disconnect(path);
      } else {
        startWaitingAttempt(path);
      }
      return;
    }
    if (e) {
      // Copied, because the error is gone with the reply before the report runs.
      const std::string why = e->message ? e->message : e->name;
      report([object, why](CentralDelegate& c, Central& central) { c.didFailToConnect(central, object, why); });
      return;
    }
    report([object](CentralDelegate& c, Central& central) { c.didConnect(central, object); });
  });
}

void BluezCentral::disconnect(const std::string& path) {
  logLine(path + ": Disconnect");
  // An error also ends the wait, since no change of Connected need follow a refused Disconnect and
  // a waiting connect would otherwise hang.
  call(path, kDeviceInterface, "Disconnect", [this, path](const sd_bus_error* e) {
    logLine(path + ": Disconnect answered" +
            (e ? std::string(": ") + (e->name ? e->name : "") + " " + (e->message ? e->message : "") : ""));
    {
      std::lock_guard lock(mutex_);
      auto it = devices_.find(path);
      if (it == devices_.end()) return;
      // Answered: the link is down, unless bluetoothd still says it is
      // connected (then its Connected false ends the wait).
      if (e || !it->second.connected) it->second.dropPending = false;
    }
    // Does nothing while dropPending is still set; apply() then starts the attempt when Connected
    // turns false.
    startWaitingAttempt(path);
  });
}

void BluezCentral::cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) {
  auto object = std::dynamic_pointer_cast<BluezPeripheral>(peripheral);
  if (!object) return;
  const std::string path = object->path();
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(path);
    if (it != devices_.end()) {
      Device& d = it->second;
      // Nothing more is reported for the attempt or the link cancelled here.
      d.attempt = 0;
      d.attemptWaiting = false;
      // Also set for a Connect not yet answered, since its link may still come up after the
      // cancel.
      if (d.link || d.connected || d.connectCallOut) d.dropPending = true;
      d.link = 0;
      d.writesInFlight = 0;
    }
  }
  // Outside the lock, as at the other places that close a plugin link.
  closePluginLink(path);
  // Sent for a pending connect as well: Device1.Disconnect also cancels a Connect under way.
  post([this, path] { disconnect(path); });
}

// ---- central: what the peripherals ask ------------------------------------------------

std::optional<std::vector<Service>> BluezCentral::servicesOf(const std::string& device) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  // Null means not reported yet; an empty list means reported, with nothing that matches. A device
  // whose MIDI service the plugin holds gives an empty list when only that service was asked for.
  if (it == devices_.end() || !it->second.servicesReported) return std::nullopt;
  std::vector<Service> out;
  for (const auto& [path, s] : services_) {
    if (s.device != device) continue;
    if (!it->second.serviceFilter.empty() && !contains(it->second.serviceFilter, s.uuid)) continue;
    // The handle is the D-Bus object path, which characteristicsOf() takes to find the service
    // again.
    out.push_back(Service{s.uuid, path});
  }
  return out;
}

std::optional<std::vector<Characteristic>> BluezCentral::characteristicsOf(const std::string& service) const {
  std::lock_guard lock(mutex_);
  if (!services_.count(service)) return std::nullopt;
  std::vector<Characteristic> out;
  for (const auto& [path, c] : characteristics_) {
    if (c.service == service) out.push_back(Characteristic{c.uuid, path, c.flags});
  }
  return out;
}

std::size_t BluezCentral::writeLengthOf(const std::string& device) const {
  std::lock_guard lock(mutex_);
  // The largest MTU among the device's MIDI characteristics. An MTU of 247 less the 3 bytes of
  // header gives 244, subject to the upper limit; one that is unknown stays 0 and gives the
  // default length.
  std::uint16_t mtu = 0;
  for (const auto& [path, c] : characteristics_) {
    auto s = services_.find(c.service);
    if (s != services_.end() && s->second.device == device && c.uuid == kMidiCharacteristicUuid) mtu = std::max(mtu, c.mtu);
  }
  return std::min(mtu > kAttHeader ? mtu - kAttHeader : kDefaultWriteLength, kLongestWrite);
}

// Only a look: another thread may take the last place before the caller writes. beginWrite() is
// what reserves one.
bool BluezCentral::canWrite(const std::string& device) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  return it != devices_.end() && it->second.link && it->second.writesInFlight < kMaxWritesInFlight;
}

// Tests and counts under one lock, so two threads cannot both take the last place. The answer
// handled in write() gives it back.
bool BluezCentral::beginWrite(const std::string& device) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  if (it == devices_.end() || !it->second.link || it->second.writesInFlight >= kMaxWritesInFlight) return false;
  ++it->second.writesInFlight;
  return true;
}

void BluezCentral::requestServices(const std::string& device, std::vector<std::string> filter) {
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device);
    if (it == devices_.end()) return;
    it->second.servicesWanted = true;
    // Cleared so that a repeated request is answered again; until then servicesOf() returns null.
    it->second.servicesReported = false;
    it->second.serviceFilter.clear();
    for (const std::string& u : filter) it->second.serviceFilter.push_back(upper(u));
  }
  // Covers services that are already resolved, for which no further change would come. Otherwise
  // this returns without effect and apply() answers later.
  post([this, device] { reportServicesIfWanted(device); });
}

// Makes no D-Bus call: the characteristics are already in the cache, from the snapshot or from
// signals, so only the report is posted.
void BluezCentral::requestCharacteristics(const std::string& device, const Service& service) {
  std::shared_ptr<BluezPeripheral> object;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device);
    if (it == devices_.end() || !it->second.object) return;
    object = it->second.object;
  }
  reportToPeripheral(object, [service](PeripheralDelegate& d, Peripheral& p) {
    d.didDiscoverCharacteristics(p, service, std::nullopt);
  });
}

// Expects the caller to have counted the write with beginWrite(), since the answer takes one off
// the count whatever the type.
void BluezCentral::write(const std::string& device, const std::string& characteristic, std::vector<std::uint8_t> value,
                         WriteType type, Characteristic reported) {
  post([this, device, characteristic, value = std::move(value), type, reported] {
    sdbus::Message m;
    if (sd_bus_message_new_method_call(loop_.bus(), &m.message, kBluez, characteristic.c_str(), kCharacteristicInterface,
                                       "WriteValue") < 0) {
      return;
    }
    sd_bus_message_append_array(m.message, 'y', value.data(), value.size());
    sd_bus_message_open_container(m.message, 'a', "{sv}");
    sd_bus_message_append(m.message, "{sv}", "type", "s", type == WriteType::WithoutResponse ? "command" : "request");
    sd_bus_message_close_container(m.message);
    callAsync(m.message, [this, device, type, reported](sd_bus_message* reply) {
      std::shared_ptr<BluezPeripheral> object;
      bool wasFull = false;
      {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(device);
        if (it != devices_.end()) {
          // Read before the count goes down, so readiness is reported only when a full device gets
          // room. With a limit of n, going from n to n-1 reports it and going from n-1 to n-2 does
          // not.
          wasFull = it->second.writesInFlight >= kMaxWritesInFlight;
          // The count may be 0 already: the end of a link or a cancel resets it while answers are
          // still to come.
          if (it->second.writesInFlight) --it->second.writesInFlight;
          object = it->second.object;
        }
      }
      if (!object) return;
      const sd_bus_error* e = sd_bus_message_get_error(reply);
      // Only a write with response tells the delegate how it ended; a failed one without response
      // leaves just a line in the log.
      if (type == WriteType::WithResponse) {
        std::optional<std::string> why;
        if (e) why = e->message ? e->message : e->name;
        reportToPeripheral(object, [reported, why](PeripheralDelegate& d, Peripheral& p) { d.didWriteValue(p, reported, why); });
      } else if (e) {
        logLine(std::string("a write without response failed: ") + (e->message ? e->message : e->name));
      }
      if (wasFull) {
        reportToPeripheral(object, [](PeripheralDelegate& d, Peripheral& p) { d.isReadyToSendWriteWithoutResponse(p); });
      }
    });
  });
}

}  // namespace plat::ble::bluez
