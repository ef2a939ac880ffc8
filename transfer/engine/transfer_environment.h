// What a transfer state machine asks of its surroundings: the link, the
// 36-second timeout and the host's callback. The machines know nothing of
// threads; TransferShell implements this on a serial queue, tests and the
// fuzz target implement it directly.
#pragma once

#include <cstdint>
#include <span>

namespace carrow {

class TransferEnvironment {
 public:
  virtual ~TransferEnvironment() = default;

  // The link (see Transport).
  virtual bool linkConnected() = 0;
  // Starts delivering received messages to the machine.
  virtual bool openLink() = 0;
  // Stops delivering; messages still on their way are dropped.
  virtual void closeLink(bool abortive) = 0;
  virtual bool sendMessage(std::span<const uint8_t> message) = 0;
  virtual bool sendsCancelRequest() const = 0;
  virtual bool refusesNextMessageAfterHostCancel() const = 0;

  // (Re)arms the timeout: the machine's onTimeout follows 36 seconds from
  // now unless it is restarted or stopped first.
  virtual void restartTimeout() = 0;
  virtual void stopTimeout() = 0;

  // One report to the host's callback (state, value, content number).
  virtual void report(int state, int value, int contentNumber) = 0;
};

}  // namespace carrow
