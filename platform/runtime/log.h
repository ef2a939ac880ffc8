// The library's log. Every line goes to one place: the host's log callback
// when one is installed (each library's <Name>SetLogCallback), else standard
// error as "[subsystem:category] text" (or "[library] text" for the system's
// own diagnostic lines). Nothing is ever written to standard output.
//
// Each line has a level. Without a callback, RAV_LOG chooses which are
// written: unset or "error", only errors ("### " lines and the lines given
// Level::Error); "warning", "info", "debug" (or "all") that level and the
// more severe ones; "quiet" (or "off") none.
//
// Tests capture every line, whatever its level, with a sink; the tag says
// which writer wrote it (Stdout: the system's own diagnostic lines, which
// were once written on standard output; Platform: the platform log).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace plat::log {

enum class Stream { Stdout, Platform };

// The values are those of the public headers' <NAME>_LOG_* constants.
enum class Level { Error = 1, Warning = 2, Info = 3, Debug = 4 };

// One of the system's own diagnostic lines (debug unless told otherwise).
void out(std::string_view line, Level level = Level::Debug);

// One line in the platform log: an error when it begins with "### ", else
// a debug line.
void platform(std::string_view subsystem, std::string_view category, std::string_view line);

// printf-style helpers (levels as above).
void outf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void platformf(std::string_view subsystem, std::string_view category, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Whether a line of the level would go anywhere (a sink takes every line).
bool enabled(Level level);

// The first bytes of a message as hex, at the debug level only:
// "<label> (N bytes): F0 43 20 ..." with at most kDumpBytes bytes shown.
inline constexpr std::size_t kDumpBytes = 16;
void dump(std::string_view label, std::span<const std::uint8_t> bytes);
// The text dump() writes (for tests).
std::string dumpText(std::string_view label, std::span<const std::uint8_t> bytes);

// alsa-lib's error handler (snd_lib_error_handler_t): its lines, "ALSA lib
// file:line:(function) text[: cause]", at the warning level.
void alsaLibLine(const char* file, int line, const char* function, int err, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// The name the system's own lines carry ("[hollin] ..."): the library's.
// Called once by each library's entry file, before main.
bool nameLibrary(const char* name);

// The host's callback: level, subsystem ("subsystem:category", or the
// library's name), the text without a newline. While installed, it takes
// every line of maxLevel or more severe instead of standard error; RAV_LOG
// does not apply. Null restores standard error.
using Callback = void (*)(int level, const char* subsystem, const char* text, void* context);
void setCallback(Callback callback, void* context, int maxLevel);

// Receives every line instead of the callback and the stream while
// installed (tests). For the platform log the line is passed as
// "[subsystem:category] text".
using Sink = std::function<void(Stream, const std::string&)>;
void setSinkForTesting(Sink sink);

// Silences every line as RAV_LOG=quiet does, or lets them be written again
// as RAV_LOG says (benchmarks that compare a call with and without its log
// line).
void setQuiet(bool quiet);

}  // namespace plat::log
