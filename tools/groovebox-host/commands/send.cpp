// send: a content directory to the instrument, over MIDI or the TCP link.
#include <cstdio>

#include "tools/groovebox-host/commands.h"
#include "tools/groovebox-host/content_check.h"
#include "tools/groovebox-host/content_options.h"
#include "tools/groovebox-host/target.h"

namespace host {

namespace sc = sim::content;

namespace {
struct SendOptions {
  std::string type, dir;
  std::uint16_t number = 0;
  TargetOptions target;
};
}  // namespace

Command addSendCommand(CLI::App& app) {
  auto* command = app.add_subcommand("send", "send a content directory to the instrument");
  // The option bindings write through pointers into this object and the callback reads it after
  // parsing, so the callback's captured shared_ptr keeps it alive once this function has returned.
  auto o = std::make_shared<SendOptions>();
  addTypeArgument(command, &o->type);
  command->add_option("dir", o->dir, "the content directory")->required();
  addNumberOption(command, &o->number)->required();
  addTargetOptions(command, &o->target);
  return {command, [command, o]() -> int {
            if (auto problem = targetOptionsProblem(o->target); !problem.empty()) return usageError(*command, problem);
            const sc::FileType type = typeNamed(o->type);
            // What the library would refuse (or the instrument would find
            // wrong) is named here, before anything is connected.
            if (std::string problem = contentProblem(type, o->dir); !problem.empty()) return failed(problem);
            // Set before connecting, so that an interrupt during Target::open is seen by the check
            // below and ends the command before any content is sent.
            catchInterrupt();
            std::string error;
            auto target = Target::open(o->target, &error);
            if (!target) return failed(error);
            if (interrupted()) return interruptedBeforeTransfer();
            Outcome out = sendDirectory(type, o->number, o->dir, target->route());
            // Tested before ok: an interrupted transfer gets its own message and exit status and
            // must not fall through to the plain failure at the end.
            if (out.interrupted) return interruptedTransfer("the send was cancelled", out);
            // The number printed is the one the outcome reports, not the one asked for on the
            // command line.
            if (out.ok && (type == sc::FileType::Sound || type == sc::FileType::Element))
              std::printf("the instrument stored the %s as number %d\n", sc::fileTypeName(type), out.contentNumber);
            // With --slots the stored content stays in a directory, so the hint is printed only
            // for a built-in instrument without one.
            if (out.ok && o->target.simulator && o->target.slots.empty())
              std::printf("hint: the built-in instrument forgets what it stored when this run ends; to fetch it in "
                          "a later run, send and fetch with the same --slots DIR\n");
            return out.ok ? kExitOk : kExitFailed;
          }};
}

}  // namespace host
