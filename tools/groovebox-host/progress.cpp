/*
 * Shows waits and transfer percentages on standard output, as one line redrawn in place on a
 * terminal or as plain lines in a log; the choice is made at construction. A Progress owns a
 * WaitIndicator: waiting() starts and ticks it, and the next update() ends it before the bar takes
 * over the line. A drawn line has no newline yet, so finish() or clear() must come before other
 * output.
 */
#include "tools/groovebox-host/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace host {

namespace {
bool onTerminal() { return isatty(STDOUT_FILENO) == 1; }
}  // namespace

// ---- WaitIndicator -------------------------------------------------------------

WaitIndicator::WaitIndicator() : terminal_(onTerminal()) {}

void WaitIndicator::begin(std::string what, std::optional<std::chrono::seconds> bound) {
  clear();
  what_ = std::move(what);
  bound_ = bound;
  since_ = std::chrono::steady_clock::now();
  shownSecond_ = -1;
}

void WaitIndicator::touch() {
  clear();
  since_ = std::chrono::steady_clock::now();
  shownSecond_ = -1;
}

void WaitIndicator::tick() {
  if (what_.empty()) return;
  const long seconds = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since_).count());
  if (seconds < 1) return;
  if (!terminal_) {
    // A log keeps a line after 5 seconds, then one every ten.
    if ((seconds != 5 && seconds % 10 != 0) || seconds == shownSecond_) return;
    // Several ticks can fall within one second; remembering the printed one keeps 10 s from giving
    // more than one line.
    shownSecond_ = seconds;
    std::printf("%s (still waiting, %ld s)\n", what_.c_str(), seconds);
    std::fflush(stdout);
    return;
  }
  static constexpr const char kSpinner[] = "|/-\\";
  // With a bound of 60 s, 12 s into the wait shows 48 s left; past the bound it stays at 0.
  const long left = bound_ ? std::max(0L, static_cast<long>(bound_->count()) - seconds) : 0;
  std::printf("\r%s %c %ld s%s\033[K", what_.c_str(), kSpinner[turns_++ % 4], bound_ ? left : seconds,
              bound_ ? " left" : "");
  std::fflush(stdout);
  drawn_ = true;
}

void WaitIndicator::clear() {
  if (drawn_) {
    std::printf("\r\033[K");
    std::fflush(stdout);
  }
  drawn_ = false;
}

// ---- Progress ------------------------------------------------------------------

Progress::Progress(std::string label) : label_(std::move(label)), terminal_(onTerminal()) {}

void Progress::update(int percent) {
  percent = std::clamp(percent, 0, 100);
  if (wait_.active()) {
    wait_.clear();
    // A fresh indicator has an empty what_, so active() turns false and a later waiting() begins a
    // new wait.
    wait_ = WaitIndicator();
  }
  if (terminal_) {
    if (percent == shown_) return;
    constexpr int kWidth = 40;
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
  // Without a terminal this is reached only after a printed line: after 31, 37 is skipped and 40
  // prints.
  shown_ = percent;
}

void Progress::finish() {
  wait_.clear();
  if (terminal_ && open_) {
    std::printf("\n");
    std::fflush(stdout);
  }
  open_ = false;
}

void Progress::line(const std::string& text) {
  finish();
  std::printf("%s: %s\n", label_.c_str(), text.c_str());
  std::fflush(stdout);
}

void Progress::waiting(const std::string& what, std::chrono::seconds left) {
  // Only the call that begins the wait sets the bound; later values of left are ignored while it
  // stays active.
  if (!wait_.active()) wait_.begin(label_ + ": " + what, std::max(left, std::chrono::seconds(0)));
  wait_.tick();
}

}  // namespace host
