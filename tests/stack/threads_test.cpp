// SPDX-License-Identifier: Apache-2.0
// The engine's threads: as many as `threads` asks, or by default as many as
// the process may use (its CPU affinity mask and its cgroup's CPU quota),
// and no other, OpenCV's included; the result the same for any count.
#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/core/utility.hpp>
#include <string>
#include <thread>
#include <vector>

#include "default_threads.h"
#include "edof_stack.h"
#include "realistic_scene.h"
#include "stack_fixture.h"

namespace {

// Threads of this process now.
int ThreadsNow() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  closedir(tasks);
  return count;
}

// ThreadsNow once the threads already joined have left /proc/self/task: the
// kernel lets pthread_join return before it removes the thread from there.
// Waits, up to a second, for the count to come down to `at_most`, or (with
// no such count) to hold still for 10 ms; a thread still running stays
// counted.
int SettledThreads(int at_most = -1) {
  int now = ThreadsNow();
  for (int i = 0; i < 1000; ++i) {
    if (at_most >= 0 && now <= at_most) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int next = ThreadsNow();
    if (at_most < 0 && next == now && i >= 10) break;
    now = next;
  }
  return now;
}

// The most threads the process runs while it lives, sampled from a thread
// of its own (itself counted).
class ThreadSampler {
 public:
  ThreadSampler() : thread_([this] { Sample(); }) {
    while (most_ == 0) std::this_thread::yield();
  }
  ~ThreadSampler() {
    stop_ = true;
    thread_.join();
  }
  int most() const { return most_; }

 private:
  void Sample() {
    while (!stop_) {
      most_ = std::max(most_.load(), ThreadsNow());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::atomic<int> most_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The CPUs the calling thread may run on, restored when it goes.
class CpuMask {
 public:
  CpuMask() { sched_getaffinity(0, sizeof saved_, &saved_); }
  ~CpuMask() { sched_setaffinity(0, sizeof saved_, &saved_); }
  // Limits the thread to the first `count` CPUs of its mask; false if it has
  // fewer.
  bool KeepFirst(int count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < count; ++cpu)
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &set);
        ++kept;
      }
    return CPU_COUNT(&set) == count &&
           sched_setaffinity(0, sizeof set, &set) == 0;
  }

 private:
  cpu_set_t saved_;
};

// A moved stack, which every stage of alignment works on: registered in
// the background and at the finish, resampled, scored again, fused.
const edof_tools::Stack& MovedStack() {
  static const edof_tools::Stack stack = [] {
    edof_tools::StackOptions o;
    o.size = cv::Size(320, 240);
    o.frames = 5;
    o.jitter = 6;
    o.rotation = 0.3;
    o.seed = 11;
    // Rendered on this thread alone, so that OpenCV starts no threads
    // before the engine runs.
    const int opencv_threads = cv::getNumThreads();
    cv::setNumThreads(1);
    edof_tools::Stack s = edof_tools::RenderStack(
        edof_tools::ProceduralScene(o.size, 2, o.seed), o);
    cv::setNumThreads(opencv_threads);
    return s;
  }();
  return stack;
}

// What the host saw of a run: the threads beyond those it had before (the
// most at any moment, those alive when the finish asks for a frame, and
// after the finish), OpenCV's thread count then, and the result.
struct Observed {
  int most_added = -1;
  int added_at_finish = -1;
  int opencv_threads_at_finish = -1;
  // Once the finish has returned, before the stack is destroyed.
  int added_after_finish = -1;
  int opencv_threads_after_finish = -1;
  EngineOutput out;
};

struct CountingSource {
  SourceData data;
  int host_threads;
  int added = -1;
  int opencv_threads = -1;
};

int EDOF_CALL GiveCounting(void* user, int index, EdofFrame* frame,
                           char* message, size_t size) {
  CountingSource* source = static_cast<CountingSource*>(user);
  source->added = std::max(source->added, ThreadsNow() - source->host_threads);
  source->opencv_threads = cv::getNumThreads();
  return GiveFrame(&source->data, index, frame, message, size);
}

void EDOF_CALL ReleaseCounting(void* user, int index, const EdofFrame* frame) {
  ReleaseFrame(&static_cast<CountingSource*>(user)->data, index, frame);
}

