// serve-ble: the older name of serve --ble, with the options it had.
#include "tools/groovebox-host/commands.h"
#include "tools/groovebox-host/commands/serve_instrument.h"

namespace host {

Command addServeBleCommand(CLI::App& app) {
  auto* command = app.add_subcommand("serve-ble", "the same as serve --ble");
  auto o = std::make_shared<ServeOptions>();
  // Stands in for the --ble flag: it satisfies the check for at least one link and turns on the
  // adapter and name checks in serveUsageProblem. The other links keep their defaults and stay
  // off.
  o->ble = true;
  command->add_option("--adapter", o->bleOptions.adapter, "the adapter it lives on (default hci1)");
  command->add_option("--name", o->bleOptions.name,
                      "the advertised name (default \"Groovebox Sim\"; about 8 characters fit beside the service)");
  command->add_option("--slots", o->slots, "keep the instrument's slots in this directory");
  command->add_option("--firmware", o->firmware, "the firmware file updates are checked against");
  return {command, [command, o]() -> int {
            // Still needed although the link is fixed, since an empty --adapter or --name is
            // refused here.
            if (auto problem = serveUsageProblem(*o)) return usageError(*command, *problem);
            return serveInstrument(*o);
          }};
}

}  // namespace host
