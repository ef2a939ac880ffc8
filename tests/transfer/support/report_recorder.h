// Records what a transfer callback (a plain C function pointer) is told.
#pragma once

#include <carrow.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>

#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/transfer/support/fake_environment.h"

namespace transfertest {

// What a wait does when no report has come for kStallTime: a test on the
// manual clock advances it past the transfer's timeout, so that a transfer
// that has stopped moving (a lost message) ends at once with its timeout
// result instead of holding the test until the hang guard. Without an
// action the wait goes on to its hang guard. One for the process; set by a
// fixture.
inline constexpr std::chrono::seconds kStallTime{10};
inline std::function<void()>& stallAction() {
  static auto* action = new std::function<void()>;
  return *action;
}
inline std::mutex& stallActionMutex() {
  static auto* m = new std::mutex;
  return *m;
}
inline void setStallAction(std::function<void()> action) {
  std::lock_guard lock(stallActionMutex());
  stallAction() = std::move(action);
}

template <int Tag>
class ReportRecorder {
 public:
  static void callback(int state, int value, int contentNumber) {
    std::function<void(int, int, int)> hook;
    {
      std::lock_guard lock(mutex());
      reports().push_back({state, value, contentNumber});
      threads().push_back(std::this_thread::get_id());
      hook = hookSlot();
    }
    if (hook) hook(state, value, contentNumber);
    changed().notify_all();
  }
  static void clear() {
    std::lock_guard lock(mutex());
    reports().clear();
    threads().clear();
    hookSlot() = nullptr;
  }
  static std::vector<Report> all() {
    std::lock_guard lock(mutex());
    return reports();
  }
  static std::vector<std::thread::id> callingThreads() {
    std::lock_guard lock(mutex());
    return threads();
  }
  static std::vector<Report> ends() {
    std::vector<Report> out;
    for (const Report& r : all()) {
      if (r.state == 2) out.push_back(r);
    }
    return out;
  }
  // Waits until n ends have been reported. A transfer that stops moving is
  // ended through the stall action (see kStallTime); the time limit only
  // stops a hang.
  static bool waitForEnds(size_t n) {
    return waitUntil([&] {
      size_t ends = 0;
      for (const Report& r : reports()) ends += r.state == 2;
      return ends >= n;
    });
  }
  // Waits until n reports of any state have come.
  static bool waitForReports(size_t n) {
    return waitUntil([&] { return reports().size() >= n; });
  }
  // Clears, runs start (a transfer start answering its result) and waits
  // for the one end it leads to, checking the reports on the way; answers
  // that end ({-1, -1, -1} when none came).
  template <typename Start>
  static Report runToEnd(Start start) {
    clear();
    EXPECT_EQ(start(), 0);
    EXPECT_TRUE(waitForEnds(1));
    EXPECT_EQ(checkReportSequence(all()), "");
    const std::vector<Report> endReports = ends();
    return endReports.empty() ? Report{-1, -1, -1} : endReports.back();
  }
  // Runs after each report, outside the recorder's lock.
  static void setHook(std::function<void(int, int, int)> hook) {
    std::lock_guard lock(mutex());
    hookSlot() = std::move(hook);
  }

 private:
  template <typename Done>
  static bool waitUntil(const Done& done) {
    using Steady = std::chrono::steady_clock;
    // A hang is a minute without a report: a transfer that keeps reporting
    // is not stopped, however slow its link (the real Bluetooth stack in an
    // emulated guest is).
    constexpr auto kHangTime = std::chrono::seconds(60);
    std::unique_lock lock(mutex());
    size_t seen = reports().size();
    auto lastChange = Steady::now();
    int stalls = 0;
    while (!done()) {
      if (Steady::now() - lastChange > kHangTime) return false;
      changed().wait_for(lock, std::chrono::milliseconds(100));
      if (reports().size() != seen) {
        seen = reports().size();
        lastChange = Steady::now();
        continue;
      }
      if (Steady::now() - lastChange < kStallTime) continue;
      std::function<void()> action;
      {
        std::lock_guard actionLock(stallActionMutex());
        action = stallAction();
      }
      if (!action) continue;
      if (++stalls > 3) return false;
      ADD_FAILURE() << "no report for " << kStallTime.count() << " s: the transfer is ended on the clock";
      lock.unlock();
      action();
      lock.lock();
      lastChange = Steady::now();
    }
    return true;
  }

  // Never destroyed: the transfer threads that call back outlive the test.
  static std::mutex& mutex() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::condition_variable& changed() {
    static auto* c = new std::condition_variable;
    return *c;
  }
  static std::vector<Report>& reports() {
    static auto* r = new std::vector<Report>;
    return *r;
  }
  static std::vector<std::thread::id>& threads() {
    static auto* t = new std::vector<std::thread::id>;
    return *t;
  }
  static std::function<void(int, int, int)>& hookSlot() {
    static auto* h = new std::function<void(int, int, int)>;
    return *h;
  }
};

}  // namespace transfertest
