// fetch: content from the instrument into DEST/<UUID>, over MIDI or the TCP
// link.
#include <carrow.h>

#include <cstdio>

#include "tools/groovebox-host/commands.h"
#include "tools/groovebox-host/content_options.h"
#include "tools/groovebox-host/examples.h"
#include "tools/groovebox-host/target.h"

namespace host {

namespace fs = std::filesystem;
namespace sc = sim::content;

namespace {
struct FetchOptions {
  std::string type, dest, uuid;
  std::uint16_t number = 0;
  TargetOptions target;
};
}  // namespace

Command addFetchCommand(CLI::App& app) {
  auto* command = app.add_subcommand("fetch", "fetch content from the instrument into dest/<UUID>");
  command->footer(
      "The content lands in dest/<UUID>: the project's UUID (--uuid), or the received item's own. dest is created "
      "when missing, and removed again when the fetch fails and nothing was written there.");
  // Held by the returned function too, since parsing fills the fields after this function has
  // returned.
  auto o = std::make_shared<FetchOptions>();
  addTypeArgument(command, &o->type);
  command->add_option("dest", o->dest, "destination directory")->required();
  addNumberOption(command, &o->number)->required();
  command->add_option("--uuid", o->uuid, "the project's UUID, its folder's name below dest (default: a new one)");
  addTargetOptions(command, &o->target);
  return {command, [command, o]() -> int {
            // Options that do not go together are refused before anything is opened, with the
            // usage line and the usage status.
            if (auto problem = targetOptionsProblem(o->target); !problem.empty()) return usageError(*command, problem);
            const sc::FileType type = typeNamed(o->type);
            std::string uuid = o->uuid;
            // A project's folder is named by this UUID, so one is made up when none was given. For
            // other types the text stays as it was.
            if (type == sc::FileType::Project && uuid.empty()) uuid = randomUuidText();
            // Set up before the target is opened, so a Ctrl-C during the opening is noticed by the
            // check below, before any transfer starts.
            catchInterrupt();
            std::string error;
            auto target = Target::open(o->target, &error);
            if (!target) return failed(error);
            if (interrupted()) return interruptedBeforeTransfer();
            const fs::path dest = o->dest;
            Outcome out = fetchInto(type, o->number, dest, uuid, target->route());
            // Looked at before ok, so a cancelled fetch is reported as cancelled and not as an
            // ordinary failure.
            if (out.interrupted) return interruptedTransfer("the fetch was cancelled; what it had written is removed", out);
            if (!out.ok) {
              if (out.result == CARROW_RESULT_NOTHING_TO_SEND && o->target.simulator && o->target.slots.empty())
                std::printf("hint: the built-in instrument starts empty in every run; send the content and fetch it "
                            "with the same --slots DIR\n");
              return kExitFailed;
            }
            // A project's folder is known beforehand. Another item's folder bears the UUID it
            // arrived with, so the newest entry in dest is taken for it; when there is none, the
            // line is left out and the fetch still succeeds.
            auto where = type == sc::FileType::Project ? std::optional<fs::path>(dest / uuid) : newestEntry(dest);
            if (where) std::printf("content written to %s\n", where->c_str());
            // o->uuid still holds what the user typed, as only the local copy was filled in, so
            // the hint appears just for a UUID made here.
            if (type == sc::FileType::Project && o->uuid.empty())
              std::printf("hint: the project was given the new UUID %s; to compare it with a sent project, fetch "
                          "with --uuid and the UUID in the sent project.xml\n",
                          uuid.c_str());
            return kExitOk;
          }};
}

}  // namespace host
