// Progress of one transfer on the terminal: a bar redrawn in place when
// standard output is a terminal, plain lines (every tenth percent) when not;
// and waits that say what they wait for, with a spinner and the seconds on a
// terminal, so that no long wait is silent.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace host {

// A wait that says what it waits for. On a terminal, once it has lasted a
// second, "<what> <spinner> 12 s" (or "12 s left" with a bound) redrawn in
// place on each tick; elsewhere a line "<what> (still waiting, 5 s)" after
// five seconds, then one every ten. Any other output first calls clear().
class WaitIndicator {
 public:
  WaitIndicator();
  // A new wait, from now; bound: the longest it can last, shown counted down.
  void begin(std::string what, std::optional<std::chrono::seconds> bound = std::nullopt);
  // Something happened: the wait starts over (nothing shown for a second).
  void touch();
  // Redraws (call often, at least every 100 ms or so).
  void tick();
  // Removes the drawn line, if any, so that other output can follow.
  void clear();
  bool active() const { return !what_.empty(); }

 private:
  bool terminal_;
  std::string what_;
  std::optional<std::chrono::seconds> bound_;
  std::chrono::steady_clock::time_point since_;
  int turns_ = 0;
  long shownSecond_ = -1;
  bool drawn_ = false;
};

class Progress {
 public:
  explicit Progress(std::string label);
  void update(int percent);
  // Ends the bar's line (a no-op for plain lines).
  void finish();
  // A line of its own ("<label>: text").
  void line(const std::string& text);
  // The transfer waits (for the instrument's first word): what for, and
  // how long at most is left.
  void waiting(const std::string& what, std::chrono::seconds left);

 private:
  std::string label_;
  bool terminal_;
  int shown_ = -1;
  bool open_ = false;
  WaitIndicator wait_;
};

}  // namespace host
