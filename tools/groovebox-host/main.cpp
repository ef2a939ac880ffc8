// groovebox-host: a small command-line host of the instrument, built on the
// public C interfaces of libhollin, libcarrow and libwhistan the way a host
// application is, with the instrument simulator built in for work without hardware.
#include <carrow.h>
#include <hollin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/content/content_directory.h"
#include "sim/content/sequencer_midi_link.h"
#include "sim/content/simulator.h"
#include "sim/content/virtual_ble_link.h"
#include "sim/content/virtual_midi_link.h"
#include "sim/content_tcp/content_tcp_role.h"
#include "tools/groovebox-host/capture.h"
#include "tools/groovebox-host/examples.h"
#include "tools/groovebox-host/midi_host.h"
#include "tools/groovebox-host/progress.h"
#include "tools/groovebox-host/results.h"
#include "tools/groovebox-host/transfer_watch.h"
#include "tools/groovebox-host/update_command.h"

namespace fs = std::filesystem;
namespace sc = sim::content;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr std::chrono::seconds kSilence{60};

const char* kUsage =
    "usage: groovebox-host <command> ...\n"
    "\n"
    "  list [--simulator [--sequencer]] [--scan SECONDS]\n"
    "                                             list the MIDI devices and the BLE MIDI peripherals\n"
    "                                             a Bluetooth scan finds (default 3 seconds)\n"
    "  example <type> <dir> [--number N]          write example content of a type into dir\n"
    "  send <type> <dir> --number N [target]      send a content directory to the instrument\n"
    "  fetch <type> <dest> --number N [--uuid U] [target]\n"
    "                                             fetch content into dest (it lands in dest/<UUID>)\n"
    "  verify <type> <sent> <fetched>             compare two content directories\n"
    "  simulate push <type> --number N --slots S <dest>\n"
    "                                             the built-in instrument pushes its slot to the host\n"
    "  simulate request <type> --number N --slots S <src>\n"
    "                                             the built-in instrument asks the host for content\n"
    "  roundtrip [--work DIR] [--wifi|--ble|--sequencer]\n"
    "                                             the main job: example content of every type sent to\n"
    "                                             the built-in instrument, fetched back and verified;\n"
    "                                             with --wifi over the TCP link to the instrument's\n"
    "                                             TCP server on loopback instead of MIDI, with --ble\n"
    "                                             over BLE MIDI to a virtual peripheral, with\n"
    "                                             --sequencer through the ALSA sequencer\n";

const char* kUsageNotes =
    "\n"
    "%s"
    "\n"
    "  <type> is project, sound, element or waveform. --verbose shows the libraries'\n"
    "  diagnostic lines.\n"
    "  target: --device NAME-or-ID (default: the first \"native\" device), or\n"
    "          --simulator[=SLOTS] for the built-in instrument on a virtual MIDI device\n"
    "          (its slots kept in the directory SLOTS when given); with --ble, on a\n"
    "          virtual BLE MIDI peripheral instead (the main job too); with --sequencer,\n"
    "          as a client of the ALSA sequencer (libhollin then uses the sequencer,\n"
    "          RAV_MIDI_BACKEND=alsa). A BLE device is found by a Bluetooth scan first.\n";

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // "--name" -> value ("" for a bare flag)
  bool has(const std::string& name) const { return options.count(name) > 0; }
  std::string get(const std::string& name, const std::string& fallback = "") const {
    auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
  }
};

Args parse(int argc, char** argv, int from) {
  static const char* kWithValue[] = {"--number", "--uuid",    "--device",       "--slots",
                                     "--work",   "--seconds", "--virtual-file", "--speed", "--scan"};
  Args a;
  for (int i = from; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      a.positional.push_back(arg);
      continue;
    }
    auto eq = arg.find('=');
    if (eq != std::string::npos) {
      a.options[arg.substr(0, eq)] = arg.substr(eq + 1);
      continue;
    }
    bool takesValue = false;
    for (const char* name : kWithValue) takesValue |= arg == name;
    a.options[arg] = takesValue && i + 1 < argc ? argv[++i] : "";
  }
  return a;
}

std::optional<sc::FileType> typeNamed(const std::string& name) {
  for (sc::FileType t : {sc::FileType::Project, sc::FileType::Sound, sc::FileType::Element, sc::FileType::Waveform})
    if (name == sc::fileTypeName(t)) return t;
  return std::nullopt;
}

