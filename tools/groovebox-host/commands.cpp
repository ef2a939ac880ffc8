/*
 * Adds each subcommand to the app and gathers the results; a braced list is evaluated left to
 * right, so its order is the order of adding.
 */
#include "tools/groovebox-host/commands.h"

namespace host {

std::vector<Command> addCommands(CLI::App& app) {
  return {
      addListCommand(app),    addExampleCommand(app),   addSendCommand(app),
      addFetchCommand(app),   addVerifyCommand(app),    addSimulateCommand(app),
      addRoundTripCommand(app), addUpdateCommand(app),  addFirmwareExampleCommand(app),
      addCaptureCommand(app),   addServeCommand(app),     addServeBleCommand(app),
      addDiscoverCommand(app),
  };
}

}  // namespace host
