// list: the MIDI devices libhollin sees (with --simulator, the built-in
// instrument's virtual one among them).
#include <chrono>
#include <cstdio>

#include "tools/groovebox-host/commands.h"
#include "tools/groovebox-host/instrument_probe.h"
#include "tools/groovebox-host/target.h"

namespace host {

Command addListCommand(CLI::App& app) {
  auto* command = app.add_subcommand("list", "list the MIDI devices and the BLE MIDI peripherals a scan finds");
  // Both are shared with the returned function, because the parser fills them after this one has
  // returned.
  auto target = std::make_shared<TargetOptions>();
  auto scan = std::make_shared<int>(3);
  addSimulatorOptions(command, target.get(), false);
  // 0 seconds is allowed here, whereas discover asks for at least 1.
  command->add_option("--scan", *scan, "seconds of the Bluetooth scan (default 3)")
      ->type_name("SECONDS")
      ->check(wholeSeconds(0));
  return {command, [command, target, scan]() -> int {
            if (auto problem = targetOptionsProblem(*target); !problem.empty()) return usageError(*command, problem);
            std::string error;
            auto open = Target::open(*target, &error, false);
            if (!open) return failed(error);
            // Comes before the probe and the listing, so that peripherals found by the scan can
            // show up in both.
            open->midi()->scanForBle(std::chrono::seconds(*scan));
            // The devices that answer the Identity Request as the instrument
            // are marked.
            const ProbeResult probe = findInstruments(*open->midi());
            auto devices = open->midi()->devices();
            // An empty list is still a valid answer, so the status stays 0.
            if (devices.empty()) std::printf("no MIDI devices\n");
            for (const auto& d : devices) {
              bool instrument = false;
              // Compared by id, as two devices can bear the same name; one match among the
              // instruments is enough for the mark.
              for (const Device& i : probe.instruments) instrument |= i.id == d.id;
              // The minimum widths line up the columns; a longer name or id is printed whole and
              // pushes the rest to the right.
              std::printf("%-32s %-36s %-8s%s\n", d.name.c_str(), d.id.c_str(), d.type.c_str(),
                          instrument ? " instrument" : "");
            }
            return kExitOk;
          }};
}

}  // namespace host
