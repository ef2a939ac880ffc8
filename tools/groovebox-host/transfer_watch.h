// Follows one direction's transfer through libcarrow's callback: waits for
// its end while drawing progress, and checks the callback's promises (state
// 0 first, progress never lower, exactly one state 2). Ctrl-C during the
// wait cancels the transfer through the library and waits for its end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tools/groovebox-host/progress.h"

namespace host {

// Exit status of a command ended by Ctrl-C (128 + SIGINT, as shells show).
constexpr int kExitInterrupted = 130;

// From now on the first SIGINT only sets a flag that the waits of the
// transfers look at; a second one ends the program at once.
// secondEnds: a second Ctrl-C ends the program at once.
void catchInterrupt(bool secondEnds = true);
bool interrupted();

struct TransferEnd {
  bool ended = false;      // false: the library went silent (see waitForEnd)
  bool started = false;    // state 0 came
  bool cancelled = false;  // cancelled after Ctrl-C
  int result = 0;
  int contentNumber = 0;
};

class TransferWatch {
 public:
  // Forgets the last transfer; call before starting the next one.
  void reset();
  // The library's callback (any thread).
  void onCallback(int state, int value, int contentNumber);
  // Waits for state 2, showing progress. Gives up when no callback has
  // come for silence (the library's own timeout is 36 seconds), or when
  // state 0 has not come within firstWord. On Ctrl-C calls cancel (the
  // library's cancel of this transfer) once and waits for the end it
  // reports.
  TransferEnd waitForEnd(Progress& progress, std::chrono::seconds silence, std::chrono::seconds firstWord,
                         const std::function<void()>& cancel = {});
  // Broken promises of the callback, in words.
  std::vector<std::string> problems();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  int percent_ = -1;
  int ends_ = 0;
  TransferEnd end_;
  std::uint64_t events_ = 0;
  std::vector<std::string> problems_;
};

// One watch per direction, fed by the two callbacks set with
// installCallbacks (libcarrow's callbacks carry no context).
TransferWatch& sendWatch();
TransferWatch& receiveWatch();
void installCallbacks();

}  // namespace host
