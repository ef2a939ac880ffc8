// The one reporter of our benchmarks: prints Google Benchmark's usual table
// and keeps, for each benchmark, the best real time per iteration and the
// counters of its last run, so that a program can print its goals as ratios
// against a baseline measured in the same run.
//
//   benchsupport::RatioReporter reporter;
//   benchmark::RunSpecifiedBenchmarks(&reporter);
//   benchsupport::printRatio("encode/memcpy", reporter.seconds("Memcpy"), reporter.seconds("Encode"));
#pragma once

#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace benchsupport {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const double time = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      for (const std::string& name : {run.benchmark_name(), run.run_name.function_name}) {
        auto [it, inserted] = seconds_.emplace(name, time);
        if (!inserted) it->second = std::min(it->second, time);
        for (const auto& [key, counter] : run.counters) counters_[name + "|" + key] = counter.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Best real time per iteration in seconds of the benchmark named name
  // (its full name, or the name it was registered under).
  std::optional<double> seconds(std::string_view name) const {
    auto it = seconds_.find(std::string(name));
    return it == seconds_.end() ? std::nullopt : std::optional<double>(it->second);
  }

  // The counter key of the benchmark named name.
  std::optional<double> counter(std::string_view name, std::string_view key) const {
    auto it = counters_.find(std::string(name) + "|" + std::string(key));
    return it == counters_.end() ? std::nullopt : std::optional<double>(it->second);
  }

 private:
  std::map<std::string, double> seconds_;
  std::map<std::string, double> counters_;
};

// Prints "<label> = <numerator / denominator>" and, with a goal, whether it
// is met ("at least" or "at most" goalValue). Nothing when a value is
// missing or the denominator is not positive.
enum class Goal { None, AtLeast, AtMost };
inline void printRatio(const char* label, std::optional<double> numerator, std::optional<double> denominator,
                       Goal goal = Goal::None, double goalValue = 0) {
  if (!numerator || !denominator || *denominator <= 0) return;
  const double ratio = *numerator / *denominator;
  if (goal == Goal::None) {
    std::printf("%s = %.3f\n", label, ratio);
    return;
  }
  const bool met = goal == Goal::AtLeast ? ratio >= goalValue : ratio <= goalValue;
  std::printf("%s = %.3f (goal: at %s %.2f) %s\n", label, ratio, goal == Goal::AtLeast ? "least" : "most", goalValue,
              met ? "met" : "NOT MET");
}

// Prints where the program may run: the processors of its affinity mask
// (as taskset sets it) out of those online, and the load average, so that
// the figures printed after it say what they were measured on.
inline void printPlacement() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string cpus;
  int count = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &set)) continue;
      int last = cpu;
      while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
      if (!cpus.empty()) cpus += ",";
      cpus += std::to_string(cpu);
      if (last > cpu) cpus += "-" + std::to_string(last);
      count += last - cpu + 1;
      cpu = last;
    }
  }
  double load[3] = {0, 0, 0};
  const int loads = getloadavg(load, 3);
  std::printf("CPU placement: %d of %ld processors (%s), load average %.2f %.2f %.2f\n", count,
              sysconf(_SC_NPROCESSORS_ONLN), cpus.empty() ? "unknown" : cpus.c_str(), loads > 0 ? load[0] : 0.0,
              loads > 1 ? load[1] : 0.0, loads > 2 ? load[2] : 0.0);
}

}  // namespace benchsupport
