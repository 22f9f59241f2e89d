// SPDX-License-Identifier: Apache-2.0
// The memory a stack may take by default: what the process can still take,
// from its cgroups' limits (read from a hierarchy laid out as the kernel
// lays one out), its address-space limit and the available memory; a stack
// that needs more fails at its first frame, before any work.
#include "memory_budget.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "edof_stack.h"

namespace {

constexpr size_t kMiB = size_t(1) << 20;

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

void MakeDirectories(const std::string& path) {
  for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0755);
  mkdir(path.c_str(), 0755);
}

// A cgroup hierarchy under a fresh directory: /proc/self/cgroup and
// /proc/self/mountinfo as files, and each cgroup's memory files.
class FakeCgroups {
 public:
  FakeCgroups() {
    char name[] = "/tmp/edof-cgroups-XXXXXX";
    root_ = mkdtemp(name);
  }
  ~FakeCgroups() { std::system(("rm -rf " + root_).c_str()); }
  // A hierarchy mounted at ROOT/<point>, showing cgroup `shown` there.
  void Mount(const std::string& point, const std::string& shown, bool v2) {
    MakeDirectories(root_ + point);
    mountinfo_ += "40 36 0:36 " + shown + " " + root_ + point +
                  " rw,relatime shared:9 - " + (v2 ? "cgroup2" : "cgroup") +
                  " cgroup rw" + (v2 ? "" : ",memory") + "\n";
  }
  // The memory files of the cgroup at ROOT/<directory>.
  void Group(const std::string& directory,
             const std::map<std::string, std::string>& files) {
    MakeDirectories(root_ + directory);
    for (const auto& f : files)
      Write(root_ + directory + "/" + f.first, f.second);
  }
  size_t Room(const std::string& cgroup_lines) {
    Write(root_ + "/cgroup", cgroup_lines);
    Write(root_ + "/mountinfo", mountinfo_ + "25 1 8:1 / / rw - ext4 sda rw\n");
    return edof_stack::CgroupRoom(root_ + "/cgroup", root_ + "/mountinfo");
  }

 private:
  std::string root_, mountinfo_;
};

std::string Mib(size_t n) { return std::to_string(n * kMiB); }

TEST(MemoryBudget, CgroupRoomIsTheLeastAlongThePath) {
  // v2: the room is the limit less what is held, the inactive page cache
  // not counted as held; a parent's tighter limit wins; "max" is none.
  const struct {
    const char* name;
    std::string parent_max, parent_current, own_max, own_current, inactive;
    size_t room;
  } v2[] = {
      {"own limit", "max", Mib(900), Mib(1000), Mib(300), "0", 700 * kMiB},
      {"parent tighter", Mib(1200), Mib(1000), Mib(1000), Mib(300), "0",
       200 * kMiB},
      {"cache is room", "max", Mib(10), Mib(1000), Mib(900), Mib(500),
       600 * kMiB},
      {"full", "max", Mib(10), Mib(1000), Mib(1100), "0", 0},
      {"no limit", "max", Mib(10), "max", Mib(300), "0", SIZE_MAX},
  };
  for (const auto& c : v2) {
    SCOPED_TRACE(c.name);
    FakeCgroups g;
    g.Mount("/unified", "/", true);
    g.Group("/unified/jobs", {{"memory.max", c.parent_max},
                              {"memory.current", c.parent_current},
                              {"memory.stat", "anon 1\ninactive_file 0\n"}});
    g.Group("/unified/jobs/one",
            {{"memory.max", c.own_max},
             {"memory.current", c.own_current},
             {"memory.stat", "anon 5\ninactive_file " + c.inactive + "\n"}});
    EXPECT_EQ(g.Room("0::/jobs/one\n"), c.room);
  }
}

