/*
 * Filters diagnostic lines by level and delivers each one that passes to a single destination. The
 * out and platform families build the text and end in the one Writer's write, which tests an
 * atomic threshold without locking and then delivers under the mutex. The setters change the
 * Writer under that same mutex and call settle before they unlock, so the threshold fits the
 * destination in force. The formatting helpers test the level first, so a dropped line is never
 * formatted.
 */
#include "platform/runtime/log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace plat::log {
namespace {

// Below Level::Error (1), so as a threshold it lets no level through.
constexpr int kNone = 0;
constexpr int kAll = static_cast<int>(Level::Debug);

// The most verbose level RAV_LOG asks for.
int levelFromEnvironment() {
  const char* v = std::getenv("RAV_LOG");
  if (!v || !*v) return static_cast<int>(Level::Error);
  const struct {
    const char* name;
    int level;
  } names[] = {{"quiet", kNone},  {"off", kNone}, {"error", 1}, {"warning", 2},
               {"info", 3},       {"debug", 4},   {"all", 4},   {"verbose", 4}};
  for (const auto& n : names)
    if (std::strcmp(v, n.name) == 0) return n.level;
  // An unknown word counts as unset: errors only.
  return static_cast<int>(Level::Error);
}

// The library's name for the system's own lines; set before main.
std::atomic<const char*> libraryName{"rav"};

struct Writer {
  std::mutex mutex;  // one line at a time, in order, to whichever place
  Sink sink;
  Callback callback = nullptr;
  void* context = nullptr;
  int callbackLevel = kNone;
  // The most verbose level written anywhere (kNone: nothing), read without
  // the lock on every line; a sink takes every level.
  std::atomic<int> threshold;
  int streamLevel;  // for standard error, from RAV_LOG (or setQuiet)

  Writer() : streamLevel(levelFromEnvironment()) { threshold.store(streamLevel); }

  void settle() {  // with the lock held
    // The sink outranks the callback, which outranks the stream. With a callback at level 2, an
    // Info line (3) is dropped even when streamLevel is 4.
    threshold.store(sink ? kAll : callback ? callbackLevel : streamLevel);
  }

  void write(Stream stream, Level level, std::string_view subsystem, std::string_view text) {
    if (static_cast<int>(level) > threshold.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex);
    if (sink) {
      if (stream == Stream::Stdout) {
        sink(stream, std::string(text));
      } else {
        std::string line;
        line.reserve(subsystem.size() + text.size() + 3);
        line.append("[").append(subsystem).append("] ").append(text);
        sink(stream, line);
      }
      return;
    }
    // Tested again because a setter may have lowered the threshold between the first test and the
    // lock.
    if (static_cast<int>(level) > threshold.load()) return;
    if (callback) {
      const std::string sub(subsystem), line(text);
      // Runs with the mutex held, and that mutex is not recursive: a callback must not call
      // setCallback or write a line that passes the threshold. The copies above supply the
      // terminating null a string_view may lack.
      callback(static_cast<int>(level), sub.c_str(), line.c_str(), context);
      return;
    }
    std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(subsystem.size()), subsystem.data(),
                 static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
  }
};

Writer& writer() {
  // Never deleted, so destructors of static objects can still log.
  static Writer* w = new Writer();  // used until the process ends
  return *w;
}

std::string vformat(const char* fmt, va_list args) {
  va_list copy;
  // The measuring pass uses up its argument list, so it gets a copy and args stays fresh for the
  // second pass.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  // The extra byte is the string's own terminator, which vsnprintf overwrites with another null.
  std::vsnprintf(s.data(), s.size() + 1, fmt, args);
  return s;
}

Level platformLevel(std::string_view line) { return line.starts_with("### ") ? Level::Error : Level::Debug; }

// "subsystem:category" on the stack: the platform path must not allocate
// for a line that is not written.
struct Qualified {
  char text[96];
  std::size_t size = 0;
  Qualified(std::string_view subsystem, std::string_view category) {
    append(subsystem);
    append(":");
    append(category);
  }
  void append(std::string_view s) {
    // Cuts what does not fit: after a 90-byte subsystem and the colon, 5 bytes of the category
    // remain. The text has no terminator; view() carries the length.
    const std::size_t n = std::min(s.size(), sizeof text - size);
    std::memcpy(text + size, s.data(), n);
    size += n;
  }
  std::string_view view() const { return {text, size}; }
};

}  // namespace

