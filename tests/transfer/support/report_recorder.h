// Records what a transfer callback (a plain C function pointer) is told.
#pragma once

#include <carrow.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/transfer/support/fake_environment.h"

namespace transfertest {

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
  // Waits until n ends have been reported; the time limit only stops a
  // hang (the transfer's own time runs on the runtime clock).
  static bool waitForEnds(size_t n) {
    std::unique_lock lock(mutex());
    return changed().wait_for(lock, std::chrono::seconds(60), [&] {
      size_t ends = 0;
      for (const Report& r : reports()) ends += r.state == 2;
      return ends >= n;
    });
  }
  // Waits until n reports of any state have come.
  static bool waitForReports(size_t n) {
    std::unique_lock lock(mutex());
    return changed().wait_for(lock, std::chrono::seconds(60), [&] { return reports().size() >= n; });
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
