// SPDX-License-Identifier: Apache-2.0
// What the memory limit counts against what the process really takes: an
// aligned stack whose frames come faster than the background makes their
// pyramids peaks within what EdofStackMemoryNeeded says of it, however long
// the stack, so that a run under a limit (or a cgroup) is never killed.
#include <gtest/gtest.h>
#include <malloc.h>
#include <opencv2/core/core_c.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "stack_fixture.h"

namespace {

constexpr size_t kMiB = size_t(1) << 20;

// A focus map that costs next to nothing, so that the host adds frames as
// fast as it can copy them and the background falls behind.
void EDOF_CALL EvenMap(const IplImage*, CvMat* map) {
  std::fill_n(map->data.fl, map->rows * map->cols, 1.0f);
}

// Resident bytes of this process now.
size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) << 10;
  return 0;
}

// Three frames of one scene, sharp, a little blurred and more so, which
// consecutive frames of a stack take in turn: each shares its detail with
// its neighbours, and the host holds only these three.
std::vector<cv::Mat> Scene(int width, int height) {
  cv::Mat texture(height, width, CV_8UC3);
  cv::randu(texture, 0, 256);
  std::vector<cv::Mat> scene = {texture};
  for (double sigma : {1.0, 2.0}) {
    cv::Mat blurred;
    cv::GaussianBlur(texture, blurred, cv::Size(), sigma);
    scene.push_back(blurred);
  }
  return scene;
}

struct Peak {
  int code = -1;
  size_t grown = 0;   // the peak resident bytes less those before the stack
  size_t needed = 0;  // what EdofStackMemoryNeeded said of the stack
};

// In a child: a stack of `frames` frames of `width` x `height` on `threads`
// workers, with alignment and a memory limit far above what it needs. Freed
// blocks go back to the system as the program has them, so that the
// process's peak is what the engine held. A small stack first loads what
// every run loads (the engine's threads, OpenCV's tables).
Peak PeakOf(int frames, int width, int height, int threads) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    EdofStackOptions options = Options(13, 9, threads);
    options.align = EDOF_ALIGN_SIMILARITY;
    options.memory_limit = size_t(16) << 30;
    options.focus_map = EvenMap;
    const std::vector<cv::Mat> warm_up = Scene(256, 128);
    if (RunEngine({warm_up[0], warm_up[1], warm_up[2]}, false, options).code !=
        EDOF_STACK_OK)
      _exit(3);
    const std::vector<cv::Mat> scene = Scene(width, height);
    std::vector<cv::Mat> stack;
    for (int i = 0; i < frames; ++i) stack.push_back(scene[i % 3]);
    EdofStack* asked = nullptr;
    if (EdofStackCreate(&options, &asked) != EDOF_STACK_OK) _exit(4);
    const EdofFrame kind = Describe(scene[0], false);
    Peak peak;
    peak.needed = EdofStackMemoryNeeded(asked, &kind, frames);
    EdofStackDestroy(asked);
    const size_t before = ResidentBytes();
    peak.code = RunEngine(stack, false, options).code;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const size_t most = static_cast<size_t>(usage.ru_maxrss) << 10;
    peak.grown = most > before ? most - before : 0;
    if (write(pipe_ends[1], &peak, sizeof peak) != sizeof peak) _exit(5);
    _exit(0);
  }
  close(pipe_ends[1]);
  Peak peak;
  if (read(pipe_ends[0], &peak, sizeof peak) != sizeof peak) peak.code = -2;
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return peak;
}

// Frames longer than the working side of registration (whose pyramids are
// smaller than the frames' colour), on two workers and on four; ten frames
// and thirty: each peaks within what it is said to need, which grows by
// less than a MiB from the one to the other, and the longer peaks within a
// few MiB of the shorter.
TEST(MemoryHeld, AnAlignedStackPeaksWithinWhatItNeeds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator keeps freed blocks";
#endif
  for (int threads : {2, 4}) {
    SCOPED_TRACE(threads);
    const Peak ten = PeakOf(10, 4096, 1024, threads);
    const Peak thirty = PeakOf(30, 4096, 1024, threads);
    for (const Peak& p : {ten, thirty}) {
      ASSERT_EQ(p.code, EDOF_STACK_OK);
      EXPECT_GT(p.grown, 0u);
      EXPECT_LE(p.grown, p.needed)
          << p.grown / kMiB << " MiB held, " << p.needed / kMiB << " MiB said";
    }
    EXPECT_LT(thirty.needed - ten.needed, kMiB);
    EXPECT_LT(thirty.grown, ten.grown + 24 * kMiB)
        << thirty.grown / kMiB << " MiB against " << ten.grown / kMiB;
  }
}

}  // namespace
