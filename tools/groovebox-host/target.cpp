#include "tools/groovebox-host/target.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>

#include "sim/content/sequencer_midi_link.h"
#include "sim/content/virtual_ble_link.h"
#include "sim/content/virtual_midi_link.h"
#include "sim/content_tcp/content_tcp_role.h"
#include "tools/groovebox-host/instrument_probe.h"
#include "tools/groovebox-host/transfer_watch.h"
#include "tools/groovebox-host/wifi_address.h"

namespace host {

namespace sc = sim::content;

namespace {

constexpr int kProbeMilliseconds = 5000;
constexpr std::chrono::seconds kBleScan{10};

// The library does not tell of an address where nothing listens before its
// 36-second timeout; one connection tried first (and closed at once, as a
// probe of the link does) names the cause right away. Empty when it connected.
std::string probeConnection(const Route& route) {
  // Non-blocking, so connect returns at once with EINPROGRESS and poll can limit the wait to
  // kProbeMilliseconds instead of the system's own connect timeout.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(route.port));
  inet_pton(AF_INET, route.address.c_str(), &to.sin_addr);
  int error = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = poll(&p, 1, kProbeMilliseconds);
      // A writable socket may also mean a failed connect, so the outcome is read from SO_ERROR. On
      // success getsockopt overwrites EINPROGRESS with 0, which makes the function return an empty
      // string.
      socklen_t size = sizeof error;
      if (ready == 0) error = ETIMEDOUT;
      else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    }
  }
  close(fd);
  return error ? std::strerror(error) : std::string();
}

}  // namespace

struct Target::Parts {
  // Declaration order is teardown order reversed: the MIDI host closes its
  // connection before the instrument's virtual device goes.
  std::unique_ptr<sc::ContentSimulator> simulator;
  // The links and the server are built on a reference to the simulator, so it is declared before
  // them and destroyed after them.
  std::unique_ptr<sc::VirtualMidiLink> midiLink;
  std::unique_ptr<sc::VirtualBleLink> bleLink;
  std::unique_ptr<sc::SequencerMidiLink> sequencerLink;
  std::unique_ptr<sc::ContentTcpServer> tcpServer;
  std::unique_ptr<MidiHost> midi;
};

Target::Target() : parts_(std::make_unique<Parts>()) {}
// Defined here, where Parts is a complete type, as the unique_ptr to it requires.
Target::~Target() = default;

sc::ContentSimulator* Target::simulator() { return parts_->simulator.get(); }
MidiHost* Target::midi() { return parts_->midi.get(); }

void addSimulatorOptions(CLI::App* command, TargetOptions* target, bool slotsRequired) {
  command->add_flag("--simulator", target->simulator, "the built-in instrument simulator");
  command->add_flag("--ble", target->ble, "with --simulator: the built-in instrument as a virtual BLE MIDI peripheral");
  command->add_flag("--sequencer", target->sequencer,
                    "with --simulator: the built-in instrument as an ALSA sequencer client, reached through ALSA");
  auto* slots = command->add_option("--slots", target->slots,
                                    "directory in which the built-in instrument keeps its slots between runs");
  if (slotsRequired) slots->required();
}

void addTargetOptions(CLI::App* command, TargetOptions* target) {
  auto* device = command->add_option("--device", target->device,
                                     "MIDI device name or id (default: the one device that answers the Identity "
                                     "Request as the instrument)");
  addSimulatorOptions(command, target, false);
  command->add_option("--wifi", target->wifi,
                      "over the TCP link to the instrument at ADDRESS[:PORT] (dotted IPv4 or a host name), or "
                      "NAME[:PORT] (its name as `groovebox-host discover` finds it); the port by default the one "
                      "discovery reports, else 5000. With --simulator and no value, to the built-in instrument's "
                      "TCP server on loopback")
      ->expected(0, 1)
      ->type_name("[ADDRESS[:PORT]|NAME]")
      ->check([](const std::string& text) { return text.empty() ? std::string() : wifiSyntaxProblem(text); })
      ->excludes(device);
}

std::string targetOptionsProblem(const TargetOptions& t) {
  if (!t.slots.empty() && !t.simulator) return "--slots needs --simulator";
  if (t.ble && !t.simulator) return "--ble needs --simulator";
  if (t.sequencer && !t.simulator) return "--sequencer needs --simulator";
  if (int(t.wifi.has_value()) + int(t.ble) + int(t.sequencer) > 1)
    return "--wifi, --ble and --sequencer exclude each other";
  if (t.simulator && !t.device.empty()) return "--device and --simulator exclude each other";
  if (t.wifi && t.simulator && !t.wifi->empty()) return "--simulator --wifi takes no address";
  if (t.wifi && !t.simulator && t.wifi->empty()) return "--wifi needs ADDRESS[:PORT] or NAME (or --simulator)";
  return {};
}

