// SPDX-License-Identifier: Apache-2.0
// The memory this process can still take, as the kernel would grant it
// before the out-of-memory killer or a failed allocation: the least of the
// room under its memory cgroups' limits, under its address-space and data
// limits, and the system's available memory. The default memory limit of a
// stack, and the measure by which hosts refuse a frame before decoding it.
#ifndef EDOF_STACK_MEMORY_BUDGET_H_
#define EDOF_STACK_MEMORY_BUDGET_H_

#include <cstddef>
#include <string>

namespace edof_stack {

// Bytes the process can still take; SIZE_MAX when nothing bounds it (or
// nothing can be read).
size_t MemoryRoom();

// MemoryRoom() less the headroom that the rest of the process needs (the
// host's own allocations, libraries, threads' stacks, the allocator's
// waste); SIZE_MAX when nothing bounds it.
size_t MemoryBudget();

// The room under the memory cgroup of `cgroup_file` (as /proc/self/cgroup
// reads) and every cgroup above it, with `mountinfo_file` (as
// /proc/self/mountinfo reads) saying where the hierarchies are mounted;
// SIZE_MAX when no limit applies. The files are parameters for the tests.
size_t CgroupRoom(const std::string& cgroup_file,
                  const std::string& mountinfo_file);

}  // namespace edof_stack

#endif  // EDOF_STACK_MEMORY_BUDGET_H_
