/*
 * Serves one simulated instrument over several links at once and reports its activity on standard
 * output. serveUsageProblem has to accept the options first, because serveInstrument uses the
 * parsed --wifi value without checking it again. serveInstrument then opens the links one after
 * another, gives up at the first that fails, prints the "serving" line and loops until a signal
 * arrives. The links share one content simulator, while firmware updates have one simulator for
 * the MIDI side and another for TCP. Content lines come from a callback, firmware blocks and audio
 * connections are polled in the loop, and both print through line().
 */
#include "tools/groovebox-host/commands/serve_instrument.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/audio/audio_stream_role.h"
#include "sim/content/sequencer_midi_link.h"
#include "sim/content/simulator.h"
#include "sim/content_tcp/content_tcp_role.h"
#include "sim/firmware/firmware_simulator.h"
#include "sim/firmware/firmware_tcp_role.h"
#include "sim/serve/instrument_junction.h"
#include "sim/serve/raw_midi_link.h"
#include "sim/serve/served_tcp.h"
#include "sim/serve/usb_gadget.h"
#include "sim/tcp/service_advertiser.h"
#include "sim/tcp/tcp_server.h"
#include "tools/groovebox-host/command.h"

namespace host {

namespace sc = sim::content;
namespace sf = sim::firmware;
namespace ss = sim::serve;

namespace {

constexpr std::uint16_t kDefaultWiFiPort = 5000;
// The instrument's audio stream: 1024 stereo 16-bit frames a block, in real time.
constexpr std::uint32_t kAudioBlockBytes = 4096;
// 1024 frames every 23220 microseconds is about 44100 frames a second. The interval and
// kAudioBlockBytes belong together: changing one alone changes the speed of the stream.
constexpr std::chrono::microseconds kAudioBlockInterval{23220};
// A rebooting instrument behind a USB cable finishes sending its answer
// before it goes off the bus.
constexpr std::chrono::milliseconds kBeforeUnplug{300};
// A block that has not grown for this long is reported as it stands.
constexpr std::chrono::seconds kBlockStalled{5};

// Held for each whole line, because the transfer callback, the reboot hooks and the main loop all
// print.
std::mutex printMutex;

// Flushes after each line, so that a program reading the output through a pipe sees it at once and
// not when the buffer fills.
void line(const std::string& text) {
  std::lock_guard lock(printMutex);
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

struct WiFiAddress {
  std::uint32_t address = 0;  // host order; 0: every interface
  std::uint16_t port = kDefaultWiFiPort;
  std::string text;
};

std::optional<WiFiAddress> parseWiFi(const std::string& value, std::string* why) {
  WiFiAddress result;
  std::string portText = value;
  const std::size_t colon = value.rfind(':');
  if (colon != std::string::npos) {
    const std::string address = value.substr(0, colon);
    portText = value.substr(colon + 1);
    in_addr parsed{};
    if (address.empty() || inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
      *why = "--wifi: \"" + address + "\" is no IPv4 address";
      return std::nullopt;
    }
    result.address = ntohl(parsed.s_addr);
  }
  char* end = nullptr;
  const long port = std::strtol(portText.c_str(), &end, 10);
  // The empty text needs its own test, because strtol then leaves end at the terminator as it does
  // after a good number. A number too large for long is clamped by strtol and so still fails the
  // range test.
  if (portText.empty() || *end != '\0' || port < 0 || port > 65535) {
    *why = "--wifi: \"" + portText + "\" is no port (0 to 65535; 0: the system chooses)";
    return std::nullopt;
  }
  result.port = static_cast<std::uint16_t>(port);
  return result;
}

// Takes host order, as WiFiAddress holds it; 0 comes out as 0.0.0.0.
std::string ipv4Text(std::uint32_t address) {
  in_addr a{};
  a.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// The address a host elsewhere reaches the instrument at: the one listened
// on, or for every interface the first that is up and not loopback.
std::uint32_t advertisedAddress(std::uint32_t listening) {
  if (listening != 0) return listening;
  // Loopback is the answer when the interfaces cannot be listed or none of them qualifies.
  std::uint32_t found = 0x7F000001;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may have no address at all, so the null test has to come before the family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
      continue;
    found = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    break;
  }
  freeifaddrs(list);
  return found;
}

std::string hostLabel() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends a name that fills
  // it.
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "groovebox-simulator";
  std::string label(name);
  // Keeps the part before the first dot, since the label must be a single DNS label; a name
  // without a dot is kept whole.
  label = label.substr(0, label.find('.'));
  return label + "-groovebox";  // not the machine's own name, which its daemon holds
}

std::string contentLine(const sc::TransferRecord& r, std::uint64_t in, std::uint64_t out) {
  const bool fromHost = r.direction == sc::Direction::FromHost;
  std::string text = std::string("content: ") + (fromHost ? "received " : "sent ") + sc::fileTypeName(r.type) + " " +
                     std::to_string(r.number) + (fromHost ? " from the host" : " to the host");
  text += ", " + std::to_string(in) + " bytes in, " + std::to_string(out) + " bytes out: ";
  switch (r.outcome) {
    case sc::Outcome::Completed:
      text += fromHost ? "stored, every message verified" : "every piece acknowledged by the host, verified";
      break;
    case sc::Outcome::NothingToSend:
      text += "the slot is empty, nothing sent";
      break;
    // The remaining outcomes are printed by name as not verified, with the result code only when
    // it is not 0.
    default:
      text += std::string(sc::outcomeName(r.outcome)) + ", not verified";
      if (r.result != 0) text += " (result " + std::to_string(r.result) + ")";
      break;
  }
  if (!r.detail.empty()) text += " (" + r.detail + ")";
  return text;
}

// Prints the blocks of one firmware side as they end.
class FirmwareWatch {
 public:
  FirmwareWatch(sf::FirmwareSimulator& simulator, std::string link, bool haveFile)
      : simulator_(simulator), link_(std::move(link)), haveFile_(haveFile) {}

