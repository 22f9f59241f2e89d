// SPDX-License-Identifier: Apache-2.0
#include "default_threads.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "cgroup_paths.h"

namespace edof_stack {

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The CPUs that a quota of `quota` microseconds every `period` allows.
int QuotaCpus(double quota, double period) {
  if (!(quota > 0) || !(period > 0)) return 0;
  return static_cast<int>(std::min(1e6, std::ceil(quota / period)));
}

// The limit of one cgroup directory: "max 100000" or "150000 100000" in
// cgroup v2's cpu.max; -1 or a count of microseconds in v1's
// cpu.cfs_quota_us, the period in cpu.cfs_period_us.
int DirectoryQuotaCpus(const std::string& directory, bool v2) {
  double quota = 0, period = 0;
  if (v2) {
    std::istringstream in(ReadText(directory + "/cpu.max"));
    std::string text;
    if (!(in >> text >> period) || text == "max") return 0;
    quota = std::atof(text.c_str());
  } else {
    std::istringstream(ReadText(directory + "/cpu.cfs_quota_us")) >> quota;
    std::istringstream(ReadText(directory + "/cpu.cfs_period_us")) >> period;
  }
  return QuotaCpus(quota, period);
}

}  // namespace

int AffinityCpus() {
  // The mask may name more CPUs than a cpu_set_t holds.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    const int failed = sched_getaffinity(0, bytes, set);
    const int count = failed ? 0 : CPU_COUNT_S(bytes, set);
    CPU_FREE(set);
    if (!failed) return count;
    if (errno != EINVAL) return 0;
  }
  return 0;
}

int CgroupQuotaCpus(const std::string& cgroup_file,
                    const std::string& mountinfo_file) {
  int least = 0;
  for (const CgroupPaths& paths :
       CgroupDirectories("cpu", cgroup_file, mountinfo_file))
    for (const std::string& directory : paths.directories) {
      const int cpus = DirectoryQuotaCpus(directory, paths.v2);
      if (cpus > 0) least = least > 0 ? std::min(least, cpus) : cpus;
    }
  return least;
}

int DefaultThreads() {
  int cpus = AffinityCpus();
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  const int quota =
      CgroupQuotaCpus("/proc/self/cgroup", "/proc/self/mountinfo");
  if (quota > 0) cpus = cpus > 0 ? std::min(cpus, quota) : quota;
  return std::max(1, cpus);
}

int WorkersFor(int threads) { return threads > 0 ? threads : DefaultThreads(); }

}  // namespace edof_stack