std::optional<std::uint16_t> numberFrom(const Args& a) {
  std::string text = a.get("--number");
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 5) return std::nullopt;
  unsigned long n = std::stoul(text);
  if (n > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

int usage(const std::string& why) {
  std::fprintf(stderr, "groovebox-host: %s\n\n%s%s", why.c_str(), kUsage, host::kCaptureUsage);
  std::fprintf(stderr, kUsageNotes, host::kUpdateUsage);
  return kExitUsage;
}

int failed(const std::string& why) {
  std::printf("failed: %s\n", why.c_str());
  return kExitFailed;
}

// ---- the instrument: a real device, or the simulator on a virtual one -------

// The built-in instrument, on a virtual MIDI device, (ble) a virtual BLE
// MIDI peripheral, or (sequencer) as a client of the ALSA sequencer.
// Created before libhollin is prepared, so that libhollin opens the systems
// in which it lives.
struct BuiltInInstrument {
  sc::ContentSimulator simulator;
  std::unique_ptr<sc::VirtualMidiLink> link;
  std::unique_ptr<sc::VirtualBleLink> bleLink;
  std::unique_ptr<sc::SequencerMidiLink> sequencerLink;

  static std::unique_ptr<BuiltInInstrument> start(const std::string& slots, bool ble, bool sequencer,
                                                  std::string* error) {
    setenv("RAV_MIDI_BACKEND", sequencer ? "alsa" : "virtual", 1);
    setenv("RAV_BLE_BACKEND", "virtual", 1);
    auto b = std::make_unique<BuiltInInstrument>();
    if (!slots.empty() && !b->simulator.mirrorTo(slots, error)) return nullptr;
    if (sequencer) {
      b->sequencerLink = sc::SequencerMidiLink::open(b->simulator, error);
      if (!b->sequencerLink) return nullptr;
    } else if (ble) {
      b->bleLink = std::make_unique<sc::VirtualBleLink>(
          b->simulator, plat::ble::virt::VirtualBle::shared(),
          plat::ble::virt::VirtualPeripheralConfig{.name = sc::VirtualBleLink::kDefaultName, .writeLength = 182,
                                                   .notificationLength = 182});
    } else {
      b->link = std::make_unique<sc::VirtualMidiLink>(b->simulator);
    }
    return b;
  }
  // What the host looks for in its device list: the virtual device's id, or
  // the sequencer client's name (its references are libhollin's own).
  std::string deviceId() const {
    return sequencerLink ? sequencerLink->deviceName() : bleLink ? bleLink->deviceId() : link->deviceId();
  }
};

struct Session {
  std::unique_ptr<BuiltInInstrument> instrument;
  std::unique_ptr<host::MidiHost> midi;  // declared after: closed first
};

// Opens libhollin and connects the target the arguments name.
std::optional<Session> openSession(const Args& a, bool forceSimulator, std::string* error) {
  Session s;
  if (forceSimulator || a.has("--simulator")) {
    std::string slots = forceSimulator ? a.get("--slots") : a.get("--simulator");
    s.instrument = BuiltInInstrument::start(slots, a.has("--ble"), a.has("--sequencer"), error);
    if (!s.instrument) return std::nullopt;
  }
  s.midi = std::make_unique<host::MidiHost>();
  std::string wanted = s.instrument ? s.instrument->deviceId() : a.get("--device");
  if (!wanted.empty() && !s.midi->find(wanted)) s.midi->scanForBle(std::chrono::seconds(10), wanted);
  auto device = s.midi->find(wanted);
  if (!device) {
    *error = wanted.empty() ? "no \"native\" MIDI device found" : "no MIDI device named \"" + wanted + "\"";
    return std::nullopt;
  }
  if (!s.midi->connect(*device, error)) return std::nullopt;
  std::printf("connected to \"%s\" (%s)\n", device->name.c_str(), device->id.c_str());
  host::installCallbacks();
  return s;
}

// The built-in instrument behind its TCP server on loopback, for the WiFi
// link (libhollin is not involved).
struct BuiltInWiFiInstrument {
  sc::ContentSimulator simulator;
  std::unique_ptr<sc::ContentTcpServer> server;

  static std::unique_ptr<BuiltInWiFiInstrument> start(std::string* error) {
    auto b = std::make_unique<BuiltInWiFiInstrument>();
    b->server = std::make_unique<sc::ContentTcpServer>(b->simulator);
    if (!b->server->start(error)) return nullptr;
    return b;
  }
};

// ---- transfers --------------------------------------------------------------

// Where a transfer goes: the MIDI connection libhollin holds, or a WiFi
// link to an address and port.
struct Route {
  bool wifi = false;
  std::string address;
  int port = 0;
};

struct Counts {
  int sounds = 0, elements = 0, waveforms = 0, samples = 0;
};

int countNumbered(const fs::path& dir, const char* stem) {
  int n = 0;
  while (fs::exists(dir / (stem + std::to_string(n) + ".xml"))) ++n;
  return n;
}

Counts countPieces(const fs::path& dir, sc::FileType type) {
  Counts c;
  c.samples = countNumbered(dir, "sample");
  c.waveforms = type == sc::FileType::Waveform ? 1 : countNumbered(dir, "waveform");
  c.elements = type == sc::FileType::Element ? 1 : type == sc::FileType::Project ? countNumbered(dir, "element") : 0;
  c.sounds = type == sc::FileType::Sound ? 1 : type == sc::FileType::Project ? countNumbered(dir, "sound") : 0;
  return c;
}

struct Outcome {
  bool ok = false;
  int result = -1;
  int contentNumber = 0;
  double seconds = 0;
};

Outcome finish(host::TransferWatch& watch, const std::string& label, int started,
               std::chrono::steady_clock::time_point t0) {
  Outcome o;
  if (started != 0) {
    o.result = started;
    std::printf("%s: not started: %s (result %d)\n", label.c_str(), host::resultInWords(started).c_str(), started);
    return o;
  }
  host::Progress progress(label);
  host::TransferEnd end = watch.waitForEnd(progress, kSilence);
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!end.ended) {
    std::printf("%s: no word from the library for %lld seconds\n", label.c_str(),
                static_cast<long long>(kSilence.count()));
    return o;
  }
  o.result = end.result;
  o.contentNumber = end.contentNumber;
  o.ok = end.result == CARROW_RESULT_SUCCESS;
  std::printf("%s: %s (result %d) in %.2f s\n", label.c_str(), host::resultInWords(end.result).c_str(), end.result,
              o.seconds);
  for (const std::string& p : watch.problems()) {
    std::printf("%s: callback problem: %s\n", label.c_str(), p.c_str());
    o.ok = false;
  }
  return o;
}

