// simulate push|request: the built-in instrument starts a transfer on its
// own, over its virtual MIDI device. It pushes only projects (from its
// slots) to the host; it asks the host for content of any type.
#include <carrow.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/content/content_directory.h"
#include "tools/groovebox-host/commands.h"
#include "tools/groovebox-host/content_options.h"
#include "tools/groovebox-host/target.h"

namespace host {

namespace fs = std::filesystem;
namespace sc = sim::content;

namespace {

// The built-in instrument asks for content within this long of being told
// to; a request the library drops never begins.
constexpr std::chrono::seconds kRequestBegins{10};

struct SimulateOptions {
  std::string type, dir;
  std::uint16_t number = 0;
  TargetOptions target;
};

// Both subcommands bind to the same SimulateOptions, which works because exactly one of them is
// accepted per run.
CLI::App* addSide(CLI::App* simulate, const char* name, const char* help, const char* dirHelp,
                  SimulateOptions* o) {
  auto* side = simulate->add_subcommand(name, help);
  addTypeArgument(side, &o->type);
  addNumberOption(side, &o->number)->required();
  side->add_option("--slots", o->target.slots, "directory of the built-in instrument's slots")->required();
  side->add_option("dir", o->dir, dirHelp)->required();
  return side;
}

// Plays both ends: it makes the library ready to receive into dest/tmp, has the simulator start
// the push, and waits in finish for the receive watch to report the end.
int push(CLI::App& command, const SimulateOptions& o) {
  const sc::FileType type = typeNamed(o.type);
  if (type != sc::FileType::Project)
    return usageError(command, std::string("the instrument pushes only projects, not a ") + o.type);
  catchInterrupt();
  std::string error;
  auto target = Target::open(o.target, &error);
  if (!target) return failed(error);
  // The simulator is there to dereference because addSimulateCommand fixes target.simulator to
  // true.
  sc::ContentSimulator& sim = *target->simulator();
  // Checked before the destination is created, so an empty slot leaves no new folder behind.
  if (!sim.slot(type, o.number))
    return failed("the built-in instrument's slot project " + std::to_string(o.number) + " in " + o.target.slots +
                  " is empty");
  const fs::path dest = o.dir;
  CreatedFolder created = createFolder(dest);
  if (!created.ok) return failed(created.error);
  // The library receives into dest/tmp and moves it to dest/<new UUID>.
  const fs::path incoming = dest / "tmp";
  // Noted before the transfer, so that a failure removes only a tmp folder this push brought about
  // and not one that was already there.
  const bool incomingExisted = fs::exists(incoming);
  auto t0 = std::chrono::steady_clock::now();
  // The order matters: the watch is cleared of any earlier result, then the library is told to
  // receive, and only then does the instrument start, so that its first message finds the host
  // ready.
  receiveWatch().reset();
  CarrowPrepareToReceiveFiles(true, incoming.c_str());
  sim.startPush(type, o.number);
  Outcome out = finish(receiveWatch(), "receiving a push", CARROW_RESULT_SUCCESS, t0, kSilence,
                       &CarrowCancelReceivingFiles);
  // Reception is switched off whatever the outcome, and before the clean-up below removes the
  // folder it was pointed at.
  CarrowPrepareToReceiveFiles(false, incoming.c_str());
  if (!out.ok) {
    // Takes the error instead of an exception; the push has already failed, and a failed clean-up
    // does not change the exit status.
    std::error_code ec;
    if (!incomingExisted) fs::remove_all(incoming, ec);  // the pieces of this push
    removeEmptyFolders(dest, created.outermost);
    return out.interrupted ? interruptedTransfer("the push was refused", out) : kExitFailed;
  }
  // The library chooses the UUID, so the new folder is found as the newest entry; dest itself is
  // named when none is found.
  auto where = newestEntry(dest);
  std::printf("content written to %s\n", where ? where->c_str() : dest.c_str());
  return kExitOk;
}

// The mirror of push: the library is made ready to send o.dir, the simulator asks for it, and
// finish waits on the send watch.
int request(const SimulateOptions& o) {
  const sc::FileType type = typeNamed(o.type);
  // What the library would refuse to send it drops without a word, so the
  // source is read first.
  struct stat status {};
  // stat supplies the system's reason for a missing or unreadable path, and a plain file gets the
  // ENOTDIR text, before the content itself is read.
  if (stat(o.dir.c_str(), &status) != 0) return failed("cannot read " + o.dir + ": " + std::strerror(errno));
  if (!S_ISDIR(status.st_mode)) return failed("cannot read " + o.dir + ": " + std::strerror(ENOTDIR));
  std::string error;
  if (!sc::readContentDirectory(o.dir, type, &error)) return failed("cannot send " + o.dir + ": " + error);
  catchInterrupt();
  auto target = Target::open(o.target, &error);
  if (!target) return failed(error);
  sc::ContentSimulator& sim = *target->simulator();
  auto t0 = std::chrono::steady_clock::now();
  sendWatch().reset();
  CarrowPrepareToSendFiles(true, o.dir.c_str());
  sim.startRequest(type, o.number);
  // Waits with kRequestBegins where push uses kSilence, because a request the library drops gives
  // no sign of its own.
  Outcome out = finish(sendWatch(), "answering a request", CARROW_RESULT_SUCCESS, t0, kRequestBegins,
                       &CarrowCancelSendingFiles);
  CarrowPrepareToSendFiles(false, o.dir.c_str());
  if (out.interrupted) return interruptedTransfer("the answer was cancelled", out);
  if (!out.ok) return kExitFailed;
  std::printf("the instrument stored it in slot %s-%u\n", sc::fileTypeName(type), o.number);
  return kExitOk;
}

}  // namespace

Command addSimulateCommand(CLI::App& app) {
  auto* command = app.add_subcommand("simulate", "the built-in instrument starts a transfer");
  command->require_subcommand(1);
  auto o = std::make_shared<SimulateOptions>();
  // No option for choosing a target is offered here; both sides work only with the built-in
  // instrument.
  o->target.simulator = true;
  auto* pushSide = addSide(command, "push", "the built-in instrument pushes a project from its slot to the host",
                           "destination directory", o.get());
  pushSide->footer(
      "The instrument pushes only projects. The project lands in dir/<UUID> (a new UUID), as fetch does; dir is "
      "created when missing.");
  addSide(command, "request",
          "the built-in instrument asks the host for content, which the host answers from dir",
          "the content directory to answer with", o.get());
  return {command, [pushSide, o]() -> int {
            // One of the two subcommands has been parsed by now, so if it was not push it was
            // request.
            if (pushSide->parsed()) return push(*pushSide, *o);
            return request(*o);
          }};
}

}  // namespace host
