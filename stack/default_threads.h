// SPDX-License-Identifier: Apache-2.0
// How many threads the engine starts when the host leaves the count to it:
// one per CPU that the process may use, not one per CPU of the machine. A
// process limited by its affinity mask (taskset, a batch system's cpuset)
// or by its cgroup's CPU quota (a container's --cpus, systemd's CPUQuota)
// gains nothing from more threads than that, and each costs memory.
#ifndef EDOF_STACK_DEFAULT_THREADS_H_
#define EDOF_STACK_DEFAULT_THREADS_H_

#include <string>

namespace edof_stack {

// The CPUs in the calling thread's affinity mask, at most as many as the
// cgroup quota allows (rounded up); at least 1. Read afresh on each call.
int DefaultThreads();

// The workers to start for a host's `threads`: that many, or with 0 (or
// less) DefaultThreads().
int WorkersFor(int threads);

// The parts of DefaultThreads:
// The CPUs in the calling thread's affinity mask; 0 if it cannot be read.
int AffinityCpus();
// The CPUs that the CPU quota of the process's cgroup, or of any cgroup
// above it, allows, rounded up; 0 where no quota applies: cgroup v2's
// cpu.max, v1's cpu.cfs_quota_us over cpu.cfs_period_us. `cgroup_file` and
// `mountinfo_file` are /proc/self/cgroup and /proc/self/mountinfo, or the
// tests' own.
int CgroupQuotaCpus(const std::string& cgroup_file,
                    const std::string& mountinfo_file);

}  // namespace edof_stack

#endif  // EDOF_STACK_DEFAULT_THREADS_H_
