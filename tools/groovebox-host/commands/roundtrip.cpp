// roundtrip: the main job. Example content of every type sent to the
// built-in instrument, compared with what the instrument holds, fetched
// back and verified; over MIDI, with --wifi over the TCP link to the
// instrument's TCP server on loopback, or with --ble over BLE MIDI to the
// instrument as a virtual BLE MIDI peripheral.
//
// It works in a folder of its own that it creates: below --work DIR (kept),
// or in the temporary folder (removed at the end unless --keep). Nothing it
// did not create is ever removed.
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/content/content_directory.h"
#include "tools/groovebox-host/commands.h"
#include "tools/groovebox-host/content_check.h"
#include "tools/groovebox-host/examples.h"
#include "tools/groovebox-host/target.h"

namespace host {

namespace fs = std::filesystem;
namespace sc = sim::content;

namespace {

struct RoundTripOptions {
  std::string work;
  bool keep = false;
  bool wifi = false;
  bool ble = false;
  bool sequencer = false;
};

// A new folder "groovebox-roundtrip-XXXXXX" below parent.
std::optional<fs::path> newScratchFolder(const fs::path& parent, std::string* error) {
  std::string pattern = (parent / "groovebox-roundtrip-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    *error = "cannot create a folder in " + parent.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return fs::path(pattern);
}

// One type's round trip; answers the number of failures. interrupted: set
// when a transfer was cancelled after Ctrl-C.
int roundTrip(sc::ContentSimulator& sim, const Route& route, const fs::path& work, sc::FileType type,
              std::uint16_t number, bool* interrupted) {
  const char* name = sc::fileTypeName(type);
  std::printf("\n== %s %u\n", name, number);
  const fs::path sent = work / (std::string("sent-") + name);
  const fs::path fetchedParent = work / (std::string("fetched-") + name);
  sc::Bundle example = exampleContent(type, number);
  std::string error;
  if (!sc::writeContentDirectory(example, sent, &error)) {
    failed(error);
    return 1;
  }
  std::printf("example content written to %s\n", sent.c_str());

  Outcome s = sendDirectory(type, number, sent, route);
  *interrupted = s.interrupted;
  if (!s.ok) return 1;
  int failures = 0;
  if ((type == sc::FileType::Sound || type == sc::FileType::Element) && s.contentNumber != number) {
    std::printf("mismatch: the instrument answered number %d, the send used %u\n", s.contentNumber, number);
    ++failures;
  }
  // What the instrument holds must already equal what was sent.
  auto stored = sim.slot(type, number);
  if (!stored) {
    std::printf("mismatch: the instrument holds nothing in slot %s-%u\n", name, number);
    return failures + 1;
  }
  if (example.project) stored->project->uuid = example.project->uuid;  // never travels
  auto held = sc::compareBundles(example, *stored);
  for (const auto& d : held) std::printf("mismatch in the instrument's copy: %s\n", d.c_str());
  failures += held.empty() ? 0 : 1;

  const std::string uuid = example.project ? example.project->uuid : sc::uuidText(example.topItem()->uuid);
  Outcome f = fetchInto(type, number, fetchedParent, uuid, route);
  *interrupted = f.interrupted;
  if (!f.ok) return failures + 1;
  const fs::path fetched = fetchedParent / uuid;
  std::printf("fetched content in %s\n", fetched.c_str());
  if (verifyDirectories(type, sent, fetched) != kExitOk) ++failures;
  return failures;
}

int run(const RoundTripOptions& o) {
  std::string error;
  fs::path parent = o.work.empty() ? fs::temp_directory_path() : fs::path(o.work);
  if (!o.work.empty()) {
    CreatedFolder created = createFolder(parent);
    if (!created.ok) return failed(created.error);
  }
  auto work = newScratchFolder(parent, &error);
  if (!work) return failed(error);
  const bool removeAtEnd = o.work.empty() && !o.keep;
  const char* over = o.wifi        ? "the TCP link"
                     : o.ble       ? "BLE MIDI"
                     : o.sequencer ? "MIDI through the ALSA sequencer"
                                   : "MIDI";
  std::printf("main job: content round trips through the built-in instrument over %s, in %s\n", over,
              work->c_str());

  catchInterrupt();
  int failures = 0;
  bool interruptedNow = false;
  std::string skipped;
  {
    TargetOptions options;
    options.simulator = true;
    if (o.wifi) options.wifi = "";
    options.ble = o.ble;
    options.sequencer = o.sequencer;
    auto target = Target::open(options, &error);
    if (!target) {
      skipped = error;
    } else {
      const struct {
        sc::FileType type;
        std::uint16_t number;
      } jobs[] = {{sc::FileType::Project, 5}, {sc::FileType::Sound, 300}, {sc::FileType::Element, 1200},
                  {sc::FileType::Waveform, 77}};
      for (const auto& job : jobs) {
        if (interrupted()) {
          interruptedNow = true;
          break;
        }
        failures += roundTrip(*target->simulator(), target->route(), *work, job.type, job.number, &interruptedNow);
        if (interruptedNow) break;
      }
      std::printf("\n");
    }
  }
  if (removeAtEnd) {
    std::error_code ec;
    fs::remove_all(*work, ec);
  } else {
    std::printf("the main job's files are in %s\n", work->c_str());
  }
  if (!skipped.empty()) return failed("main job over " + std::string(over) + " skipped, nothing was sent: " + skipped);
  if (interruptedNow) {
    failed(std::string("main job interrupted: the transfer was cancelled") +
           (removeAtEnd ? " and the work folder removed" : ""));
    return kExitInterrupted;
  }
  if (failures) return failed("main job: " + std::to_string(failures) + " round trip(s) did not verify");
  std::printf("main job: verified round trips of a project, a sound, an element and a waveform over %s\n", over);
  return kExitOk;
}

}  // namespace

Command addRoundTripCommand(CLI::App& app) {
  auto* command = app.add_subcommand(
      "roundtrip",
      "the main job: example content of every type sent to the built-in instrument, fetched back and verified");
  auto o = std::make_shared<RoundTripOptions>();
  command->add_option("--work", o->work,
                      "work in a new folder below DIR (created when missing), kept at the end; without it the "
                      "work folder is a new temporary one, removed at the end")
      ->type_name("DIR");
  command->add_flag("--keep", o->keep, "keep the temporary work folder");
  auto* wifi =
      command->add_flag("--wifi", o->wifi, "over the TCP link to the instrument's TCP server on loopback, not MIDI");
  auto* ble = command->add_flag("--ble", o->ble, "over BLE MIDI to the instrument as a virtual BLE MIDI peripheral")
                   ->excludes(wifi);
  command->add_flag("--sequencer", o->sequencer, "through the ALSA sequencer to the instrument as a sequencer client")
      ->excludes(wifi)
      ->excludes(ble);
  return {command, [o]() -> int { return run(*o); }};
}

}  // namespace host
