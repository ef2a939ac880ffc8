// Progress of one transfer on the terminal: a bar redrawn in place when
// standard output is a terminal, plain lines (every tenth percent) when not.
#pragma once

#include <string>

namespace host {

class Progress {
 public:
  explicit Progress(std::string label);
  void update(int percent);
  // Ends the bar's line (a no-op for plain lines).
  void finish();

 private:
  std::string label_;
  bool terminal_;
  int shown_ = -1;
  bool open_ = false;
};

}  // namespace host
