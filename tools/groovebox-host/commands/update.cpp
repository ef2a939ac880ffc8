// update: a firmware update of the instrument over MIDI, over the WiFi link,
// or of the built-in instrument (on its virtual MIDI device, or behind its
// TCP server on loopback). Ctrl-C cancels it.
#include <hollin.h>
#include <praxen.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sim/firmware/firmware_midi.h"
#include "sim/firmware/firmware_simulator.h"
#include "sim/firmware/firmware_tcp_role.h"
#include "tools/groovebox-host/commands.h"
#include "tools/groovebox-host/instrument_probe.h"
#include "tools/groovebox-host/midi_host.h"
#include "tools/groovebox-host/progress.h"
#include "tools/groovebox-host/transfer_watch.h"
#include "tools/groovebox-host/wifi_address.h"

namespace host {

namespace {

constexpr int kDefaultPort = 5000;
// No report from the library for this long ends the wait (its own longest
// timer is 240 s).
constexpr std::chrono::seconds kSilence{300};
namespace sf = sim::firmware;

// ---- what the update reports ------------------------------------------------

struct Event {
  // The type is the library's report code, told apart in watchUpdate; it decides whether value is
  // a state number, a percentage or the final result.
  int type, value;
  std::string message;
};

// Hands reports from the library's callback to the loop in watchUpdate. The mutex guards the
// queue: the callback appends at the back, and the loop takes the whole queue at once, so reports
// keep their order and none is overwritten by a later one.
struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Event> events;

  static Watch& get() {
    static Watch* watch = new Watch();  // the callback may run while the program ends
    return *watch;
  }
  static void callback(int type, int value, const char* message) {
    Watch& w = get();
    std::lock_guard lock(w.mutex);
    // The text is copied into the event, so it no longer depends on the caller's buffer once the
    // callback returns. A null message becomes an empty string, since a std::string must not be
    // built from null.
    w.events.push_back(Event{type, value, message ? message : ""});
    w.changed.notify_all();
  }
};

// Two bars redrawn in place on a terminal; plain lines otherwise.
class UpdateProgress {
 public:
  UpdateProgress() : terminal_(isatty(STDOUT_FILENO) == 1) {}
  void state(int state, const std::string& text) {
    endLine();
    std::printf("state %d: %s\n", state, text.c_str());
    std::fflush(stdout);
    wait_.begin("state " + std::to_string(state) + ": " + text);
  }
  // Between reports: what the update waits for, with the seconds waited.
  void idle() {
    if (!open_) wait_.tick();
  }
  void total(int percent) {
    total_ = percent;
    if (!terminal_ && percent / 10 != shownTotal_ / 10) {
      std::printf("total %d%%\n", percent);
      shownTotal_ = percent;
    }
    draw();
  }
  void block(int percent) {
    block_ = percent;
    draw();
  }
  void line(const std::string& text) {
    endLine();
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }
  void endLine() {
    wait_.clear();
    if (open_) std::printf("\n");
    open_ = false;
  }

 private:
  static std::string bar(int percent) {
    constexpr int kWidth = 25;
    const int filled = percent * kWidth / 100;
    return "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "]";
  }
  void draw() {
    wait_.touch();
    if (!terminal_) return;
    std::printf("\rtotal %s %3d%%   block %s %3d%%", bar(total_).c_str(), total_, bar(block_).c_str(), block_);
    std::fflush(stdout);
    open_ = true;
  }
  bool terminal_;
  bool open_ = false;
  int total_ = 0, block_ = 0, shownTotal_ = -10;
  WaitIndicator wait_;
};

// ---- targets ------------------------------------------------------------------

struct UpdateTarget {
  enum class Kind { Device, WiFi, Simulator, SimulatorWiFi } kind = Kind::Device;
  std::string device;  // name or id
  std::string text;    // --wifi as given
  std::string address;
  int port = kDefaultPort;
  bool accessPoint = false;
};

struct Options {
  std::string file;
  // A sum of the values in parseBlocks: 2 for program and 4 for wave make 6, so the default is
  // both.
  int blocks = 6;
  UpdateTarget target;
};

// Accepts the pair in either order and answers nothing for other text. The --blocks option admits
// just these four spellings, which is why the command can use the result without testing it.
std::optional<int> parseBlocks(const std::string& text) {
  if (text == "program") return 2;
  if (text == "wave") return 4;
  if (text == "program,wave" || text == "wave,program") return 6;
  return std::nullopt;
}

// ---- the update -----------------------------------------------------------------