TEST(MemoryBudget, CgroupV1AndMountedSubtrees) {
  FakeCgroups g;
  // v1: the memory controller's line; a limit never set reads near 2^63.
  g.Mount("/memory", "/", false);
  g.Group("/memory/api", {{"memory.limit_in_bytes", "9223372036854771712"},
                          {"memory.usage_in_bytes", Mib(50)}});
  g.Group("/memory/api/job",
          {{"memory.limit_in_bytes", Mib(2000)},
           {"memory.usage_in_bytes", Mib(600)},
           {"memory.stat", "cache 9\ntotal_inactive_file " + Mib(100) + "\n"}});
  EXPECT_EQ(g.Room("5:cpu:/\n4:memory:/api/job\n0::/\n"), 1500 * kMiB);
  // A container's view: the mount shows cgroup /pod/c at its root, and the
  // process's path is named from the host's root.
  g.Mount("/v2", "/pod/c", true);
  g.Group("/v2", {{"memory.max", Mib(800)}, {"memory.current", Mib(700)}});
  EXPECT_EQ(g.Room("4:memory:/api/job\n0::/pod/c\n"), 100 * kMiB);
  // No memory hierarchy listed for the process: no bound from cgroups.
  EXPECT_EQ(g.Room("5:cpu:/\n"), SIZE_MAX);
}

// Bytes of address space in use now.
rlim_t AddressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  return static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE);
}

// In a child whose address space is capped at what it uses plus 256 MiB:
// what the default budget says, and what adding the first frame of
// `width` x `height` (grey, never touched) gives, or with `judge_only` what
// EdofStackCheckMemory says of it (no thread is started: OpenCV's would
// not all fit under the cap): the code, and the message.
struct Capped {
  size_t budget = 0;
  int code = -1;
  std::string message;
};

Capped UnderACap(int width, int height, size_t memory_limit,
                 bool judge_only = false) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    // The frame: mapped zeros, touched only if the engine reads them.
    const size_t bytes = size_t(width) * height;
    void* pixels = mmap(nullptr, bytes, PROT_READ,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pixels == MAP_FAILED) _exit(6);
    const rlim_t cap = AddressSpaceInUse() + 256 * kMiB;
    const rlimit limit{cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    EdofStackOptions options;
    EdofStackInitOptions(&options);
    options.threads = 2;
    if (memory_limit != 0) options.memory_limit = memory_limit;
    EdofStack* stack = nullptr;
    if (EdofStackCreate(&options, &stack) != EDOF_STACK_OK) _exit(4);
    const EdofFrame frame{pixels, width, width, height, 1, 8, EDOF_LAYOUT_RGB};
    const int code = judge_only ? EdofStackCheckMemory(stack, &frame)
                                : EdofStackAddFrame(stack, 0, &frame);
    char text[512];
    const int n = std::snprintf(text, sizeof text, "%zu %d %s",
                                EdofStackMemoryAvailable(), code,
                                EdofStackMessage(stack));
    if (write(pipe_ends[1], text, static_cast<size_t>(n)) != n) _exit(5);
    _exit(0);
  }
  close(pipe_ends[1]);
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<size_t>(n));
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  Capped got;
  int used = 0;
  if (std::sscanf(out.c_str(), "%zu %d %n", &got.budget, &got.code, &used) == 2)
    got.message = out.substr(static_cast<size_t>(used));
  return got;
}