  // Goes through the blocks from the first one not yet finished with. A block with another after
  // it is over, confirmed or not, and so is a confirmed last block; these are printed and passed.
  // An unconfirmed last block may still grow, so it is only watched. printed_ is an index, which
  // relies on the simulator keeping its earlier blocks in place.
  void poll() {
    const std::vector<sf::StoredBlock> blocks = simulator_.stored();
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = printed_; i < blocks.size(); ++i) {
      const sf::StoredBlock& b = blocks[i];
      const bool last = i + 1 == blocks.size();
      if (last && !b.confirmed) {
        // A new block or a changed byte count restarts the stall timer. With a poll every 250 ms,
        // a block stuck at 1000 bytes is printed once after about 5 seconds; if it then grows to
        // 1200, the timer starts over and it may be printed again.
        if (i != watching_ || b.received != lastReceived_) {
          watching_ = i;
          lastReceived_ = b.received;
          lastChange_ = now;
          stalledPrinted_ = false;
          break;
        }
        // Leaves printed_ where it is, so the next poll looks at this block again.
        if (stalledPrinted_ || now - lastChange_ < kBlockStalled) break;
        stalledPrinted_ = true;
        print(b);  // stays due: printed again should it still change and end
        break;
      }
      // A stalled block already printed as it stands is not printed again.
      if (!(stalledPrinted_ && b.received == lastReceived_ && !b.confirmed)) print(b);
      // From here on the block is done with, and the stall state is cleared so that it cannot
      // suppress the line of the next one.
      printed_ = i + 1;
      lastReceived_ = 0;
      stalledPrinted_ = false;
    }
  }

