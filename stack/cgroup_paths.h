// SPDX-License-Identifier: Apache-2.0
// Where the limits of this process's cgroups are: the memory budget reads
// the memory controller's, the default thread count the cpu controller's.
#ifndef EDOF_STACK_CGROUP_PATHS_H_
#define EDOF_STACK_CGROUP_PATHS_H_

#include <string>
#include <vector>

namespace edof_stack {

// The process's cgroup in one mounted hierarchy, and those above it.
struct CgroupPaths {
  bool v2 = false;
  // The process's cgroup's directory first, then each one above it, up to
  // the mount point. A cgroup outside the mounted part (another cgroup
  // namespace) is not reachable: the mount point's own cgroup is the
  // nearest known.
  std::vector<std::string> directories;
};

// For each mounted hierarchy that carries `controller` ("memory", "cpu"):
// cgroup v2's, and v1's of that controller. `cgroup_file` and
// `mountinfo_file` are /proc/self/cgroup and /proc/self/mountinfo, or the
// tests' own.
std::vector<CgroupPaths> CgroupDirectories(const std::string& controller,
                                           const std::string& cgroup_file,
                                           const std::string& mountinfo_file);

}  // namespace edof_stack

#endif  // EDOF_STACK_CGROUP_PATHS_H_
