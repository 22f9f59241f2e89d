// SPDX-License-Identifier: Apache-2.0
// The progress a stack reports to its host: every stage that runs, named,
// in order, and only those; a fraction that never goes back and reaches 1
// only at the very end; a host that says stop stops the stack with its
// outputs untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "noisy_stack.h"
#include "stack_fixture.h"
#include "watched_run.h"

namespace {

// The stage names of `run`'s reports, each run of one name once.
std::vector<std::string> StagesOf(const WatchedRun& run) {
  std::vector<std::string> stages;
  for (const WatchedRun::Report& r : run.reports)
    if (stages.empty() || stages.back() != r.stage) stages.push_back(r.stage);
  return stages;
}

// What every run's reports must be, whatever the stack.
void ExpectTruthful(const WatchedRun& run, int frames, bool length_known) {
  ASSERT_GE(run.reports.size(), 2u);
  EXPECT_FALSE(run.overlapping);
  double last = 0;
  for (size_t k = 0; k < run.reports.size(); ++k) {
    const WatchedRun::Report& r = run.reports[k];
    SCOPED_TRACE(r.stage + " " + std::to_string(r.done) + "/" +
                 std::to_string(r.total));
    EXPECT_GE(r.fraction, last);
    last = r.fraction;
    // 1 only in the last report, which says its stage is done.
    if (k + 1 < run.reports.size()) {
      EXPECT_LT(r.fraction, 1.0);
    } else {
      EXPECT_EQ(r.fraction, 1.0);
      EXPECT_EQ(r.done, r.total);
    }
    EXPECT_GE(r.done, 0);
    if (r.total > 0) {
      EXPECT_LE(r.done, r.total);
    }
    if (k > 0 && run.reports[k - 1].stage == r.stage) {
      EXPECT_GE(r.done, run.reports[k - 1].done);
      EXPECT_EQ(r.total, run.reports[k - 1].total);
    }
  }
  // A report per frame added, counting up; against the frames told, or
  // none.
  for (int i = 0; i < frames; ++i) {
    EXPECT_EQ(run.reports[i].stage, "adding frames");
    EXPECT_EQ(run.reports[i].done, i + 1);
    EXPECT_EQ(run.reports[i].total, length_known ? frames : 0);
    if (length_known) {
      EXPECT_GT(run.reports[i].fraction,
                i == 0 ? 0.0 : run.reports[i - 1].fraction);
    } else {
      EXPECT_EQ(run.reports[i].fraction, 0.0);
    }
  }
  // The frames the source gave, each within the stage that needed it: all
  // of them to score again, those the filter brought in to fuse.
  int again = 0, fused = 0;
  for (const std::string& stage : run.given_in) {
    EXPECT_TRUE(stage == "scoring again" || stage == "fusing") << stage;
    again += stage == "scoring again";
    fused += stage == "fusing";
  }
  const auto stages = StagesOf(run);
  const bool scored_again =
      std::find(stages.begin(), stages.end(), "scoring again") != stages.end();
  EXPECT_EQ(again, scored_again ? frames : 0);
  int fusing_total = 0;
  for (const WatchedRun::Report& r : run.reports)
    if (r.stage == "fusing") fusing_total = r.total;
  EXPECT_EQ(fused, fusing_total);
  EXPECT_EQ(run.given, run.released);
}

TEST(Progress, NamesEveryStageThatRunsWithAFractionThatOnlyGrows) {
  const StackKind rgb8;
  StackKind wide16;
  wide16.bits = 16;
  wide16.largest = 480;
  auto widened = MakeStack(5, 48, 40, wide16, 7);
  wide16.largest = 3000;
  widened[3] = MakeStack(5, 48, 40, wide16, 7)[3];  // after frames 0 to 2
  std::vector<cv::Mat> jittered;
  for (const cv::Mat& f : NoisyStack(6, 6, 0, 11).frames) jittered.push_back(f);

  EdofStackOptions plain = Options();
  EdofStackOptions unmatched = plain;
  unmatched.match = 0;
  EdofStackOptions aligned = plain;
  aligned.align = EDOF_ALIGN_SIMILARITY;
  const std::vector<std::string> no_align = {"adding frames",
                                             "matching exposure", "filtering",
                                             "moving parts", "fusing"};
  const struct Case {
    const char* name;
    std::vector<cv::Mat> frames;
    EdofStackOptions options;
    int announced, host_threads;
    std::vector<std::string> stages;
  } cases[] = {
      {"8-bit, no alignment", MakeStack(5, 48, 40, rgb8, 3), plain, -1, 1,
       no_align},
      {"length not told", MakeStack(5, 48, 40, rgb8, 3), plain, 0, 1, no_align},
      {"added from three threads", MakeStack(7, 48, 40, rgb8, 4), plain, -1, 3,
       no_align},
      {"exposure left as it is",
       MakeStack(4, 48, 40, rgb8, 5),
       unmatched,
       -1,
       1,
       {"adding frames", "filtering", "moving parts", "fusing"}},
      {"16-bit range widened by a later frame",
       widened,
       plain,
       -1,
       1,
       {"adding frames", "matching exposure", "scoring again", "filtering",
        "moving parts", "fusing"}},
      {"aligned, the camera shaken",
       jittered,
       aligned,
       -1,
       1,
       {"adding frames", "aligning", "matching exposure", "scoring again",
        "filtering", "moving parts", "fusing"}},
      {"a single frame",
       MakeStack(1, 48, 40, rgb8, 6),
       unmatched,
       -1,
       1,
       {"adding frames"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedRun run;
    run.announced = c.announced;
    run.host_threads = c.host_threads;
    RunWatched(c.frames, c.options, &run);
    ASSERT_EQ(run.finish_code, EDOF_STACK_OK) << run.message;
    EXPECT_EQ(StagesOf(run), c.stages);
    ExpectTruthful(run, static_cast<int>(c.frames.size()), c.announced != 0);
  }
}

// Stop, at any stage: the call under way fails, nothing is written, no
// report follows, and every frame the source gave is released. The answer
// to the last report is not heeded: the work is done by then.
TEST(Progress, AHostThatSaysStopStopsTheStack) {
  std::vector<cv::Mat> jittered;
  for (const cv::Mat& f : NoisyStack(5, 6, 0, 12).frames) jittered.push_back(f);
  EdofStackOptions aligned = Options();
  aligned.align = EDOF_ALIGN_SIMILARITY;
  for (const char* stage :
       {"adding frames", "aligning", "matching exposure", "scoring again",
        "filtering", "moving parts", "fusing", "the end"}) {
    SCOPED_TRACE(stage);
    WatchedRun run;
    run.stop_in = stage;
    RunWatched(jittered, aligned, &run);
    if (std::string(stage) == "the end") {
      EXPECT_EQ(run.finish_code, EDOF_STACK_OK) << run.message;
      continue;
    }
    const bool adding = std::string(stage) == "adding frames";
    EXPECT_EQ(adding ? run.add_code : run.finish_code, EDOF_STACK_STOPPED);
    EXPECT_EQ(
        run.message,
        std::string("stopped by the host's progress function while ") + stage);
    EXPECT_EQ(run.Stage(), stage);  // no report after the stop
    EXPECT_EQ(cv::countNonZero(run.composite.reshape(1) != 77), 0);
    EXPECT_EQ(run.given, run.released);
  }
}

TEST(Progress, RefusesAFrameCountOutOfRangeAndCallsOutOfOrder) {
  EdofStackOptions options = Options();
  EdofStack* stack = nullptr;
  ASSERT_EQ(EdofStackCreate(&options, &stack), EDOF_STACK_OK);
  EXPECT_EQ(EdofStackSetProgress(nullptr, 3, WatchProgress, nullptr),
            EDOF_STACK_INVALID_ARGUMENT);
  for (int frames : {-1, EDOF_STACK_MAX_FRAMES + 1}) {
    EXPECT_EQ(EdofStackSetProgress(stack, frames, WatchProgress, nullptr),
              EDOF_STACK_INVALID_ARGUMENT);
    EXPECT_EQ(std::string(EdofStackMessage(stack)),
              "progress: frames " + std::to_string(frames) +
                  ": a count from 1 to 65535, or 0 if not known");
  }
  // The stack is still good: no progress function, and it stacks.
  const auto frames = MakeStack(2, 16, 16, StackKind(), 1);
  for (int i = 0; i < 2; ++i) {
    const EdofFrame f = Describe(frames[i], false);
    ASSERT_EQ(EdofStackAddFrame(stack, i, &f), EDOF_STACK_OK);
  }
  SourceData source{&frames, false, {0, 0}, {0, 0}, -1};
  EdofStackResult result{};
  ASSERT_EQ(EdofStackFinish(stack, GiveFrame, ReleaseFrame, &source, &result),
            EDOF_STACK_OK);
  EXPECT_EQ(EdofStackSetProgress(stack, 2, WatchProgress, nullptr),
            EDOF_STACK_BAD_STATE);
  EdofStackDestroy(stack);
}

}  // namespace
