// SPDX-License-Identifier: Apache-2.0
// A run of the engine whose callbacks the test watches: every progress
// report, and a source that gives the frames added (or others of the test's
// choosing), each call noted with the stage under way.
#ifndef EDOF_TESTS_STACK_WATCHED_RUN_H_
#define EDOF_TESTS_STACK_WATCHED_RUN_H_

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "stack_fixture.h"

struct WatchedRun {
  // Chosen by the test:
  std::vector<cv::Mat> again;  // what the source gives; empty: the frames
  int announced = -1;          // frames told to the engine; -1: their count
  int host_threads = 1;
  std::string stop_in;  // answer stop to the first report of this stage, or
                        // to the last report with "the end"

  // Seen:
  struct Report {
    std::string stage;
    int done, total;
    double fraction;
  };
  std::vector<Report> reports;
  std::vector<std::string> given_in;  // per frame given: the stage under way
  std::vector<int> given_frames;      // and its index
  int given = 0, released = 0;
  bool overlapping = false;  // two reports at once
  int add_code = EDOF_STACK_OK, finish_code = -1;
  std::string message;
  cv::Mat composite;  // 77 in every sample unless the finish wrote it

  std::string Stage() const {
    return reports.empty() ? "" : reports.back().stage;
  }
};

inline int EDOF_CALL WatchProgress(void* user,
                                   const EdofStackProgress* progress) {
  static std::atomic<int> inside{0};
  WatchedRun& run = *static_cast<WatchedRun*>(user);
  if (inside.fetch_add(1) != 0) run.overlapping = true;
  const bool stop =
      !run.stop_in.empty() &&
      (run.stop_in == "the end"
           ? progress->fraction == 1.0
           : run.stop_in == progress->stage && run.Stage() != progress->stage);
  run.reports.push_back(
      {progress->stage, progress->done, progress->total, progress->fraction});
  inside.fetch_sub(1);
  return stop ? 1 : 0;
}

inline int EDOF_CALL WatchGive(void* user, int index, EdofFrame* frame,
                               char* message, size_t size) {
  WatchedRun& run = *static_cast<WatchedRun*>(user);
  (void)message;
  (void)size;
  run.given_in.push_back(run.Stage());
  run.given_frames.push_back(index);
  ++run.given;
  *frame = Describe(run.again[index], false);
  return 0;
}

inline void EDOF_CALL WatchRelease(void* user, int, const EdofFrame*) {
  ++static_cast<WatchedRun*>(user)->released;
}

// Adds `frames` (RGB order) from run->host_threads threads, and finishes.
inline void RunWatched(const std::vector<cv::Mat>& frames,
                       const EdofStackOptions& options, WatchedRun* run) {
  if (run->again.empty()) run->again = frames;
  EdofStack* stack = nullptr;
  ASSERT_EQ(EdofStackCreate(&options, &stack), EDOF_STACK_OK);
  const int n = static_cast<int>(frames.size());
  ASSERT_EQ(EdofStackSetProgress(stack, run->announced < 0 ? n : run->announced,
                                 WatchProgress, run),
            EDOF_STACK_OK);
  std::vector<std::thread> hosts;
  std::vector<int> codes(n, EDOF_STACK_OK);
  for (int t = 0; t < run->host_threads; ++t)
    hosts.emplace_back([&, t] {
      for (int i = t; i < n; i += run->host_threads) {
        const EdofFrame f = Describe(frames[i], false);
        codes[i] = EdofStackAddFrame(stack, i, &f);
        if (codes[i] != EDOF_STACK_OK) break;
      }
    });
  for (std::thread& h : hosts) h.join();
  for (int code : codes)
    if (code != EDOF_STACK_OK) run->add_code = code;
  run->composite =
      cv::Mat(frames[0].size(), frames[0].type(), cv::Scalar::all(77));
  if (run->add_code == EDOF_STACK_OK) {
    EdofStackResult result{};
    result.composite = run->composite.data;
    result.composite_stride = static_cast<ptrdiff_t>(run->composite.step[0]);
    run->finish_code =
        EdofStackFinish(stack, WatchGive, WatchRelease, run, &result);
  }
  run->message = EdofStackMessage(stack);
  EdofStackDestroy(stack);
}

#endif  // EDOF_TESTS_STACK_WATCHED_RUN_H_