Outcome sendDirectory(sc::FileType type, std::uint16_t number, const fs::path& dir, const Route& route = {}) {
  Counts c = countPieces(dir, type);
  host::sendWatch().reset();
  auto t0 = std::chrono::steady_clock::now();
  const auto t = static_cast<std::uint8_t>(type);
  int started = route.wifi ? CarrowSendFilesViaWiFi(t, number, dir.c_str(), c.sounds, c.elements, c.waveforms,
                                                    c.samples, route.address.c_str(), route.port)
                           : CarrowSendFiles(t, number, dir.c_str(), c.sounds, c.elements, c.waveforms, c.samples);
  return finish(host::sendWatch(), std::string("sending ") + sc::fileTypeName(type), started, t0);
}

// The entry below dest that a receive made or replaced last (not "tmp").
std::optional<fs::path> newestEntry(const fs::path& dest) {
  std::optional<fs::path> best;
  fs::file_time_type bestTime;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dest, ec)) {
    if (!e.is_directory() || e.path().filename() == "tmp") continue;
    auto t = e.last_write_time(ec);
    if (!best || t > bestTime) {
      best = e.path();
      bestTime = t;
    }
  }
  return best;
}

Outcome fetchInto(sc::FileType type, std::uint16_t number, const fs::path& dest, const std::string& uuid,
                  const Route& route = {}) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  host::receiveWatch().reset();
  auto t0 = std::chrono::steady_clock::now();
  const auto t = static_cast<std::uint8_t>(type);
  int started = route.wifi ? CarrowRequestFilesViaWiFi(t, number, dest.c_str(), uuid.c_str(), route.address.c_str(),
                                                       route.port)
                           : CarrowRequestFiles(t, number, dest.c_str(), uuid.c_str());
  return finish(host::receiveWatch(), std::string("fetching ") + sc::fileTypeName(type), started, t0);
}

// ---- commands ---------------------------------------------------------------

