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

namespace edof_stack {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// mountinfo writes a space, a tab, a newline and a backslash in a path as
// three octal digits after a backslash.
std::string Unescaped(const std::string& path) {
  std::string out;
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\' && i + 3 < path.size() && octal(path[i + 1]) &&
        octal(path[i + 2]) && octal(path[i + 3])) {
      out += static_cast<char>(std::stoi(path.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += path[i];
    }
  }
  return out;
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
    std::istringstream in(ReadFile(directory + "/cpu.max"));
    std::string text;
    if (!(in >> text >> period) || text == "max") return 0;
    quota = std::atof(text.c_str());
  } else {
    std::istringstream(ReadFile(directory + "/cpu.cfs_quota_us")) >> quota;
    std::istringstream(ReadFile(directory + "/cpu.cfs_period_us")) >> period;
  }
  return QuotaCpus(quota, period);
}

// The smallest limit of the cgroup at `path` (as /proc/self/cgroup names
// it) and of those above it, in the hierarchy mounted at `point` from its
// `root`; 0 if none.
int HierarchyQuotaCpus(const std::string& path, const std::string& root,
                       const std::string& point, bool v2) {
  std::string below = "/";
  if (root == "/")
    below = path;
  else if (path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/'))
    below = path.substr(root.size());
  std::string directory = point + below;
  while (directory.size() > point.size() && directory.back() == '/')
    directory.pop_back();
  int least = 0;
  for (;;) {
    const int cpus = DirectoryQuotaCpus(directory, v2);
    if (cpus > 0) least = least > 0 ? std::min(least, cpus) : cpus;
    if (directory.size() <= point.size()) return least;
    directory.erase(std::max(directory.rfind('/'), point.size()));
  }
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

int CgroupQuotaCpus(const std::string& cgroups, const std::string& mountinfo) {
  // Each line of mountinfo: id, parent, device, root, mount point, options,
  // optional fields, "-", file system type, source, its options.
  struct Mount {
    std::string root, point;
    bool v2;
  };
  std::vector<Mount> mounts;
  for (const std::string& line : Split(mountinfo, '\n')) {
    const std::vector<std::string> f = Split(line, ' ');
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || f.end() - dash < 4) continue;
    const std::string& type = dash[1];
    if (type == "cgroup2")
      mounts.push_back({Unescaped(f[3]), Unescaped(f[4]), true});
    else if (type == "cgroup" && Contains(Split(dash[3], ','), "cpu"))
      mounts.push_back({Unescaped(f[3]), Unescaped(f[4]), false});
  }
  // Each line of /proc/self/cgroup: "0::path" for v2, "id:controllers:path"
  // for each v1 hierarchy.
  int least = 0;
  for (const std::string& line : Split(cgroups, '\n')) {
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    const bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
    if (!v2 && !Contains(Split(controllers, ','), "cpu")) continue;
    for (const Mount& m : mounts) {
      if (m.v2 != v2) continue;
      const int cpus = HierarchyQuotaCpus(path, m.root, m.point, v2);
      if (cpus > 0) least = least > 0 ? std::min(least, cpus) : cpus;
    }
  }
  return least;
}

int DefaultThreads() {
  int cpus = AffinityCpus();
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  const int quota = CgroupQuotaCpus(ReadFile("/proc/self/cgroup"),
                                    ReadFile("/proc/self/mountinfo"));
  if (quota > 0) cpus = cpus > 0 ? std::min(cpus, quota) : quota;
  return std::max(1, cpus);
}

}  // namespace edof_stack
