// groovebox-host: a small command-line host of the instrument, built on the
// public C interfaces of the five libraries the way a host application is,
// with the instrument simulator built in for work without hardware.
// Each command lives in its own file in commands/ (see commands.h).
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "tools/groovebox-host/commands.h"

namespace {

constexpr const char* kVersion = "groovebox-host 1.0.0";

// The deepest (sub)command the parser reached, for the usage line of an error.
const CLI::App& reached(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands()) return reached(*sub);
  return app;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("A command-line host of the instrument, on libhollin, libcarrow, libpraxen, libtolvane and "
               "libwhistan, with a built-in instrument simulator.",
               "groovebox-host");
  app.get_formatter()->label("Usage", "usage");
  app.set_version_flag("--version", kVersion);
  app.require_subcommand(1);
  app.fallthrough();
  bool verbose = false;
  app.add_flag("--verbose", verbose,
               "show every diagnostic line of the libraries on standard error (as RAV_LOG=debug does)");
  const std::vector<host::Command> commands = host::addCommands(app);

  // CLI11 would only say that a subcommand is required.
  const auto known = [&](const char* name) {
    for (const host::Command& command : commands)
      if (command.app->check_name(name)) return true;
    return false;
  };
  if (argc > 1 && argv[1][0] != '-' && !known(argv[1]))
    return host::usageError(app, std::string("unknown command \"") + argv[1] + "\"");
  // No command at all: the commands and what they do.
  if (argc == 1) {
    std::fputs(app.help().c_str(), stderr);
    return host::kExitUsage;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);  // help on standard output, status 0
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return host::usageError(reached(app), e.what());
  }

  // The libraries' diagnostic lines (on standard error) only with
  // --verbose, or as RAV_LOG says when it is set.
  if (verbose) setenv("RAV_LOG", "debug", 1);
  else if (!std::getenv("RAV_LOG")) setenv("RAV_LOG", "quiet", 1);
  try {
    for (const host::Command& command : commands)
      if (command.app->parsed()) return command.run();
  } catch (const std::exception& e) {
    return host::failed(e.what());
  }
  return host::kExitUsage;
}
