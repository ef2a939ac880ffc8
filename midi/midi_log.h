// The library's two line writers: its own diagnostic lines, and debug lines
// in the platform log under the manager's subsystem and category. Both go to
// the library's log (plat::log: the host's callback or standard error, at
// their level), never to standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "platform/runtime/c_boundary.h"
#include "platform/runtime/log.h"

namespace hollin {

inline constexpr std::string_view kLogSubsystem = "rav.uzovid.MERIDOX";
inline constexpr std::string_view kLogCategory = "MIDI";

inline void writeLine(std::string_view line) { plat::log::out(line); }
inline void writeDebug(std::string_view line) { plat::log::platform(kLogSubsystem, kLogCategory, line); }
inline void writeFailure(std::string_view line) { writeDebug("### " + std::string(line)); }

// The C boundary of libhollin's exported functions.
inline constexpr plat::CBoundary kCBoundary{&writeFailure};

// "SysEx is Broken: [240, 1, ...]  \n length: n \n timeStamp: t": the line
// written when a SysEx that was being received is discarded.
// Only its first plat::log::kDumpBytes bytes are shown (", ..." after them).
inline void writeBrokenSysEx(std::span<const std::uint8_t> discarded, std::uint64_t timestamp) {
  if (!plat::log::enabled(plat::log::Level::Debug)) return;
  std::string line = "SysEx is Broken: [";
  const std::size_t shown = discarded.size() < plat::log::kDumpBytes ? discarded.size() : plat::log::kDumpBytes;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) line += ", ";
    line += std::to_string(discarded[i]);
  }
  if (shown < discarded.size()) line += ", ...";
  line += "]  \n length: " + std::to_string(discarded.size()) + " \n timeStamp: " + std::to_string(timestamp);
  writeLine(line);
}

// A line built on the stack, for lines on paths that must not allocate.
// Longer text is cut at the capacity.
class LineBuffer {
 public:
  LineBuffer& operator<<(std::string_view text) {
    std::size_t n = text.size() < kCapacity - size_ ? text.size() : kCapacity - size_;
    for (std::size_t i = 0; i < n; ++i) data_[size_ + i] = text[i];
    size_ += n;
    return *this;
  }
  LineBuffer& operator<<(std::int64_t value) {
    char digits[24];
    int n = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
    return *this << std::string_view(digits, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  std::string_view view() const { return {data_, size_}; }

 private:
  static constexpr std::size_t kCapacity = 240;
  char data_[kCapacity];
  std::size_t size_ = 0;
};

}  // namespace hollin
