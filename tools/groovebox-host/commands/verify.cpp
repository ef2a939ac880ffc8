// verify: compares a sent content directory with a fetched one.
#include "tools/groovebox-host/commands.h"
#include "tools/groovebox-host/content_check.h"
#include "tools/groovebox-host/content_options.h"

namespace host {

namespace {
struct VerifyOptions {
  std::string type, sent, fetched;
};
}  // namespace

Command addVerifyCommand(CLI::App& app) {
  auto* command = app.add_subcommand("verify", "compare two content directories (values and data files)");
  // Shared with the action, which runs after this function has returned and the parser has filled
  // the fields.
  auto o = std::make_shared<VerifyOptions>();
  addTypeArgument(command, &o->type);
  command->add_option("sent", o->sent, "the directory that was sent")->required();
  command->add_option("fetched", o->fetched, "the directory that was fetched")->required();
  // The order of the two directories matters: the data files to compare are listed from the sent
  // one. The result is the exit code.
  return {command, [o]() -> int { return verifyDirectories(typeNamed(o->type), o->sent, o->fetched); }};
}

}  // namespace host