bool enabled(Level level) { return static_cast<int>(level) <= writer().threshold.load(std::memory_order_relaxed); }

bool nameLibrary(const char* name) {
  // Keeps only the pointer, so name must outlive all logging, as a string literal does.
  libraryName.store(name);
  return true;
}

void setQuiet(bool quiet) {
  Writer& w = writer();
  std::lock_guard lock(w.mutex);
  w.streamLevel = quiet ? kNone : kAll;
  w.settle();
}

void out(std::string_view line, Level level) { writer().write(Stream::Stdout, level, libraryName.load(), line); }

void platform(std::string_view subsystem, std::string_view category, std::string_view line) {
  const Level level = platformLevel(line);
  if (!enabled(level)) return;
  writer().write(Stream::Platform, level, Qualified(subsystem, category).view(), line);
}

void outf(const char* fmt, ...) {
  if (!enabled(Level::Debug)) return;  // formatting costs an allocation
  va_list args;
  va_start(args, fmt);
  std::string s = vformat(fmt, args);
  va_end(args);
  out(s);
}

// The "### " of an error must stand in fmt itself; passed in through "%s" it counts as debug here.
void platformf(std::string_view subsystem, std::string_view category, const char* fmt, ...) {
  // The level is known only from the text ("### "); the format tells it.
  if (!enabled(platformLevel(fmt))) return;
  va_list args;
  va_start(args, fmt);
  std::string s = vformat(fmt, args);
  va_end(args);
  platform(subsystem, category, s);
}

std::string dumpText(std::string_view label, std::span<const std::uint8_t> bytes) {
  std::string s(label);
  s += " (" + std::to_string(bytes.size()) + " bytes):";
  const std::size_t shown = std::min(bytes.size(), kDumpBytes);
  for (std::size_t i = 0; i < shown; ++i) {
    // Holds a space, two hex digits and the null.
    char two[4];
    std::snprintf(two, sizeof two, " %02X", bytes[i]);
    s += two;
  }
  if (shown < bytes.size()) s += " ...";
  return s;
}

void dump(std::string_view label, std::span<const std::uint8_t> bytes) {
  if (!enabled(Level::Debug)) return;
  out(dumpText(label, bytes));
}

void alsaLibLine(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  if (!enabled(Level::Warning)) return;
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  std::string s = "ALSA lib ";
  s += file ? file : "?";
  s += ":" + std::to_string(line) + ":(" + (function ? function : "?") + ") " + text;
  // Accepts either sign: -2 and 2 both give the text of errno 2, and 0 adds no cause.
  if (err) s += std::string(": ") + std::strerror(err < 0 ? -err : err);
  out(s, Level::Warning);
}

void setCallback(Callback callback, void* context, int maxLevel) {
  Writer& w = writer();
  // Waits for a delivery in progress, so once this returns the previous callback is no longer
  // running and its context is not used again.
  std::lock_guard lock(w.mutex);
  w.callback = callback;
  w.context = context;
  // Out-of-range levels are pulled in: 9 becomes 4, and -1 becomes 0, which silences the callback.
  w.callbackLevel = std::clamp(maxLevel, kNone, kAll);
  w.settle();
}

void setSinkForTesting(Sink sink) {
  Writer& w = writer();
  std::lock_guard lock(w.mutex);
  // An empty sink hands the lines back to the callback or the stream.
  w.sink = std::move(sink);
  w.settle();
}

}  // namespace plat::log
