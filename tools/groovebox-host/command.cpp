/*
 * Builds the usage line of a subcommand and prints failures to standard error, handing back the
 * exit status to return.
 */
#include "tools/groovebox-host/command.h"

#include <cstdio>

namespace host {

std::string usageLine(const CLI::App& command) {
  std::string name = command.get_name();
  // Walks up to the root app, putting each parent's name in front.
  for (const CLI::App* parent = command.get_parent(); parent; parent = parent->get_parent())
    name = parent->get_name() + " " + name;
  CLI::Formatter formatter;
  formatter.label("Usage", "usage");
  return formatter.make_usage(&command, name);
}

int usageError(const CLI::App& command, const std::string& why) {
  std::fprintf(stderr, "groovebox-host: %s\n%sRun with --help for more information.\n", why.c_str(),
               usageLine(command).c_str());
  return kExitUsage;
}

int failed(const std::string& why) {
  // Keeps earlier output ahead of the error when both streams share a destination.
  std::fflush(stdout);
  std::fprintf(stderr, "groovebox-host: %s\n", why.c_str());
  return kExitFailed;
}

}  // namespace host
