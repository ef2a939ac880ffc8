// Line writers. libhollin writes its diagnostic lines to standard output;
// every library writes "### " lines and debug lines to the platform log,
// which on Linux goes to standard error as "[subsystem:category] text".
//
// Tests capture both streams with a sink. RAV_LOG=quiet (or off) silences
// both unless a sink is installed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace plat::log {

enum class Stream { Stdout, Platform };

// One diagnostic line on standard output (a newline is added).
void out(std::string_view line);

// One line in the platform log.
void platform(std::string_view subsystem, std::string_view category, std::string_view line);

// printf-style helpers.
void outf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void platformf(std::string_view subsystem, std::string_view category, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Receives every line instead of the streams while installed (tests).
// For the platform log the line is passed as "[subsystem:category] text".
using Sink = std::function<void(Stream, const std::string&)>;
void setSinkForTesting(Sink sink);

// Silences both streams as RAV_LOG=quiet does, or lets them write again
// (benchmarks that compare a call with and without its log line).
void setQuiet(bool quiet);

}  // namespace plat::log
