// SPDX-License-Identifier: Apache-2.0
#include "address_space.h"

#include <malloc.h>
#include <sys/resource.h>

namespace edof_cli {

namespace {

// Few enough to leave the limit to the frames, enough that the threads
// seldom wait for each other's allocations.
constexpr int kArenasUnderLimit = 4;

// glibc's own initial threshold for mapping a block of its own.
constexpr int kMapThreshold = 128 * 1024;

}  // namespace

void ShareArenasUnderAddressLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    mallopt(M_ARENA_MAX, kArenasUnderLimit);
}

void GiveBackFreedFrames() { mallopt(M_MMAP_THRESHOLD, kMapThreshold); }

}  // namespace edof_cli
