// SPDX-License-Identifier: Apache-2.0
#include "address_space.h"

#include <malloc.h>
#include <sys/resource.h>

namespace edof_cli {

namespace {

// Few enough to leave the limit to the frames, enough that the threads
// seldom wait for each other's allocations.
constexpr int kArenasUnderLimit = 4;

}  // namespace

void ShareArenasUnderAddressLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    mallopt(M_ARENA_MAX, kArenasUnderLimit);
}

}  // namespace edof_cli
