/*
 * Sends all lines through one shared Writer, whose mutex keeps them from mixing and guards the
 * sink and the quiet flag. An installed sink takes the line first; without one, quiet drops it,
 * and otherwise it goes to stdout or stderr. The formatting helpers ask silent() before building
 * any text, and write() decides again under its own lock, so a change in between still counts.
 */
#include "platform/runtime/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace plat::log {
namespace {

struct Writer {
  std::mutex mutex;
  Sink sink;
  bool quiet = false;

  Writer() {
    const char* v = std::getenv("RAV_LOG");
    quiet = v && (std::strcmp(v, "quiet") == 0 || std::strcmp(v, "off") == 0);
  }

  bool silent() {
    std::lock_guard lock(mutex);
    return quiet && !sink;
  }

  void write(Stream stream, std::string_view line) {
    std::lock_guard lock(mutex);
    if (sink) {
      // Runs under the mutex, so a sink must not log: it would lock the mutex twice.
      sink(stream, std::string(line));
      return;
    }
    if (quiet) return;
    FILE* f = stream == Stream::Stdout ? stdout : stderr;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
  }
};

Writer& writer() {
  static Writer* w = new Writer();  // used until the process ends
  return *w;
}

// Measures first, then prints: "ab%d" with 7 gives n = 3 and a string of three characters. The
// measuring pass uses up its va_list, hence the copy. Empty output and a formatting error both
// give an empty string.
std::string vformat(const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  // The extra byte is the terminator, which lands on the string's own.
  std::vsnprintf(s.data(), s.size() + 1, fmt, args);
  return s;
}

std::string platformLine(std::string_view subsystem, std::string_view category, std::string_view line) {
  std::string s;
  s.reserve(subsystem.size() + category.size() + line.size() + 4);
  s.append("[").append(subsystem).append(":").append(category).append("] ").append(line);
  return s;
}

}  // namespace

void setQuiet(bool quiet) {
  std::lock_guard lock(writer().mutex);
  writer().quiet = quiet;
}

void out(std::string_view line) { writer().write(Stream::Stdout, line); }

void platform(std::string_view subsystem, std::string_view category, std::string_view line) {
  if (writer().silent()) return;
  writer().write(Stream::Platform, platformLine(subsystem, category, line));
}

void outf(const char* fmt, ...) {
  if (writer().silent()) return;  // formatting costs an allocation
  va_list args;
  va_start(args, fmt);
  std::string s = vformat(fmt, args);
  va_end(args);
  writer().write(Stream::Stdout, s);
}

void platformf(std::string_view subsystem, std::string_view category, const char* fmt, ...) {
  if (writer().silent()) return;
  va_list args;
  va_start(args, fmt);
  std::string s = vformat(fmt, args);
  va_end(args);
  writer().write(Stream::Platform, platformLine(subsystem, category, s));
}

void setSinkForTesting(Sink sink) {
  Writer& w = writer();
  std::lock_guard lock(w.mutex);
  w.sink = std::move(sink);
}

}  // namespace plat::log
