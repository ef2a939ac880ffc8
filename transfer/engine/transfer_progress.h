// The progress a running transfer reports: the share of its bytes moved so
// far as a whole percentage (state 1), reported only when it has grown, so
// the host never sees it go down or repeat.
#pragma once

#include <algorithm>
#include <cstdint>

#include "transfer/engine/transfer_environment.h"

namespace carrow {

struct TransferProgress {
  uint64_t total = 0;  // bytes of the whole transfer; 0: nothing is reported
  uint64_t done = 0;   // bytes moved so far
  int reported = 0;    // the last percentage reported

  void reportTo(TransferEnvironment& environment) {
    if (total == 0) return;
    const double ratio = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    const int percent = std::min(100, static_cast<int>(static_cast<unsigned>(std::min(ratio, 100.0))));
    if (percent <= reported) return;
    environment.report(1, percent, 0);
    reported = percent;
  }
};

}  // namespace carrow
