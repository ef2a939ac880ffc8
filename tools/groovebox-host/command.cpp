/*
 * Gives the commands their common error messages and number checks. usageError and failed print
 * the reason on standard error and answer the status for the caller to return. The validators
 * follow CLI11's convention: an empty string accepts the text, any other string is the refusal
 * shown to the user.
 */
#include "tools/groovebox-host/command.h"

#include <cstdio>

namespace host {

std::string usageLine(const CLI::App& command) {
  std::string name = command.get_name();
  // Puts each parent's name in front, so "send" becomes "groovebox-host send".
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
  // Lets earlier output appear before the failure when both streams go to the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "groovebox-host: %s\n", why.c_str());
  return kExitFailed;
}

namespace {

CLI::Validator numberAtLeast(double least, bool inclusive, const std::string& words) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        double value = 0;
        std::size_t used = 0;
        try {
          value = std::stod(text, &used);
        } catch (...) {
          used = 0;
        }
        // stod stops at the first character it cannot use: "1.5x" leaves used at 3 of 4 and is
        // refused. "nan" parses, but fails either comparison.
        const bool ok = used == text.size() && used > 0 && (inclusive ? value >= least : value > least);
        return ok ? std::string() : "must be " + words + ", not \"" + text + "\"";
      },
      std::string());
}

}  // namespace

CLI::Validator greaterThanZero() { return numberAtLeast(0, false, "a number greater than 0"); }
CLI::Validator zeroOrMore() { return numberAtLeast(0, true, "a number of 0 or more"); }

CLI::Validator wholeSeconds(int least) {
  return CLI::Validator(
      [least](std::string& text) -> std::string {
        const bool whole =
            !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos;
        // At most four digits get this far, so stoi cannot overflow and 9999 is the top.
        if (whole && std::stoi(text) >= least) return {};
        return "takes whole seconds (" + std::to_string(least) + " to 9999), not \"" + text + "\"";
      },
      std::string());
}

}  // namespace host
