// SPDX-License-Identifier: Apache-2.0
#include "memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

#include "cgroup_paths.h"

namespace edof_stack {

namespace {

constexpr size_t kNoBound = SIZE_MAX;

// Kept out of the budget: an eighth of the room, and at least this much,
// for what the rest of the process takes beside a stack.
constexpr size_t kMinHeadroom = size_t(64) << 20;

// cgroup v1 writes a limit that was never set as a page count near 2^63.
constexpr uint64_t kV1NoLimit = uint64_t(1) << 62;

// The first word of `path` as a number; false if it is not one ("max").
bool ReadNumber(const std::string& path, uint64_t* value) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word.empty() ||
      word.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *value = std::stoull(word);
  return true;
}

// The value of `key` in a file of "key value" lines (memory.stat), or 0.
uint64_t StatValue(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string name;
  uint64_t value = 0;
  while (in >> name >> value)
    if (name == key) return value;
  return 0;
}

// The room under the limits of the cgroup at `directory`. Usage counts the
// page cache, of which the inactive part goes before any process is killed.
size_t DirectoryRoom(const std::string& directory, bool v2) {
  uint64_t limit = 0, usage = 0;
  const bool limited =
      v2 ? ReadNumber(directory + "/memory.max", &limit)
         : ReadNumber(directory + "/memory.limit_in_bytes", &limit) &&
               limit < kV1NoLimit;
  if (!limited || !ReadNumber(directory + (v2 ? "/memory.current"
                                              : "/memory.usage_in_bytes"),
                              &usage))
    return kNoBound;
  const uint64_t inactive = StatValue(
      directory + "/memory.stat", v2 ? "inactive_file" : "total_inactive_file");
  const uint64_t held = usage - std::min(usage, inactive);
  const uint64_t left = limit > held ? limit - held : 0;
  return static_cast<size_t>(std::min<uint64_t>(kNoBound, left));
}

// Pages of this process in /proc/self/statm field `field` (0: address
// space, 5: data and stack), in bytes.
uint64_t StatmBytes(int field) {
  std::ifstream in("/proc/self/statm");
  uint64_t pages = 0;
  for (int i = 0; i <= field; ++i)
    if (!(in >> pages)) return 0;
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// The room under resource limit `resource`, whose use statm field `field`
// shows.
size_t LimitRoom(int resource, int field) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return kNoBound;
  const uint64_t used = StatmBytes(field);
  const uint64_t cap = limit.rlim_cur;
  return static_cast<size_t>(
      std::min<uint64_t>(kNoBound, cap > used ? cap - used : 0));
}

// MemAvailable of /proc/meminfo: what the system can give without
// swapping, the page cache it can drop included.
size_t AvailableRoom() {
  std::ifstream in("/proc/meminfo");
  std::string name, unit;
  uint64_t kib = 0;
  while (in >> name >> kib >> unit)
    if (name == "MemAvailable:")
      return static_cast<size_t>(std::min<uint64_t>(kNoBound, kib * 1024));
  return kNoBound;
}

}  // namespace

size_t CgroupRoom(const std::string& cgroup_file,
                  const std::string& mountinfo_file) {
  size_t room = kNoBound;
  for (const CgroupPaths& paths :
       CgroupDirectories("memory", cgroup_file, mountinfo_file))
    for (const std::string& directory : paths.directories)
      room = std::min(room, DirectoryRoom(directory, paths.v2));
  return room;
}

size_t MemoryRoom() {
  return std::min({CgroupRoom("/proc/self/cgroup", "/proc/self/mountinfo"),
                   LimitRoom(RLIMIT_AS, 0), LimitRoom(RLIMIT_DATA, 5),
                   AvailableRoom()});
}

size_t MemoryBudget() {
  const size_t room = MemoryRoom();
  if (room == kNoBound) return kNoBound;
  const size_t headroom = std::max(room / 8, kMinHeadroom);
  return room > headroom ? room - headroom : 0;
}

}  // namespace edof_stack
