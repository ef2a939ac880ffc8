// capture: audio from an input device through libwhistan, watched with a
// level meter or recorded into a file (capture.cpp does the work).
#include "tools/groovebox-host/capture.h"
#include "tools/groovebox-host/commands.h"

namespace host {

namespace {
// seconds is parsed into a plain number of its own, because options.seconds has to stay empty when
// the option was not given.
struct CaptureArguments {
  CaptureOptions options;
  double seconds = 0;
};
}  // namespace

Command addCaptureCommand(CLI::App& app) {
  auto* command = app.add_subcommand("capture", "audio from an input device, with a level meter or into a file");
  command->footer(
      "The system's default input unless --device names one (a listed name, or an ALSA PCM name such as "
      "default, hw:1,0, plughw:1,0, pipewire). A FILE records into it (the extension picks the type: wav, "
      "aiff, caf, flac, ...); an existing FILE is refused unless --overwrite. It runs until exactly S seconds "
      "of audio, the end of the input, Ctrl-C or SIGTERM; a device that fails or goes away ends it with status "
      "1 and the cause, and audio lost on the way is reported. --virtual-file and --virtual-tone play a file or "
      "a 440 Hz tone as the input instead, at --speed X times real time (0: at once).");
  // CLI11 keeps references to these fields and fills them while parsing, after this function has
  // returned. The copy of the pointer in the returned function keeps them alive until then.
  auto a = std::make_shared<CaptureArguments>();
  CaptureOptions& o = a->options;
  command->add_option("file", o.file, "record into this file");
  command->add_flag("--list", o.list, "list the input devices");
  auto* device = command->add_option("--device", o.device, "input device by name");
  auto* seconds = command->add_option("--seconds", a->seconds, "seconds of audio")
                      ->check(greaterThanZero());
  command->add_flag("--quiet", o.quiet, "no level meter");
  command->add_flag("--overwrite", o.overwrite, "replace FILE when it exists");
  auto* file = command->add_option("--virtual-file", o.virtualFile, "play this audio file as the input")
                   ->type_name("AUDIOFILE")
                   ->excludes(device);
  // With these exclusions the parser refuses mixed inputs, so runCapture gets at most one of a
  // named device, a virtual file and a virtual tone.
  command->add_flag("--virtual-tone", o.virtualTone, "a 440 Hz tone as the input")->excludes(device)->excludes(file);
  // Unlike --seconds, 0 is accepted here, as it has a meaning of its own.
  command->add_option("--speed", o.speed, "of the virtual input, times real time (0: at once)")
      ->check(zeroOrMore());
  return {command, [a, seconds]() -> int {
            // count() tells whether the option was given. Copying the 0 regardless would ask for 0
            // frames, and the capture would be "done" at its first tick.
            if (seconds->count()) a->options.seconds = a->seconds;
            return runCapture(a->options);
          }};
}

}  // namespace host
