// What the firmware update fuzz targets share: a failed check that stops
// the run, the runtime's manual clock, and a scratch file of the target's
// own under TMPDIR, removed when the process exits.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/runtime/clock.h"

namespace firmwarefuzz {

inline void check(bool condition) {
  if (!condition) std::abort();
}

// The one ManualClock of the process, made the runtime's clock at first use.
inline std::shared_ptr<plat::ManualClock>& manualClock() {
  static std::shared_ptr<plat::ManualClock> clock = [] {
    auto c = std::make_shared<plat::ManualClock>();
    plat::setClockForTesting(c);
    return c;
  }();
  return clock;
}

// TMPDIR (or /tmp) joined with `name` and this process's id, so that runs
// side by side keep to files of their own.
inline std::string scratchFilePath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + name + "." + std::to_string(::getpid());
}

// Removes the file at `path` when the process exits, also when a run ends
// in the middle of an input. `path` must outlive the process's exit
// handlers: a function's static, initialized before this call.
inline void removeAtExit(const std::string& path) {
  static const std::string* removed = nullptr;
  removed = &path;
  std::atexit([] { ::unlink(removed->c_str()); });
}

}  // namespace firmwarefuzz
