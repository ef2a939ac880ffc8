// One command of groovebox-host: its subcommand of the command line
// (options, arguments, help text) and what runs when it was chosen.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace host {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Command {
  CLI::App* app;              // the subcommand, owned by the program's app
  std::function<int()> run;   // answers the exit status
};

// "usage: groovebox-host send [OPTIONS] type dir" for a (sub)command.
std::string usageLine(const CLI::App& command);

// A combination the options cannot refuse by themselves: the reason and
// the command's usage line on standard error; answers kExitUsage.
int usageError(const CLI::App& command, const std::string& why);

// Checks of a number option that say what they want in words ("--seconds
// must be a number greater than 0, not \"0\"") rather than CLI11's ranges,
// whose far end is the largest double written out in full.
CLI::Validator greaterThanZero();
CLI::Validator zeroOrMore();
// Whole seconds from least to 9999: "takes whole seconds (least to 9999), not "x"".
CLI::Validator wholeSeconds(int least);

// A failure in words on standard error ("groovebox-host: cannot ...");
// answers kExitFailed.
int failed(const std::string& why);

}  // namespace host
