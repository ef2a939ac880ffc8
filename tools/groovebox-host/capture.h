// The capture command: audio from an input device through libwhistan's
// exported functions, watched with a live level meter or recorded into a
// file, until a number of seconds, the end of the input, Ctrl-C or SIGTERM.
#pragma once

#include <optional>
#include <string>

namespace host {

struct CaptureOptions {
  bool list = false;             // list the input devices and stop
  std::string device;            // by name; empty: the system's default input
  std::optional<double> seconds;  // of audio; none: until the input ends or a signal
  std::string file;              // empty: watch only
  std::string virtualFile;       // play this file as the input (the virtual input)
  bool virtualTone = false;      // a 440 Hz tone as the input (the virtual input)
  double speed = 1.0;            // of the virtual input; 0: as fast as possible
  bool quiet = false;            // no level meter
  bool overwrite = false;        // replace FILE when it exists (else refused)
};

// Exit status: 0 when the capture (and the file) completed, 1 otherwise:
// the device could not be opened, failed or went away (named, with the
// cause), the file could not be made or written, or nothing was captured.
// Audio lost on the way (overruns, a slow disk) is reported on standard
// error.
int runCapture(const CaptureOptions& options);

}  // namespace host
