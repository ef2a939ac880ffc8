/*
 * Draws a transfer's percentage as a bar or as plain lines, with shown_ holding the last value
 * printed to suppress repeats.
 */
#include "tools/groovebox-host/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace host {

Progress::Progress(std::string label) : label_(std::move(label)), terminal_(isatty(STDOUT_FILENO) == 1) {}

void Progress::update(int percent) {
  percent = std::clamp(percent, 0, 100);
  if (terminal_) {
    if (percent == shown_) return;
    constexpr int kWidth = 40;
    // Rounds down: 37% fills 14 of the 40 places.
    int filled = percent * kWidth / 100;
    std::printf("\r%-28s [%s%s] %3d%%", label_.c_str(), std::string(filled, '#').c_str(),
                std::string(kWidth - filled, '.').c_str(), percent);
    std::fflush(stdout);
    open_ = true;
  } else {
    // One line per tenth, so a log keeps a short record.
    if (shown_ >= 0 && percent / 10 == shown_ / 10) return;
    std::printf("%s: %d%%\n", label_.c_str(), percent);
    std::fflush(stdout);
  }
  shown_ = percent;
}

void Progress::finish() {
  if (terminal_ && open_) {
    std::printf("\n");
    std::fflush(stdout);
  }
  open_ = false;
}

}  // namespace host
