// Follows one direction's transfer through libcarrow's callback: waits for
// its end while drawing progress, and checks the callback's promises (state
// 0 first, progress never lower, exactly one state 2).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tools/groovebox-host/progress.h"

namespace host {

struct TransferEnd {
  bool ended = false;    // false: the library went silent (see waitForEnd)
  bool started = false;  // state 0 came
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
  // state 0 has not come within firstWord.
  TransferEnd waitForEnd(Progress& progress, std::chrono::seconds silence, std::chrono::seconds firstWord);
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