 private:
  void print(const sf::StoredBlock& b) {
    std::string text = "firmware (" + link_ + "): " + b.name + " block, " + std::to_string(b.received) + " of " +
                       std::to_string(b.dataLength) + " bytes, ";
    text += b.confirmed ? "confirmed" : "not confirmed";
    // Without a file there is nothing to compare with, so even a confirmed block is not called
    // verified.
    if (!haveFile_) {
      text += ", not verified (no --firmware file to compare with)";
    } else if (b.intact() && b.confirmed) {
      text += ", verified: every byte as in the file";
    } else {
      text += ", not verified";
      // A block can be unverified without any differing byte, for example when it was not
      // confirmed, so the count appears only when there is one.
      if (b.mismatches) text += ": " + std::to_string(b.mismatches) + " bytes differ from the file";
    }
    for (const std::string& problem : b.problems) text += "; " + problem;
    line(text);
  }

  // Held by reference: the simulator must outlive the watch.
  sf::FirmwareSimulator& simulator_;
  std::string link_;
  bool haveFile_;
  std::size_t printed_ = 0;
  // SIZE_MAX matches no index, so the first unfinished block starts the timer.
  std::size_t watching_ = SIZE_MAX;  // the unfinished block watched for a stall
  std::uint64_t lastReceived_ = 0;
  std::chrono::steady_clock::time_point lastChange_{};
  bool stalledPrinted_ = false;
};

// One MIDI link of the instrument, taken away on a reboot.
struct MidiLink {
  // Declared before the two links, which are opened on *roles: members are destroyed in reverse
  // order, so the link goes before the roles it uses. One of sequencer and raw is set, the other
  // stays null.
  std::unique_ptr<ss::MidiRoles> roles;
  std::unique_ptr<sc::SequencerMidiLink> sequencer;
  std::unique_ptr<ss::RawMidiLink> raw;
  std::string description;

  void goAway() {
    if (sequencer) sequencer->goAway();
    if (raw) raw->goAway();
  }
  void comeBack() {
    if (sequencer) sequencer->comeBack();
    if (raw) raw->comeBack();
  }
};

}  // namespace

// Reports the first problem found and an empty optional when there is none. Both serve and
// serve-ble call it before serveInstrument.
std::optional<std::string> serveUsageProblem(const ServeOptions& o) {
  if (!o.midi && o.midiPort.empty() && o.rawMidi.empty() && !o.wifi && !o.ble)
    return "name at least one link: --midi, --midi-port, --raw-midi, --wifi or --ble";
  if (o.noAdvertise && !o.wifi) return "--no-advertise needs --wifi";
  // BLE and TCP do not count here, because the gadget stands for the USB cable behind a MIDI link.
  if (!o.usbGadget.empty() && !o.midi && o.midiPort.empty() && o.rawMidi.empty())
    return "--usb-gadget needs a MIDI link (--midi-port, --raw-midi or --midi)";
  // Checked whichever links are chosen, since the name has a default and is empty only when it was
  // given so. It also serves as the DNS-SD instance name.
  if (o.midiName.empty()) return "--midi-name needs a name";
  if (o.ble && (o.bleOptions.adapter.empty() || o.bleOptions.adapter.find_first_of("/ ") != std::string::npos))
    return "--adapter needs a name such as hci1";
  if (o.ble && o.bleOptions.name.empty()) return "--name needs a name";
  if (o.wifi) {
    std::string why;
    // Only the reason is kept; serveInstrument parses the same text again for the address and
    // port.
    if (!parseWiFi(*o.wifi, &why)) return why;
  }
  return std::nullopt;
}

