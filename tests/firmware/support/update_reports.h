// Records what an update reports through its C callback, with the time on
// the runtime clock. One recorder per tag, so two updaters can be watched
// apart.
#pragma once

#include <praxen.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"

namespace firmwaretest {

struct UpdateReport {
  int type = 0;
  int value = 0;
  std::string message;
  plat::Clock::time_point at;
};

template <int Tag>
class UpdateReports {
 public:
  static void callback(int type, int value, const char* message) {
    std::lock_guard lock(mutex());
    list().push_back(UpdateReport{type, value, message ? message : "", plat::clock().now()});
  }
  static std::vector<UpdateReport> all() {
    std::lock_guard lock(mutex());
    return list();
  }
  static void clear() {
    std::lock_guard lock(mutex());
    list().clear();
  }
  // The result of the end, when one was reported.
  static std::optional<int> result() {
    for (const UpdateReport& r : all()) {
      if (r.type == 3) return r.value;
    }
    return std::nullopt;
  }
  static std::vector<int> values(int type) {
    std::vector<int> out;
    for (const UpdateReport& r : all()) {
      if (r.type == type) out.push_back(r.value);
    }
    return out;
  }
  static bool sawState(int state) {
    const auto states = values(1);
    return std::find(states.begin(), states.end(), state) != states.end();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<UpdateReport>& list() {
    static std::vector<UpdateReport> l;
    return l;
  }
};

}  // namespace firmwaretest
