// What a shared machine leaves a benchmark: the cores it may run on (its affinity, as
// `taskset -c` sets it) and the time a hypervisor gave those cores to other guests during a
// run (steal time, from /proc/stat). Figures are only comparable between runs with little
// steal time.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vantrel_bench {

inline std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(static_cast<int>(cpu));
  }
  return cpus;
}

// "12-14" or "0,2,5-7".
inline std::string cpu_list(const std::vector<int>& cpus) {
  std::string out;
  for (std::size_t i = 0; i < cpus.size();) {
    std::size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(cpus[i]);
    if (j > i) out += '-' + std::to_string(cpus[j]);
    i = j + 1;
  }
  return out;
}

// The steal time of `cpus` so far, in seconds (the eighth figure of a "cpuN" line).
inline double steal_seconds(const std::vector<int>& cpus) {
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const std::set<int> wanted(cpus.begin(), cpus.end());
  std::ifstream stat("/proc/stat");
  double total = 0;
  for (std::string line; std::getline(stat, line);) {
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    fields >> cpu;
    if (!wanted.contains(cpu)) continue;
    double value = 0;
    for (int i = 0; i < 8 && fields >> value; ++i) {
    }
    total += value / ticks;
  }
  return total;
}

}  // namespace vantrel_bench