// Waits for the end, showing what comes; keeps the MIDI connection (the
// instrument comes back as a new device after each reboot); in access-point
// mode resumes at once (the computer is expected to be on the instrument's
// network). Ctrl-C cancels. Answers the result, or nothing when the library
// fell silent.
std::optional<int> watchUpdate(const std::function<void()>& keepConnected, bool accessPoint) {
  Watch& w = Watch::get();
  UpdateProgress progress;
  auto lastEvent = std::chrono::steady_clock::now();
  bool cancelled = false;
  int state = 0;
  for (;;) {
    std::deque<Event> events;
    {
      std::unique_lock lock(w.mutex);
      w.changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return !w.events.empty(); });
      events.swap(w.events);
    }
    for (const Event& e : events) {
      lastEvent = std::chrono::steady_clock::now();
      switch (e.type) {
        case 1: state = e.value; break;
        case 6: progress.state(state, e.message); break;
        case 4: progress.total(e.value); break;
        case 5: progress.block(e.value); break;
        case 7: progress.line("link error: " + e.message); break;
        case 2:
          progress.line("the instrument is rebooting into its loader in access-point mode; resuming once it "
                        "can be reached");
          if (accessPoint) PraxenResumeUpdating();
          break;
        case 3:
          progress.endLine();
          return e.value;
        default: break;
      }
    }
    if (interrupted() && !cancelled) {
      progress.line("cancelling the update");
      PraxenCancelUpdating();
      cancelled = true;
    }
    if (keepConnected) keepConnected();
    progress.idle();
    if (std::chrono::steady_clock::now() - lastEvent > kSilence) {
      progress.line("no word from the firmware update for " + std::to_string(kSilence.count()) +
                    " seconds; cancelling it");
      PraxenCancelUpdating();
      lastEvent = std::chrono::steady_clock::now();
      if (cancelled) return std::nullopt;
      cancelled = true;
    }
  }
}

std::string startText(int code) {
  switch (code) {
    case PRAXEN_START_ALREADY_RUNNING: return "an update is already running";
    case PRAXEN_START_NO_FILE: return "no file at that path";
    case PRAXEN_START_NOT_CONNECTED: return "no instrument connected";
    case PRAXEN_START_SEND_FAILED: return "the first identity request could not be handed over";
    case PRAXEN_START_INVALID_ARGUMENT: return "invalid arguments";
    case PRAXEN_START_FILE_UNREADABLE: return "the firmware file cannot be read";
    case PRAXEN_START_NOT_A_FILE: return "not a regular file";
    case PRAXEN_START_FILE_EMPTY: return "the firmware file is empty";
    case PRAXEN_START_FILE_MALFORMED:
      return "not a firmware file the update could finish (a block name unknown or empty, a header cut short or "
             "without data, or more data announced than the file holds)";
    case PRAXEN_START_NOTHING_TO_SEND: return "the firmware file holds no Installer block, or none of the blocks asked for";
    default: return "refused";
  }
}

// The firmware file the update runs from, for the refusals of a start.
std::string& updateFile() {
  static std::string file;
  return file;
}

int finishUpdate(int started, const std::function<void()>& keepConnected, bool accessPoint) {
  if (started != PRAXEN_START_OK) return failed("the update did not start: " + updateFile() + ": " +
                                                startText(started) + " (start code " + std::to_string(started) + ")");
  const auto result = watchUpdate(keepConnected, accessPoint);
  if (!result) return failed("the firmware update did not end");
  std::printf("update: %s (result %d)\n", PraxenResultText(*result), *result);
  return *result == PRAXEN_RESULT_COMPLETED ? kExitOk : kExitFailed;
}

}  // namespace

namespace {

int runUpdate(const Options* options) {
  if (::access(options->file.c_str(), R_OK) != 0)
    return failed("cannot read " + options->file + ": " + std::strerror(errno));
  // Ctrl-C cancels the update; a second one waits for the cancel too.
  catchInterrupt(false);
  updateFile() = options->file;
  const UpdateTarget& target = options->target;
  const char* file = options->file.c_str();
  const auto t0 = std::chrono::steady_clock::now();
  auto took = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };

  if (target.kind == UpdateTarget::Kind::WiFi) {
    // Host names and discovered names as every command takes them.
    std::string error;
    const auto place = resolveWiFi(target.text, &error);
    if (!place) return failed(error);
    std::printf("updating the instrument at %s:%d over the WiFi link\n", place->address.c_str(), place->port);
    return finishUpdate(PraxenStartUpdatingViaWiFi(file, options->blocks, place->address.c_str(), place->port,
                                                   target.accessPoint ? 1 : 0, &Watch::callback),
                        nullptr, target.accessPoint);
  }
  if (target.kind == UpdateTarget::Kind::SimulatorWiFi) {
    sf::FirmwareSimulator simulator(sf::Transport::Tcp, options->file);
    sf::FirmwareTcpServer server(simulator);
    std::string error;
    if (!server.start(&error)) return failed("cannot start the instrument's TCP server: " + error);
    std::printf("updating the built-in instrument at %s:%d over the TCP link\n", server.address(), server.port());
    const int exit = finishUpdate(PraxenStartUpdatingViaWiFi(file, options->blocks, server.address(), server.port(),
                                                             0, &Watch::callback),
                                  nullptr, false);
    std::printf("the instrument stored, in %.1f s:\n%s", took(), simulator.report().c_str());
    std::printf("the instrument received %llu messages\n", static_cast<unsigned long long>(simulator.counts().received));
    return exit;
  }

