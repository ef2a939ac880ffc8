// A machine environment that records everything: what was sent, whether
// the link was open at the time, the timeout, the reports. Synchronous, so
// a test drives a state machine step by step.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <stdexcept>
#include <vector>

#include "transfer/engine/transfer_environment.h"

namespace transfertest {

struct Report {
  int state;
  int value;
  int contentNumber;
  bool operator==(const Report&) const = default;
};

class FakeEnvironment : public carrow::TransferEnvironment {
 public:
  // Knobs.
  bool connected = true;
  bool openSucceeds = true;
  int failSendNumber = -1;  // the send with this index (0-based) is refused
  bool cancelRequest = true;
  bool refusesAfterCancel = true;
  // Called with each message the link takes, before it is recorded.
  std::function<void(std::span<const uint8_t>)> onSend;

  // Record.
  bool linkOpen = false;
  int opens = 0;
  int closes = 0;
  bool lastCloseAbortive = false;
  int sendAttempts = 0;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<bool> sentWithLinkOpen;
  bool timeoutArmed = false;
  int timeoutRestarts = 0;
  std::vector<Report> reports;

  bool linkConnected() override { return connected; }
  bool openLink() override {
    if (!openSucceeds) return false;
    linkOpen = true;
    ++opens;
    return true;
  }
  void closeLink(bool abortive) override {
    linkOpen = false;
    ++closes;
    lastCloseAbortive = abortive;
  }
  bool sendMessage(std::span<const uint8_t> message) override {
    if (sendAttempts++ == failSendNumber) return false;
    if (onSend) onSend(message);
    sent.emplace_back(message.begin(), message.end());
    sentWithLinkOpen.push_back(linkOpen);
    return true;
  }
  bool sendsCancelRequest() const override { return cancelRequest; }
  bool refusesNextMessageAfterHostCancel() const override { return refusesAfterCancel; }
  void restartTimeout() override {
    timeoutArmed = true;
    ++timeoutRestarts;
  }
  void stopTimeout() override { timeoutArmed = false; }
  void report(int state, int value, int contentNumber) override {
    reports.push_back({state, value, contentNumber});
  }

  // The last message sent. Throws when nothing was sent, so that a test
  // whose transfer ended early fails with that instead of reading past
  // the end (tests read fields with at() for the same reason).
  const std::vector<uint8_t>& last() const {
    if (sent.empty()) throw std::logic_error("no message was sent");
    return sent.back();
  }

  // The reports of state 2.
  std::vector<Report> ends() const {
    std::vector<Report> out;
    for (const Report& r : reports) {
      if (r.state == 2) out.push_back(r);
    }
    return out;
  }
};

// Checks the rules every transfer's reports follow: state 0 first, progress
// never decreasing and within 0-100, exactly one state 2, last. Returns an
// empty string when they hold, else what is wrong.
inline std::string checkReportSequence(const std::vector<Report>& reports) {
  if (reports.empty()) return "no reports";
  if (reports.front().state != 0) return "first report is not state 0";
  int progress = 0;
  int ends = 0;
  for (size_t i = 1; i < reports.size(); ++i) {
    const Report& r = reports[i];
    if (r.state == 0) return "second state 0";
    if (r.state == 1) {
      if (ends) return "progress after the end";
      if (r.value < progress || r.value > 100) return "progress " + std::to_string(r.value) + " after " +
                                                      std::to_string(progress);
      progress = r.value;
    }
    if (r.state == 2) ++ends;
  }
  if (ends != 1) return std::to_string(ends) + " ends";
  if (reports.back().state != 2) return "the end is not last";
  return "";
}

}  // namespace transfertest
