// example: writes example content of a type into a directory.
#include <cstdio>
#include <filesystem>

#include "tools/groovebox-host/commands.h"
#include "tools/groovebox-host/content_options.h"
#include "tools/groovebox-host/examples.h"

namespace host {

namespace fs = std::filesystem;
namespace sc = sim::content;

namespace {
struct ExampleOptions {
  std::string type, dir;
  std::uint16_t number = 0;
};
}  // namespace

Command addExampleCommand(CLI::App& app) {
  auto* command = app.add_subcommand("example", "write example content of a type into a directory");
  // Shared with the returned callback, because parsing writes into it after this function has
  // ended.
  auto o = std::make_shared<ExampleOptions>();
  addTypeArgument(command, &o->type);
  command->add_option("dir", o->dir, "directory to write: a new one, or an empty one")->required();
  auto* number = addNumberOption(command, &o->number);
  return {command, [o, number]() -> int {
            const sc::FileType type = typeNamed(o->type);
            // Asking count() instead of comparing with 0 lets an explicit 0 through as given.
            // Without the option a project gets number 1 and the other types 300.
            const std::uint16_t n = number->count() ? o->number : type == sc::FileType::Project ? 1 : 300;
            // Files of the user's are never replaced.
            std::error_code ec;
            // Passes for a path that doesn't exist or an empty directory; a plain file or a filled
            // directory is refused. With ec the checks answer false on an error instead of
            // throwing, so a directory that can't be read counts as not empty.
            if (fs::exists(o->dir, ec) && !(fs::is_directory(o->dir, ec) && fs::is_empty(o->dir, ec)))
              return failed("cannot write the example into " + o->dir + ": it is not an empty directory");
            std::string error;
            if (!writeExample(type, n, o->dir, &error)) return failed(error);
            std::printf("example %s %u written to %s\n", sc::fileTypeName(type), n, o->dir.c_str());
            return kExitOk;
          }};
}

}  // namespace host