// A frame needing 1.5 GB of running state, which the 256 MiB left cannot
// hold: by default the stack fails at once, saying what it needs and what
// is available; a given limit replaces the default; a small frame's stack
// fits.
TEST(MemoryBudget, TheDefaultLimitIsWhatTheProcessCanTake) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator serves from reserved memory";
#endif
  const Capped wide = UnderACap(20000, 5000, 0);
  // Headroom: an eighth, at least 64 MiB, off the 256 MiB.
  EXPECT_LE(wide.budget, 192 * kMiB);
  EXPECT_GT(wide.budget, 150 * kMiB);
  EXPECT_EQ(wide.code, EDOF_STACK_NO_MEMORY);
  EXPECT_EQ(wide.message.rfind("frame 0: the stack needs about ", 0), 0u)
      << wide.message;
  // The room it names is the budget, but for the tenth of a MiB it is
  // rounded to and the few pages the process may have mapped between the
  // frame and the budget's second reading.
  const std::string lead = " MiB for frames of 20000x5000, ";
  const size_t named = wide.message.find(lead);
  ASSERT_NE(named, std::string::npos) << wide.message;
  EXPECT_NEAR(std::stod(wide.message.substr(named + lead.size())),
              wide.budget / double(kMiB), 0.5)
      << wide.message;
  EXPECT_NE(wide.message.find(" MiB available"), std::string::npos)
      << wide.message;

  const Capped limited = UnderACap(20000, 5000, 100 * kMiB);
  EXPECT_EQ(limited.code, EDOF_STACK_NO_MEMORY);
  EXPECT_NE(limited.message.find("more than its memory limit of 100.0 MiB"),
            std::string::npos)
      << limited.message;

  const Capped small = UnderACap(640, 480, 0, true);
  EXPECT_EQ(small.code, EDOF_STACK_OK) << small.message;
}