Observed RunCounting(int threads) {
  const edof_tools::Stack& stack = MovedStack();
  Observed seen;
  const ThreadSampler sampler;
  CountingSource source{};
  source.host_threads = SettledThreads();
  EdofStackOptions options = Options(13, 9, threads);
  options.align = EDOF_ALIGN_SIMILARITY;
  EdofStack* engine = nullptr;
  EXPECT_EQ(EdofStackCreate(&options, &engine), EDOF_STACK_OK);
  for (size_t i = 0; i < stack.frames.size(); ++i) {
    const EdofFrame f = Describe(stack.frames[i], true);
    EXPECT_EQ(EdofStackAddFrame(engine, static_cast<int>(i), &f), EDOF_STACK_OK)
        << EdofStackMessage(engine);
  }
  EngineOutput& out = seen.out;
  source.data.frames = &stack.frames;
  source.data.bgr = true;
  source.data.given.assign(stack.frames.size(), 0);
  source.data.released.assign(stack.frames.size(), 0);
  out.composite = cv::Mat(stack.frames[0].size(), stack.frames[0].type());
  out.index = cv::Mat(stack.frames[0].size(), CV_16UC1);
  out.transforms.resize(stack.frames.size());
  out.result.composite = out.composite.data;
  out.result.composite_stride = static_cast<ptrdiff_t>(out.composite.step[0]);
  out.result.index = out.index.ptr<uint16_t>();
  out.result.index_stride = static_cast<ptrdiff_t>(out.index.step[0]);
  out.result.transforms = out.transforms.data();
  out.result.transforms_capacity = static_cast<int>(out.transforms.size());
  out.code = EdofStackFinish(engine, GiveCounting, ReleaseCounting, &source,
                             &out.result);
  out.message = EdofStackMessage(engine);
  seen.added_after_finish =
      SettledThreads(source.host_threads) - source.host_threads;
  seen.opencv_threads_after_finish = cv::getNumThreads();
  EdofStackDestroy(engine);
  seen.most_added = sampler.most() - source.host_threads;
  seen.added_at_finish = source.added;
  seen.opencv_threads_at_finish = source.opencv_threads;
  return seen;
}

TEST(Threads, TheEngineRunsExactlyItsWorkersAndTheResultIsTheSame) {
  const int opencv_threads = cv::getNumThreads();
  struct Case {
    const char* what;
    int threads;
    int cpus;      // the CPUs the host leaves the process, 0 for all
    int expected;  // worker threads
  };
  const int quota =
      edof_stack::CgroupQuotaCpus("/proc/self/cgroup", "/proc/self/mountinfo");
  const Case cases[] = {
      {"1 thread", 1, 0, 1},
      {"3 threads", 3, 0, 3},
      {"the default on one CPU", 0, 1, 1},
      {"the default on two CPUs", 0, 2, quota == 1 ? 1 : 2},
  };
  Observed first;
  for (const Case& c : cases) {
    CpuMask mask;
    if (c.cpus > 0 && !mask.KeepFirst(c.cpus)) {
      std::printf("%s: skipped, the process has fewer CPUs\n", c.what);
      continue;
    }
    const Observed seen = RunCounting(c.threads);
    ASSERT_EQ(seen.out.code, EDOF_STACK_OK)
        << c.what << ": " << seen.out.message;
    ASSERT_EQ(seen.out.result.resampled, 1) << c.what;
    if (first.out.composite.empty()) first = seen;
    EXPECT_EQ(seen.most_added, c.expected) << c.what;
    EXPECT_EQ(seen.added_at_finish, c.expected) << c.what;
    // OpenCV runs on the engine's threads while it works; once the finish
    // returns, the host has its threads and its own setting back, while it
    // writes the result.
    EXPECT_EQ(seen.opencv_threads_at_finish, 1) << c.what;
    EXPECT_EQ(seen.added_after_finish, 0) << c.what;
    EXPECT_EQ(seen.opencv_threads_after_finish, opencv_threads) << c.what;
    EXPECT_EQ(cv::getNumThreads(), opencv_threads) << c.what;
    EXPECT_TRUE(SameMat(first.out.composite, seen.out.composite)) << c.what;
    EXPECT_TRUE(SameMat(first.out.index, seen.out.index)) << c.what;
    for (size_t i = 0; i < seen.out.transforms.size(); ++i)
      EXPECT_TRUE(std::equal(seen.out.transforms[i].to_frame,
                             seen.out.transforms[i].to_frame + 6,
                             first.out.transforms[i].to_frame))
          << c.what << ", frame " << i;
  }
  // The counting sees OpenCV's own threads where they run: outside the
  // engine, OpenCV spreads its work over threads of its own.
  if (opencv_threads > 1) {
    const int before = ThreadsNow();
    const ThreadSampler sampler;
    cv::Mat big(2000, 2000, CV_8UC3, cv::Scalar::all(7)), grey;
    for (int i = 0; i < 20; ++i) cv::cvtColor(big, grey, cv::COLOR_BGR2GRAY);
    EXPECT_GT(sampler.most(), before + 1);
  }
}

