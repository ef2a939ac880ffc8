// Every command of groovebox-host, one file each in commands/. A new
// command is its file with an add...Command function, one line in the list
// in commands.cpp, and its source in CMakeLists.txt.
#pragma once

#include <vector>

#include "tools/groovebox-host/command.h"

namespace host {

Command addListCommand(CLI::App& app);
Command addExampleCommand(CLI::App& app);
Command addSendCommand(CLI::App& app);
Command addFetchCommand(CLI::App& app);
Command addVerifyCommand(CLI::App& app);
Command addSimulateCommand(CLI::App& app);
Command addRoundTripCommand(CLI::App& app);
Command addCaptureCommand(CLI::App& app);
Command addUpdateCommand(CLI::App& app);
Command addFirmwareExampleCommand(CLI::App& app);
Command addServeCommand(CLI::App& app);
Command addServeBleCommand(CLI::App& app);
Command addDiscoverCommand(CLI::App& app);

// All of them, in the order of the help text.
std::vector<Command> addCommands(CLI::App& app);

}  // namespace host