// A stack judged from its frames' description alone says what its first
// frame would: the same code and the same message.
TEST(MemoryBudget, CheckMemoryJudgesAStackFromItsKind) {
  const struct {
    const char* name;
    int width, height, channels, bits;
    size_t limit;  // 0: none
    int code;
    const char* says;
  } cases[] = {
      {"fits", 640, 480, 3, 8, 64 * kMiB, EDOF_STACK_OK, ""},
      {"too large", 20000, 5000, 3, 8, 64 * kMiB, EDOF_STACK_NO_MEMORY,
       " MiB for frames of 20000x5000, more than its memory limit of 64.0 "
       "MiB"},
      {"16 bits take more", 4000, 3000, 4, 16, 256 * kMiB, EDOF_STACK_NO_MEMORY,
       " more than its memory limit of 256.0 MiB"},
      {"a quarter of it in grey fits", 2000, 1500, 1, 8, 256 * kMiB,
       EDOF_STACK_OK, ""},
      {"no limit", 40000, 40000, 4, 16, 0, EDOF_STACK_OK, ""},
      {"not a frame", 64, 64, 2, 8, 64 * kMiB, EDOF_STACK_INVALID_ARGUMENT,
       "frame 0: 2 channels: a frame has 1 (grey), 3 (colour) or 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EdofStackOptions options;
    EdofStackInitOptions(&options);
    options.threads = 2;
    options.memory_limit = c.limit;
    EdofStack* judged = nullptr;
    ASSERT_EQ(EdofStackCreate(&options, &judged), EDOF_STACK_OK);
    const EdofFrame kind{nullptr,    0,      c.width,        c.height,
                         c.channels, c.bits, EDOF_LAYOUT_RGB};
    EXPECT_EQ(EdofStackCheckMemory(judged, &kind), c.code);
    const std::string message = EdofStackMessage(judged);
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    if (c.code == EDOF_STACK_NO_MEMORY) {
      // The first frame itself, mapped and never read, is refused alike.
      const size_t bytes = size_t(c.width) * c.height * c.channels * c.bits / 8;
      void* pixels = mmap(nullptr, bytes, PROT_READ,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      ASSERT_NE(pixels, MAP_FAILED);
      EdofStack* added = nullptr;
      ASSERT_EQ(EdofStackCreate(&options, &added), EDOF_STACK_OK);
      const EdofFrame frame{pixels,         c.width * c.channels * c.bits / 8,
                            c.width,        c.height,
                            c.channels,     c.bits,
                            EDOF_LAYOUT_RGB};
      EXPECT_EQ(EdofStackAddFrame(added, 0, &frame), EDOF_STACK_NO_MEMORY);
      EXPECT_EQ(std::string(EdofStackMessage(added)), message);
      EdofStackDestroy(added);
      munmap(pixels, bytes);
    }
    EdofStackDestroy(judged);
  }
}

// What EdofStackMemoryNeeded says is the very bound the limit applies as
// frames are added: under a limit of what k frames need, k frames are added
// and the next is refused; a byte less refuses the first.
TEST(MemoryBudget, MemoryNeededIsWhatTheLimitChecks) {
  const struct {
    const char* name;
    int width, height, channels, bits, align;
  } cases[] = {
      {"colour", 640, 480, 3, 8, EDOF_ALIGN_NONE},
      {"16-bit with alpha, aligned", 320, 240, 4, 16, EDOF_ALIGN_SIMILARITY},
      {"grey, aligned", 96, 64, 1, 8, EDOF_ALIGN_AFFINE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EdofStackOptions options;
    EdofStackInitOptions(&options);
    options.threads = 2;
    options.align = c.align;
    const EdofFrame kind{nullptr,    0,      c.width,        c.height,
                         c.channels, c.bits, EDOF_LAYOUT_RGB};
    EdofStack* asked = nullptr;
    ASSERT_EQ(EdofStackCreate(&options, &asked), EDOF_STACK_OK);
    const size_t one = EdofStackMemoryNeeded(asked, &kind, 1);
    const size_t three = EdofStackMemoryNeeded(asked, &kind, 3);
    EdofStackDestroy(asked);
    const size_t frame_bytes =
        size_t(c.width) * c.height * c.channels * c.bits / 8;
    ASSERT_GT(one, 2 * frame_bytes);  // the composite and the frame at least
    EXPECT_GT(three, one);            // the thumbnails kept of every frame
    std::vector<unsigned char> pixels(frame_bytes);
    for (size_t i = 0; i < pixels.size(); ++i)
      pixels[i] = static_cast<unsigned char>(i * 7919 % 251);
    EdofFrame frame = kind;
    frame.data = pixels.data();
    frame.stride = c.width * c.channels * c.bits / 8;
    const struct {
      size_t limit;
      int added;  // frames added before one is refused
    } limits[] = {{one - 1, 0}, {one, 1}, {three, 3}};
    for (const auto& l : limits) {
      SCOPED_TRACE(l.added);
      options.memory_limit = l.limit;
      EdofStack* stack = nullptr;
      ASSERT_EQ(EdofStackCreate(&options, &stack), EDOF_STACK_OK);
      for (int i = 0; i < l.added; ++i)
        ASSERT_EQ(EdofStackAddFrame(stack, i, &frame), EDOF_STACK_OK) << i;
      EXPECT_EQ(EdofStackAddFrame(stack, l.added, &frame),
                EDOF_STACK_NO_MEMORY);
      EXPECT_EQ(std::string(EdofStackMessage(stack))
                    .rfind("frame " + std::to_string(l.added) + ": ", 0),
                0u)
          << EdofStackMessage(stack);
      EdofStackDestroy(stack);
    }
  }
  // Nothing to judge: no stack, no frame, a frame the stack refuses, no
  // frames or too many.
  EdofStackOptions options;
  EdofStackInitOptions(&options);
  EdofStack* stack = nullptr;
  ASSERT_EQ(EdofStackCreate(&options, &stack), EDOF_STACK_OK);
  const EdofFrame colour{nullptr, 0, 64, 48, 3, 8, EDOF_LAYOUT_RGB};
  const EdofFrame two_channels{nullptr, 0, 64, 48, 2, 8, EDOF_LAYOUT_RGB};
  EXPECT_EQ(EdofStackMemoryNeeded(nullptr, &colour, 1), 0u);
  EXPECT_EQ(EdofStackMemoryNeeded(stack, nullptr, 1), 0u);
  EXPECT_EQ(EdofStackMemoryNeeded(stack, &two_channels, 1), 0u);
  EXPECT_EQ(EdofStackMemoryNeeded(stack, &colour, 0), 0u);
  EXPECT_EQ(EdofStackMemoryNeeded(stack, &colour, EDOF_STACK_MAX_FRAMES + 1),
            0u);
  EXPECT_GT(EdofStackMemoryNeeded(stack, &colour, 1), 0u);
  EdofStackDestroy(stack);
}

}  // namespace