std::unique_ptr<Target> Target::open(const TargetOptions& options, std::string* error, bool connect) {
  std::unique_ptr<Target> target(new Target());
  Parts& p = *target->parts_;
  if (options.simulator) {
    p.simulator = std::make_unique<sc::ContentSimulator>();
    if (!options.slots.empty() && !p.simulator->mirrorTo(options.slots, error)) return nullptr;
  }
  if (options.wifi) {
    if (p.simulator) {
      p.tcpServer = std::make_unique<sc::ContentTcpServer>(*p.simulator);
      if (!p.tcpServer->start(error)) {
        *error = "cannot start the built-in instrument's TCP server: " + *error;
        return nullptr;
      }
      target->route_ = {true, sc::ContentTcpServer::address(), p.tcpServer->port()};
      std::printf("the built-in instrument listens on %s:%d\n", target->route_.address.c_str(), target->route_.port);
    } else {
      const auto place = resolveWiFi(*options.wifi, error);
      if (!place) return nullptr;
      target->route_ = {true, place->address, place->port};
      const std::string cause = probeConnection(target->route_);
      const std::string where = place->address + ":" + std::to_string(place->port);
      if (!cause.empty()) {
        *error = "cannot connect to " + where + (where == *options.wifi ? "" : " (" + *options.wifi + ")") + ": " + cause;
        return nullptr;
      }
    }
    installCallbacks();
    return target;
  }
  if (p.simulator) {
    // Before libhollin is prepared, so that it opens the virtual MIDI
    // system in which the instrument's device lives.
    setenv("RAV_MIDI_BACKEND", options.sequencer ? "alsa" : "virtual", 1);
    setenv("RAV_BLE_BACKEND", "virtual", 1);
    if (options.sequencer) {
      p.sequencerLink = sc::SequencerMidiLink::open(*p.simulator, error);
      if (!p.sequencerLink) return nullptr;
    } else if (options.ble) {
      p.bleLink = std::make_unique<sc::VirtualBleLink>(
          *p.simulator, plat::ble::virt::VirtualBle::shared(),
          plat::ble::virt::VirtualPeripheralConfig{.name = sc::VirtualBleLink::kDefaultName, .writeLength = 182,
                                                   .notificationLength = 182});
    } else {
      p.midiLink = std::make_unique<sc::VirtualMidiLink>(*p.simulator);
    }
  }
  p.midi = std::make_unique<MidiHost>();
  if (!connect) return target;
  // The sequencer client is found by its name (its references are libhollin's own).
  const std::string wanted = p.sequencerLink ? p.sequencerLink->deviceName()
                             : p.bleLink     ? p.bleLink->deviceId()
                             : p.midiLink    ? p.midiLink->deviceId()
                                             : options.device;
  std::optional<Device> device;
  if (wanted.empty()) {
    // No name: the device that answers the Identity Request as the
    // instrument, never a "Midi Through" port by default.
    device = theInstrument(*p.midi, error);
    if (!device) return nullptr;
  } else {
    // A BLE MIDI device is listed once a scan has found it. No scan, and so
    // no wait, where the list is final: no Bluetooth adapter is on, or
    // libhollin's central is on the in-process virtual system (no real
    // stack here) and this program put no peripheral there.
    const bool virtualCentral = plat::ble::virt::VirtualBle::shared().centralCount() > 0;
    if (!p.midi->find(wanted) && (p.bleLink || !virtualCentral)) p.midi->scanForBle(kBleScan, wanted);
    device = p.midi->find(wanted);
    if (!device) {
      std::string known;
      for (const Device& d : p.midi->devices()) known += (known.empty() ? "" : ", ") + ("\"" + d.name + "\"");
      *error = "no MIDI device named \"" + wanted + "\"" +
               (known.empty() ? std::string(" (no MIDI device is listed)") : " (listed: " + known + ")");
      return nullptr;
    }
  }
  if (!p.midi->connect(*device, error)) return nullptr;
  std::printf("connected to \"%s\" (%s)\n", device->name.c_str(), device->id.c_str());
  installCallbacks();
  return target;
}

}  // namespace host