int serveInstrument(const ServeOptions& o) {
  if (!o.firmware.empty()) {
    // Opened only to report an unreadable path before any link is up. The simulators are given the
    // path, not this stream.
    std::ifstream file(o.firmware, std::ios::binary);
    if (!file) return failed(o.firmware + ": " + std::strerror(errno));
  }
  ss::UsbGadget gadget;
  std::string error;
  if (!o.usbGadget.empty() && !gadget.open(o.usbGadget, &error)) return failed("--usb-gadget: " + error);

  // The signals are waited for here, not delivered to the threads.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Has to come before the simulators and links are made, because a new thread inherits the mask
  // of its creator and an unblocked one could take the signal with its default action. A signal
  // that arrives during the setup stays pending until the first sigtimedwait.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  sc::ContentSimulator content;
  if (!o.slots.empty() && !content.mirrorTo(o.slots, &error)) return failed(error);
  content.setRecordBytes(false);
  content.setTransferEnded([](const sc::TransferRecord& record, std::uint64_t in, std::uint64_t out) {
    line(contentLine(record, in, out));
  });
  // BLE counts as MIDI here: it shares the firmware simulator and the role pairs of the other MIDI
  // links.
  const bool anyMidi = o.midi || !o.midiPort.empty() || !o.rawMidi.empty() || o.ble;
  std::unique_ptr<sf::FirmwareSimulator> firmwareMidi;
  std::unique_ptr<sf::FirmwareSimulator> firmwareTcp;
  if (anyMidi) firmwareMidi = std::make_unique<sf::FirmwareSimulator>(sf::Transport::Midi, o.firmware);
  if (o.wifi) firmwareTcp = std::make_unique<sf::FirmwareSimulator>(sf::Transport::Tcp, o.firmware);

  ss::SharedInstrument sharedContent(content);
  std::unique_ptr<ss::SharedInstrument> sharedFirmware;
  if (firmwareMidi) sharedFirmware = std::make_unique<ss::SharedInstrument>(*firmwareMidi);
  // Dereferences sharedFirmware, which exists only when anyMidi is set, so it may be called only
  // for a link that anyMidi covers. A new kind of MIDI link has to be added there too.
  auto roles = [&]() {
    return std::make_unique<ss::MidiRoles>(sharedContent.tap(), &sharedFirmware->tap());
  };

  std::vector<std::string> serving;
  // The reboot hooks hold a reference to this vector and walk it, so it is filled completely
  // before they are set.
  std::vector<std::unique_ptr<MidiLink>> links;
  if (o.midi) {
    auto link = std::make_unique<MidiLink>();
    link->roles = roles();
    link->sequencer = sc::SequencerMidiLink::open(*link->roles, &error, o.midiName);
    if (!link->sequencer) return failed("--midi: " + error);
    link->description = "MIDI: the sequencer client \"" + o.midiName + "\" (" +
                        std::to_string(link->sequencer->client()) + ":" + std::to_string(link->sequencer->port()) + ")";
    links.push_back(std::move(link));
  }
  if (!o.midiPort.empty()) {
    auto link = std::make_unique<MidiLink>();
    link->roles = roles();
    link->sequencer = sc::SequencerMidiLink::attach(*link->roles, o.midiPort, &error, o.midiName);
    if (!link->sequencer) return failed("--midi-port " + o.midiPort + ": " + error);
    link->description = "MIDI: behind the sequencer port " + o.midiPort + " (" + link->sequencer->attachedTo() + ")";
    links.push_back(std::move(link));
  }
  if (!o.rawMidi.empty()) {
    auto link = std::make_unique<MidiLink>();
    link->roles = roles();
    link->raw = ss::RawMidiLink::open(*link->roles, o.rawMidi, &error);
    if (!link->raw) return failed("--raw-midi " + o.rawMidi + ": " + error);
    link->description = "raw MIDI: " + o.rawMidi;
    links.push_back(std::move(link));
  }
  for (const auto& link : links) serving.push_back(link->description);

  // The hooks below reach the links: they go before the links do.
  struct PresenceGuard {
    sf::FirmwareSimulator* simulator;
    ~PresenceGuard() {
      // Also covers the early returns further down. Declared after links, the guard is destroyed
      // first, so no hook is left set that refers to links already gone. The pointer is null when
      // there is no MIDI side.
      if (simulator) simulator->setPresence(nullptr, nullptr);
    }
  } presenceGuard{firmwareMidi.get()};
  if (firmwareMidi) {
    // A reboot takes the instrument off every MIDI link, and off the USB
    // bus when it is behind a gadget; it comes back after the reboot delay.
    const bool usb = !o.usbGadget.empty();
    // The first hook runs as the instrument goes away, the second as it returns. They undo each
    // other in reverse: links off, then the gadget unplugged; the gadget plugged in, then the
    // links back, so that the USB side is present before a link returns to it. A gadget failure is
    // printed and does not stop the sequence.
    firmwareMidi->setPresence(
        [&links, &gadget, usb] {
          line(std::string("firmware (MIDI): the instrument reboots") + (usb ? ", off the USB bus" : ""));
          if (usb) std::this_thread::sleep_for(kBeforeUnplug);
          for (auto& link : links) link->goAway();
          std::string why;
          if (usb && !gadget.unplug(&why)) line("firmware (MIDI): cannot unplug the gadget: " + why);
        },
        [&links, &gadget, usb] {
          std::string why;
          if (usb && !gadget.plug(&why)) line("firmware (MIDI): cannot plug the gadget in again: " + why);
          for (auto& link : links) link->comeBack();
          line(std::string("firmware (MIDI): the instrument is back") + (usb ? ", on the USB bus again" : ""));
        });
  }

  // Declared before the peripheral that is built on it, and so destroyed after it.
  std::unique_ptr<ss::MidiRoles> bleRoles;
  std::unique_ptr<sim::ble::GattMidiPeripheral> peripheral;
  if (o.ble) {
    bleRoles = roles();
    peripheral = std::make_unique<sim::ble::GattMidiPeripheral>(*bleRoles, o.bleOptions);
    // Advertising is tried only once the application is registered, and error holds the reason of
    // whichever step failed.
    if (!peripheral->registerApplication(&error) || !peripheral->advertise(&error))
      return failed("the BLE MIDI peripheral on " + o.bleOptions.adapter + ": " + error);
    serving.push_back("BLE MIDI: the peripheral \"" + o.bleOptions.name + "\" on " + o.bleOptions.adapter);
  }

  std::shared_ptr<sim::AudioStreamRole> audio;
  std::shared_ptr<sc::ContentTcpRole> contentRole;
  std::shared_ptr<sf::FirmwareTcpRole> firmwareRole;
  std::unique_ptr<sim::TcpServer> server;
  std::unique_ptr<sim::ServiceAdvertiser> advertiser;
  if (o.wifi) {
    std::string why;
    // The dereference relies on serveUsageProblem having accepted the same text.
    const WiFiAddress address = *parseWiFi(*o.wifi, &why);
    contentRole = std::make_shared<sc::ContentTcpRole>(sharedContent.tap());
    firmwareRole = std::make_shared<sf::FirmwareTcpRole>(*firmwareTcp);
    sim::AudioStreamRole::Options audioOptions;
    audioOptions.blockBytes = kAudioBlockBytes;
    audioOptions.interval = kAudioBlockInterval;
    audioOptions.keepSentAudio = false;  // it may stream for hours
    audio = sim::AudioStreamRole::create(audioOptions);
    sf::FirmwareSimulator* tcpFirmware = firmwareTcp.get();
    // The predicate lets the TCP side ask whether its firmware simulator is away for a reboot. The
    // raw pointer stays valid because firmwareTcp is declared before the server and outlives it.
    auto served = std::make_shared<ss::ServedTcpRoles>(contentRole, firmwareRole, audio,
                                                       [tcpFirmware] { return tcpFirmware->away(); });
    server = std::make_unique<sim::TcpServer>(served, address.port);
    server->setAddress(address.address);
    if (!server->start(&error))
      return failed("--wifi: cannot listen on " + ipv4Text(address.address) + ":" + std::to_string(address.port) +
                    ": " + error);
    // Reads the port back from the running server, because with port 0 the system chooses it and
    // address.port would still say 0. The advertisement uses the same value.
    std::string text = "TCP: " + ipv4Text(address.address) + ":" + std::to_string(server->port());
    if (!o.noAdvertise) {
      sim::ServiceAdvertiser::Advertisement ad;
      ad.instanceName = o.midiName;
      ad.port = server->port();
      ad.hostLabel = hostLabel();
      const std::uint32_t reach = advertisedAddress(address.address);
      // Most significant byte first: 0x7F000001 becomes 127, 0, 0, 1.
      ad.ipv4 = std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(reach >> 24), static_cast<std::uint8_t>(reach >> 16),
                                            static_cast<std::uint8_t>(reach >> 8), static_cast<std::uint8_t>(reach)};
      ad.txt = {"txtvers=1"};
      advertiser = std::make_unique<sim::ServiceAdvertiser>();
      // A failed advertisement ends the command although the server already listens;
      // --no-advertise is the way to serve without it.
      if (!advertiser->advertise(ad, &error))
        return failed("--wifi: cannot advertise \"" + o.midiName + "\" over DNS-SD (" + error +
                      "); --no-advertise serves without it");
      text += ", advertised as \"" + o.midiName + "\" (" + std::string(sim::kInstrumentServiceType) + ", " +
              ad.hostLabel + ".local at " + ipv4Text(reach) + ")";
    }
    serving.push_back(text);
  }

  // Printed only after every link asked for is up, so a program that starts this one can wait for
  // the line. The entries join as "serving: A; B".
  std::string ready = "serving";
  for (std::size_t i = 0; i < serving.size(); ++i) ready += (i ? "; " : ": ") + serving[i];
  if (!o.slots.empty()) ready += "; slots in " + o.slots;
  if (!o.usbGadget.empty()) ready += "; reboots unplug the USB gadget " + o.usbGadget;
  line(ready);

  std::vector<FirmwareWatch> watches;
  if (firmwareMidi) watches.emplace_back(*firmwareMidi, "MIDI", !o.firmware.empty());
  if (firmwareTcp) watches.emplace_back(*firmwareTcp, "TCP", !o.firmware.empty());
  std::size_t audioConnections = 0;
  int signal = 0;
  const timespec tick{0, 250 * 1000 * 1000};
  for (;;) {
    // Returns the signal's number, or -1 when the 250 ms pass without one. The work below runs in
    // both cases, so after a stop signal there is one last poll before the loop ends.
    signal = sigtimedwait(&stop, nullptr, &tick);
    content.clearRecords();  // reported as they ended; a long session keeps no records
    for (FirmwareWatch& watch : watches) watch.poll();
    // Compares counts, so several connections made within one tick give a single line with the
    // latest number.
    if (audio && audio->connections() != audioConnections) {
      audioConnections = audio->connections();
      line("audio stream: connection " + std::to_string(audioConnections) + " (" +
           std::to_string(audio->blocksSent()) + " blocks of " + std::to_string(kAudioBlockBytes) +
           " bytes sent so far)");
    }
    if (signal > 0) break;
  }
  line(std::string("ended by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
  if (firmwareMidi) {
    // Ended during a reboot: the gadget goes back on the bus as it was found.
    firmwareMidi->setPresence(nullptr, nullptr);
    std::string why;
    // The hook that would have plugged the gadget in again has just been removed, so if the
    // instrument is away at this point it is done here.
    if (!o.usbGadget.empty() && firmwareMidi->away() && !gadget.plug(&why))
      line("cannot plug the gadget in again: " + why);
  }
  // From here on, transfers cut off by the shutdown are no longer printed after the "ended by"
  // line.
  content.setTransferEnded(nullptr);
  if (audio) audio->shutdown();
  if (server) server->stop();
  return kExitOk;
}

}  // namespace host