TEST(Threads, DefaultFollowsTheAffinityMask) {
  const int all = edof_stack::AffinityCpus();
  ASSERT_GE(all, 1);
  EXPECT_LE(edof_stack::DefaultThreads(), all);
  CpuMask mask;
  for (int cpus : {1, 2, 3}) {
    if (cpus > all) break;
    ASSERT_TRUE(mask.KeepFirst(cpus));
    EXPECT_EQ(edof_stack::AffinityCpus(), cpus);
    EXPECT_GE(edof_stack::DefaultThreads(), 1);
    EXPECT_LE(edof_stack::DefaultThreads(), cpus);
    // The count hosts size their own threads by is the same.
    EXPECT_EQ(EdofStackDefaultThreads(), edof_stack::DefaultThreads());
  }
}

// A cgroup tree of files under a temporary directory, as /proc/self/cgroup
// and /proc/self/mountinfo would describe it.
class CgroupTree {
 public:
  CgroupTree()
      : root_(std::filesystem::temp_directory_path() /
              ("edof_cgroup_" + std::to_string(getpid()))) {
    std::filesystem::create_directories(root_);
  }
  ~CgroupTree() { std::filesystem::remove_all(root_); }
  std::string Path(const std::string& below) const {
    return (root_ / below).string();
  }
  void Write(const std::string& file, const std::string& text) const {
    std::filesystem::create_directories(
        std::filesystem::path(Path(file)).parent_path());
    std::ofstream(Path(file)) << text;
  }

 private:
  std::filesystem::path root_;
};

// The quota as the files `cgroups` and `mountinfo` would give it.
int Quota(const CgroupTree& tree, const std::string& cgroups,
          const std::string& mountinfo) {
  tree.Write("cgroup", cgroups);
  tree.Write("mountinfo", mountinfo);
  return edof_stack::CgroupQuotaCpus(tree.Path("cgroup"),
                                     tree.Path("mountinfo"));
}

TEST(Threads, CgroupQuotaIsReadFromTheProcesssCgroupAndThoseAboveIt) {
  const CgroupTree tree;
  const std::string v2 = tree.Path("unified"), v1 = tree.Path("cpu,cpuacct");
  const std::string mountinfo =
      "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "37 36 0:33 / " +
      v1 +
      " rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
      "38 36 0:34 / " +
      tree.Path("memory") +
      " rw,relatime - cgroup cgroup rw,memory\n"
      "46 36 0:42 / " +
      v2 + " rw,relatime shared:9 - cgroup2 cgroup2 rw\n";
  // v2: 1.5 CPUs in the process's cgroup, 3 above it: 2.
  tree.Write("unified/app.slice/cpu.max", "300000 100000\n");
  tree.Write("unified/app.slice/job/cpu.max", "150000 100000\n");
  EXPECT_EQ(Quota(tree, "0::/app.slice/job\n", mountinfo), 2);
  // No limit in the process's own cgroup, the one above it counts.
  tree.Write("unified/app.slice/job/cpu.max", "max 100000\n");
  EXPECT_EQ(Quota(tree, "0::/app.slice/job\n", mountinfo), 3);
  // Nothing anywhere: no quota.
  tree.Write("unified/app.slice/cpu.max", "max 100000\n");
  EXPECT_EQ(Quota(tree, "0::/app.slice/job\n", mountinfo), 0);
  // v1, the cpu controller's hierarchy: 4 CPUs' worth; -1 is no quota.
  tree.Write("cpu,cpuacct/docker/ab/cpu.cfs_quota_us", "400000\n");
  tree.Write("cpu,cpuacct/docker/ab/cpu.cfs_period_us", "100000\n");
  tree.Write("cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  tree.Write("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  tree.Write("memory/docker/ab/cpu.cfs_quota_us", "100000\n");
  tree.Write("memory/docker/ab/cpu.cfs_period_us", "100000\n");
  const std::string v1_lines =
      "5:memory:/docker/ab\n4:cpu,cpuacct:/docker/ab\n0::/app.slice/job\n";
  EXPECT_EQ(Quota(tree, v1_lines, mountinfo), 4);
  // Both hierarchies (a hybrid system): the smaller.
  tree.Write("unified/app.slice/job/cpu.max", "250000 100000\n");
  EXPECT_EQ(Quota(tree, v1_lines, mountinfo), 3);
  // A hierarchy mounted from a cgroup of its own (a container's view).
  const std::string inside = "46 36 0:42 /docker/ab " + tree.Path("own") +
                             " rw - cgroup2 cgroup2 rw\n";
  tree.Write("own/cpu.max", "50000 100000\n");
  EXPECT_EQ(Quota(tree, "0::/docker/ab\n", inside), 1);
  // Nothing mounted, or nothing said.
  EXPECT_EQ(Quota(tree, "0::/app.slice/job\n", ""), 0);
  EXPECT_EQ(Quota(tree, "", mountinfo), 0);
}

}  // namespace