int commandList(const Args& a) {
  std::unique_ptr<BuiltInInstrument> instrument;
  std::string error;
  if (a.has("--simulator") &&
      !(instrument = BuiltInInstrument::start(a.get("--simulator"), a.has("--ble"), a.has("--sequencer"), &error)))
    return failed(error);
  const std::string scan = a.get("--scan", "3");
  if (scan.empty() || scan.size() > 4 || scan.find_first_not_of("0123456789") != std::string::npos)
    return usage("--scan needs a number of seconds");
  host::MidiHost midi;
  midi.scanForBle(std::chrono::seconds(std::stoi(scan)));
  auto devices = midi.devices();
  if (devices.empty()) std::printf("no MIDI devices\n");
  for (const auto& d : devices) std::printf("%-32s %-36s %s\n", d.name.c_str(), d.id.c_str(), d.type.c_str());
  return kExitOk;
}

int commandExample(const Args& a) {
  if (a.positional.size() != 2) return usage("example needs a type and a directory");
  auto type = typeNamed(a.positional[0]);
  if (!type) return usage("unknown type \"" + a.positional[0] + "\"");
  std::uint16_t number = numberFrom(a).value_or(*type == sc::FileType::Project ? 1 : 300);
  std::string error;
  if (!host::writeExample(*type, number, a.positional[1], &error)) return failed(error);
  std::printf("example %s %u written to %s\n", sc::fileTypeName(*type), number, a.positional[1].c_str());
  return kExitOk;
}

int commandSend(const Args& a) {
  if (a.positional.size() != 2) return usage("send needs a type and a directory");
  auto type = typeNamed(a.positional[0]);
  auto number = numberFrom(a);
  if (!type || !number) return usage("send needs a known type and --number N");
  std::string error;
  auto session = openSession(a, false, &error);
  if (!session) return failed(error);
  Outcome o = sendDirectory(*type, *number, a.positional[1]);
  if (o.ok && (*type == sc::FileType::Sound || *type == sc::FileType::Element))
    std::printf("the instrument stored the %s as number %d\n", sc::fileTypeName(*type), o.contentNumber);
  return o.ok ? kExitOk : kExitFailed;
}

int commandFetch(const Args& a) {
  if (a.positional.size() != 2) return usage("fetch needs a type and a destination");
  auto type = typeNamed(a.positional[0]);
  auto number = numberFrom(a);
  if (!type || !number) return usage("fetch needs a known type and --number N");
  std::string uuid = a.get("--uuid");
  if (*type == sc::FileType::Project && uuid.empty()) uuid = host::randomUuidText();
  std::string error;
  auto session = openSession(a, false, &error);
  if (!session) return failed(error);
  fs::path dest = a.positional[1];
  Outcome o = fetchInto(*type, *number, dest, uuid);
  if (!o.ok) return kExitFailed;
  auto where = *type == sc::FileType::Project ? std::optional<fs::path>(dest / uuid) : newestEntry(dest);
  if (where) std::printf("content written to %s\n", where->c_str());
  return kExitOk;
}

int verifyDirectories(sc::FileType type, const fs::path& sent, const fs::path& fetched) {
  std::string error;
  auto a = sc::readContentDirectory(sent, type, &error);
  if (!a) return failed("cannot read " + sent.string() + ": " + error);
  auto b = sc::readContentDirectory(fetched, type, &error);
  if (!b) return failed("cannot read " + fetched.string() + ": " + error);
  auto diffs = sc::compareBundles(*a, *b);
  // Data files byte for byte, by name, as a second look beside the values.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sent, ec)) {
    if (e.path().extension() != ".bin") continue;
    fs::path other = fetched / e.path().filename();
    std::ifstream x(e.path(), std::ios::binary), y(other, std::ios::binary);
    std::string dx((std::istreambuf_iterator<char>(x)), {}), dy((std::istreambuf_iterator<char>(y)), {});
    if (!y || dx != dy) diffs.push_back(e.path().filename().string() + " is not the same in " + fetched.string());
  }
  for (const std::string& d : diffs) std::printf("mismatch: %s\n", d.c_str());
  if (!diffs.empty()) return kExitFailed;
  std::printf("verified %s: %zu samples, %zu waveforms, %zu elements, %zu sounds%s; data files identical, "
              "description values equal\n",
              sc::fileTypeName(type), a->samples.size(), a->waveforms.size(), a->elements.size(), a->sounds.size(),
              a->project ? ", the project" : "");
  return kExitOk;
}

int commandVerify(const Args& a) {
  if (a.positional.size() != 3) return usage("verify needs a type and two directories");
  auto type = typeNamed(a.positional[0]);
  if (!type) return usage("unknown type \"" + a.positional[0] + "\"");
  return verifyDirectories(*type, a.positional[1], a.positional[2]);
}