  // Over MIDI: the built-in instrument's device lives in the virtual MIDI
  // system, which libhollin must open.
  std::unique_ptr<sf::FirmwareSimulator> simulator;
  std::unique_ptr<sf::FirmwareOnVirtualMidi> instrument;
  if (target.kind == UpdateTarget::Kind::Simulator) {
    setenv("RAV_MIDI_BACKEND", "virtual", 1);
    simulator = std::make_unique<sf::FirmwareSimulator>(sf::Transport::Midi, options->file);
    instrument = std::make_unique<sf::FirmwareOnVirtualMidi>(*simulator);
  }
  MidiHost midi;
  const std::string wanted = instrument ? instrument->link().deviceName() : target.device;
  std::string error;
  auto device = wanted.empty() ? theInstrument(midi, &error) : midi.find(wanted);
  if (!device) return failed(wanted.empty() ? error : "no MIDI device named \"" + wanted + "\"");
  if (!midi.connect(*device, &error)) return failed(error);
  std::printf("updating \"%s\" (%s) over MIDI\n", device->name.c_str(), device->id.c_str());
  // The instrument leaves at each reboot and comes back as a new device of
  // the same name: connect to it again.
  const std::string name = device->name;
  auto keepConnected = [&midi, name] {
    if (HollinGetConnectedDeviceName() != nullptr) return;
    if (auto again = midi.find(name)) {
      std::string ignored;
      if (midi.connect(*again, &ignored)) std::printf("connected to \"%s\" (%s) again\n", name.c_str(), again->id.c_str());
    }
  };
  const int exit = finishUpdate(PraxenStartUpdatingViaMidi(file, options->blocks, &Watch::callback), keepConnected,
                                false);
  if (simulator) {
    std::printf("the instrument stored, in %.1f s:\n%s", took(), simulator->report().c_str());
    std::printf("the instrument received %llu messages\n",
                static_cast<unsigned long long>(simulator->counts().received));
  }
  return exit;
}

}  // namespace

Command addUpdateCommand(CLI::App& app) {
  auto* command = app.add_subcommand("update", "update the instrument's firmware from a firmware file");
  command->footer(
      "A target: --device NAME-or-ID (a MIDI device; default: the one that answers the Identity Request as the "
      "instrument), --wifi ADDRESS[:PORT] or NAME [--access-point] (the instrument's TCP server: an address, a host "
      "name or the name discovery finds; port 5000 by default), --simulator (the built-in instrument "
      "on a virtual MIDI device) or --simulator-wifi (the built-in instrument behind its TCP server on loopback). "
      "Ctrl-C cancels the update.");
  auto o = std::make_shared<Options>();
  auto blocks = std::make_shared<std::string>();
  command->add_option("file", o->file, "the firmware file")->required();
  command->add_option("--blocks", *blocks, "the blocks after the Installer (default: program,wave)")
      ->type_name("program|wave|program,wave")
      ->check([](const std::string& text) {
        return parseBlocks(text) ? std::string() : "takes program, wave or program,wave, not \"" + text + "\"";
      });
  auto* device = command->add_option("--device", o->target.device, "MIDI device name or id");
  auto* wifi = command->add_option("--wifi", o->target.address, "the instrument's TCP server")
                   ->type_name("ADDRESS[:PORT]|NAME")
                   ->check([](const std::string& text) {
                     return wifiSyntaxProblem(text);
                   });
  auto* accessPoint = command->add_flag("--access-point", o->target.accessPoint,
                                        "the instrument reboots into its loader in access-point mode");
  auto flags = std::make_shared<std::pair<bool, bool>>();  // --simulator, --simulator-wifi; kept by the run
  auto* simulator = command->add_flag("--simulator", flags->first, "the built-in instrument on a virtual MIDI device");
  auto* simulatorWiFi =
      command->add_flag("--simulator-wifi", flags->second, "the built-in instrument behind its TCP server");
  return {command, [command, o, blocks, flags, device, wifi, accessPoint, simulator, simulatorWiFi]() -> int {
            const std::size_t targets = device->count() + wifi->count() + simulator->count() + simulatorWiFi->count();
            if (targets > 1) return usageError(*command, "update takes one target");
            if (accessPoint->count() && !wifi->count()) return usageError(*command, "--access-point goes with --wifi");
            if (!blocks->empty()) o->blocks = *parseBlocks(*blocks);
            if (wifi->count()) {
              o->target.text = o->target.address;
              o->target.kind = UpdateTarget::Kind::WiFi;
            } else if (simulator->count()) {
              o->target.kind = UpdateTarget::Kind::Simulator;
            } else if (simulatorWiFi->count()) {
              o->target.kind = UpdateTarget::Kind::SimulatorWiFi;
            }
            return runUpdate(o.get());
          }};
}

}  // namespace host
