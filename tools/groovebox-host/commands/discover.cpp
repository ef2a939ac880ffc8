// discover: the instruments on the network, through libtolvane's DNS-SD
// discovery (type "_vizud._ure" in domain "local"), with the --wifi value
// that reaches each.
#include <cstdio>

#include "tools/groovebox-host/commands.h"
#include "tools/groovebox-host/wifi_address.h"

namespace host {

// Only describes the subcommand; the network is searched in the returned function, which runs once
// the command was chosen.
Command addDiscoverCommand(CLI::App& app) {
  auto* command = app.add_subcommand("discover", "list the instruments that DNS-SD discovery finds on the network");
  command->footer(
      "Each instrument found is listed with its address and port, and the --wifi value that reaches it. --wifi "
      "also takes the instrument's DNS-SD name, or a host name, with or without :PORT.");
  // Shared with the returned function, because the parser writes the number after this function
  // has ended; 3 stays when the option is absent.
  auto seconds = std::make_shared<int>(3);
  command->add_option("--seconds", *seconds, "how long to look (default 3; each browse lasts 3 seconds)")
      ->type_name("S")
      ->check(wholeSeconds(1));
  return {command, [seconds]() -> int {
            const auto found = discoverInstruments(std::chrono::seconds(*seconds));
            // Finding nothing counts as a failure, so a script can tell it by the exit status.
            if (found.empty()) {
              std::printf("no instrument found by DNS-SD discovery in %d s (is Avahi running, and the instrument on "
                          "this network?)\n",
                          *seconds);
              return kExitFailed;
            }
            // The address and port appear twice: once to read, once as a --wifi value ready to
            // copy.
            for (const WiFiPlace& p : found)
              std::printf("instrument at %s:%d   --wifi %s:%d\n", p.address.c_str(), p.port, p.address.c_str(), p.port);
            return kExitOk;
          }};
}

}  // namespace host