int commandSimulate(const Args& a) {
  if (a.positional.size() != 3) return usage("simulate needs push or request, a type and a directory");
  const std::string& what = a.positional[0];
  auto type = typeNamed(a.positional[1]);
  auto number = numberFrom(a);
  if ((what != "push" && what != "request") || !type || !number || a.get("--slots").empty())
    return usage("simulate push|request <type> --number N --slots S <dir>");
  std::string error;
  auto session = openSession(a, true, &error);
  if (!session) return failed(error);
  sc::ContentSimulator& sim = session->instrument->simulator;
  fs::path dir = a.positional[2];
  auto t0 = std::chrono::steady_clock::now();
  if (what == "push") {
    if (!sim.slot(*type, *number)) return failed("the instrument's slot " + a.positional[1] + " " + a.get("--number") + " is empty");
    std::error_code ec;
    fs::create_directories(dir, ec);
    host::receiveWatch().reset();
    CarrowPrepareToReceiveFiles(true, dir.c_str());
    sim.startPush(*type, *number);
    Outcome o = finish(host::receiveWatch(), "receiving a push", 0, t0);
    CarrowPrepareToReceiveFiles(false, dir.c_str());
    if (o.ok) {
      auto where = newestEntry(dir.parent_path().empty() ? fs::path(".") : dir.parent_path());
      std::printf("content written to %s\n", where ? where->c_str() : "a sibling named by a new UUID");
    }
    return o.ok ? kExitOk : kExitFailed;
  }
  host::sendWatch().reset();
  CarrowPrepareToSendFiles(true, dir.c_str());
  sim.startRequest(*type, *number);
  Outcome o = finish(host::sendWatch(), "answering a request", 0, t0);
  CarrowPrepareToSendFiles(false, dir.c_str());
  if (o.ok) std::printf("the instrument stored it in slot %s-%u\n", sc::fileTypeName(*type), *number);
  return o.ok ? kExitOk : kExitFailed;
}

// Audio from an input device (tools/groovebox-host/capture.cpp).
int commandCapture(const Args& a) {
  static const char* kKnown[] = {"--list",  "--device",       "--seconds",      "--quiet",
                                 "--speed", "--virtual-file", "--virtual-tone", "--verbose"};
  for (const auto& [name, value] : a.options) {
    bool known = false;
    for (const char* k : kKnown) known |= name == k;
    if (!known) return usage("capture: unknown option " + name);
  }
  if (a.positional.size() > 1) return usage("capture takes at most one file");
  host::CaptureOptions o;
  o.list = a.has("--list");
  o.device = a.get("--device");
  o.quiet = a.has("--quiet");
  o.virtualFile = a.get("--virtual-file");
  o.virtualTone = a.has("--virtual-tone");
  if (a.positional.size() == 1) o.file = a.positional[0];
  auto number = [&](const std::string& name, double* out) {
    const std::string text = a.get(name);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(value >= 0)) return false;
    *out = value;
    return true;
  };
  if (a.has("--seconds")) {
    double seconds = 0;
    if (!number("--seconds", &seconds) || seconds <= 0) return usage("capture: --seconds needs a number above 0");
    o.seconds = seconds;
  }
  if (a.has("--speed") && !number("--speed", &o.speed)) return usage("capture: --speed needs a number, 0 or above");
  if (o.virtualTone && !o.virtualFile.empty()) return usage("capture: --virtual-file or --virtual-tone, not both");
  if (a.has("--virtual-file") && o.virtualFile.empty()) return usage("capture: --virtual-file needs a file");
  if (!o.device.empty() && (o.virtualTone || !o.virtualFile.empty()))
    return usage("capture: --device does not go with the virtual input");
  return host::runCapture(o);
}

