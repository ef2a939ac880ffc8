// Where a benchmark ran, printed beside its figures: the CPUs it may run
// on (taskset), the CPU it is on now, and the machine's load averages.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace benchsupport {

inline std::string allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "unknown";
  std::string out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!out.empty()) out += ',';
    out += std::to_string(cpu);
    if (last > cpu) out += '-' + std::to_string(last);
    cpu = last;
  }
  return out;
}

inline void printCpuPlacement() {
  char load[64] = "unknown";
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    double a = 0, b = 0, c = 0;
    if (std::fscanf(f, "%lf %lf %lf", &a, &b, &c) == 3) std::snprintf(load, sizeof load, "%.2f %.2f %.2f", a, b, c);
    std::fclose(f);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  const int allowed = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  std::printf("CPU placement: allowed CPUs %s (%d of %ld online)%s, on CPU %d now; load average %s\n",
              allowedCpus().c_str(), allowed, static_cast<long>(sysconf(_SC_NPROCESSORS_ONLN)),
              allowed == 1 ? ", pinned" : ", not pinned", sched_getcpu(), load);
}

}  // namespace benchsupport