// The main job.
int commandRoundTrip(const Args& a) {
  fs::path work = a.get("--work");
  if (work.empty()) work = fs::temp_directory_path() / ("groovebox-roundtrip-" + host::randomUuidText());
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work, ec);
  if (ec) return failed("cannot create " + work.string() + ": " + ec.message());
  const bool wifi = a.has("--wifi");
  if (int(wifi) + int(a.has("--ble")) + int(a.has("--sequencer")) > 1)
    return usage("--wifi, --ble and --sequencer exclude each other");
  const char* over = wifi                   ? "the TCP link"
                     : a.has("--ble")       ? "BLE MIDI"
                     : a.has("--sequencer") ? "MIDI through the ALSA sequencer"
                                            : "MIDI";
  std::printf("main job: content round trips through the built-in instrument over %s, in %s\n", over, work.c_str());

  std::string error;
  std::optional<Session> session;
  std::unique_ptr<BuiltInWiFiInstrument> wifiInstrument;
  Route route;
  if (wifi) {
    wifiInstrument = BuiltInWiFiInstrument::start(&error);
    if (!wifiInstrument) return failed("cannot start the instrument's TCP server: " + error);
    route = {true, sc::ContentTcpServer::address(), wifiInstrument->server->port()};
    std::printf("the instrument listens on %s:%d\n", route.address.c_str(), route.port);
    host::installCallbacks();
  } else {
    session = openSession(a, true, &error);
    if (!session) return failed(error);
  }
  sc::ContentSimulator& sim = wifi ? wifiInstrument->simulator : session->instrument->simulator;

  struct Job {
    sc::FileType type;
    std::uint16_t number;
  };
  const Job jobs[] = {{sc::FileType::Project, 5}, {sc::FileType::Sound, 300}, {sc::FileType::Element, 1200},
                      {sc::FileType::Waveform, 77}};
  int failures = 0;
  for (const Job& job : jobs) {
    const char* name = sc::fileTypeName(job.type);
    std::printf("\n== %s %u\n", name, job.number);
    fs::path sent = work / (std::string("sent-") + name);
    fs::path fetchedParent = work / (std::string("fetched-") + name);
    sc::Bundle example = host::exampleContent(job.type, job.number);
    if (!sc::writeContentDirectory(example, sent, &error)) return failed(error);
    std::printf("example content written to %s\n", sent.c_str());

    Outcome s = sendDirectory(job.type, job.number, sent, route);
    if (!s.ok) {
      ++failures;
      continue;
    }
    if ((job.type == sc::FileType::Sound || job.type == sc::FileType::Element) && s.contentNumber != job.number) {
      std::printf("mismatch: the instrument answered number %d, the send used %u\n", s.contentNumber, job.number);
      ++failures;
    }
    // What the instrument holds must already equal what was sent.
    auto stored = sim.slot(job.type, job.number);
    if (!stored) {
      std::printf("mismatch: the instrument holds nothing in slot %s-%u\n", name, job.number);
      ++failures;
      continue;
    }
    if (example.project) stored->project->uuid = example.project->uuid;  // never travels
    auto held = sc::compareBundles(example, *stored);
    for (const auto& d : held) std::printf("mismatch in the instrument's copy: %s\n", d.c_str());
    failures += held.empty() ? 0 : 1;

    std::string uuid = example.project ? example.project->uuid : sc::uuidText(example.topItem()->uuid);
    Outcome f = fetchInto(job.type, job.number, fetchedParent, uuid, route);
    if (!f.ok) {
      ++failures;
      continue;
    }
    fs::path fetched = fetchedParent / uuid;
    std::printf("fetched content in %s\n", fetched.c_str());
    if (verifyDirectories(job.type, sent, fetched) != kExitOk) ++failures;
  }
  std::printf("\n");
  if (failures) return failed("main job: " + std::to_string(failures) + " round trip(s) did not verify");
  std::printf("main job: verified round trips of a project, a sound, an element and a waveform over %s\n", over);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no command");
  std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    std::printf("%s%s", kUsage, host::kCaptureUsage);
    std::printf(kUsageNotes, host::kUpdateUsage);
    return kExitOk;
  }
  // The firmware commands parse their own arguments.
  const bool firmwareCommand = command == "update" || command == "firmware-example";
  Args a = parse(firmwareCommand ? 0 : argc, argv, 2);
  for (int i = 2; firmwareCommand && i < argc; ++i) {
    if (std::string(argv[i]) == "--verbose") a.options["--verbose"] = "";
  }
  // The libraries' diagnostic lines only with --verbose (or RAV_LOG set).
  if (!a.has("--verbose") && !std::getenv("RAV_LOG")) setenv("RAV_LOG", "quiet", 1);
  try {
    if (command == "list") return commandList(a);
    if (command == "example") return commandExample(a);
    if (command == "send") return commandSend(a);
    if (command == "fetch") return commandFetch(a);
    if (command == "verify") return commandVerify(a);
    if (command == "simulate") return commandSimulate(a);
    if (command == "roundtrip") return commandRoundTrip(a);
    if (command == "update") return host::commandUpdate(argc - 2, argv + 2);
    if (command == "firmware-example") return host::commandFirmwareExample(argc - 2, argv + 2);
    if (command == "capture") return commandCapture(a);
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  return usage("unknown command \"" + command + "\"");
}
