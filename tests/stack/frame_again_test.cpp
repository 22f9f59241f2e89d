// SPDX-License-Identifier: Apache-2.0
// A frame that the host's source gives again at the finish must be the one
// added: one that comes back otherwise (a file replaced by another image of
// the same size while the stack was made) fails the finish, naming the
// frame, with nothing written; the same samples in other storage do not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack_fixture.h"
#include "watched_run.h"

namespace {

std::vector<cv::Mat> Copies(const std::vector<cv::Mat>& frames) {
  std::vector<cv::Mat> copies;
  for (const cv::Mat& f : frames) copies.push_back(f.clone());
  return copies;
}

TEST(FrameAgain, AFrameChangedBeforeItIsGivenAgainFailsTheFinish) {
  // Scored again (a later frame widens the 16-bit range: every frame comes
  // back), or brought in by the filter to fuse (8 bits).
  StackKind wide16;
  wide16.bits = 16;
  wide16.largest = 480;
  auto widened = MakeStack(5, 48, 40, wide16, 7);
  wide16.largest = 3000;
  widened[3] = MakeStack(5, 48, 40, wide16, 7)[3];
  const auto rgb8 = MakeStack(5, 48, 40, StackKind(), 3);
  const struct Stack {
    const char* name;
    std::vector<cv::Mat> frames;
    const char* stage;
  } stacks[] = {{"scored again", widened, "scoring again"},
                {"fused", rgb8, "fusing"}};
  using Change = void (*)(const std::vector<cv::Mat>&, int, cv::Mat*);
  const struct {
    const char* name;
    Change change;
  } changes[] = {
      {"its first sample", [](const std::vector<cv::Mat>&, int,
                              cv::Mat* f) { f->ptr<uint8_t>(0)[0] ^= 1; }},
      {"the last sample of its last row",
       [](const std::vector<cv::Mat>&, int, cv::Mat* f) {
         f->ptr<uint8_t>(f->rows - 1)[f->cols * f->elemSize() - 1] ^= 1;
       }},
      {"another frame of the stack in its place",
       [](const std::vector<cv::Mat>& all, int k, cv::Mat* f) {
         all[(k + 1) % all.size()].copyTo(*f);
       }},
  };
  for (const Stack& s : stacks)
    for (const auto& c : changes) {
      SCOPED_TRACE(std::string(s.name) + ", " + c.name);
      // The last frame the stage takes again in a run left alone, so that
      // the others pass first.
      WatchedRun plain;
      RunWatched(s.frames, Options(), &plain);
      ASSERT_EQ(plain.finish_code, EDOF_STACK_OK) << plain.message;
      ASSERT_FALSE(plain.given_frames.empty());
      ASSERT_EQ(plain.given_in.back(), s.stage);
      const int k = plain.given_frames.back();
      WatchedRun run;
      run.again = Copies(s.frames);
      c.change(s.frames, k, &run.again[k]);
      RunWatched(s.frames, Options(), &run);
      EXPECT_EQ(run.finish_code, EDOF_STACK_MISMATCH);
      EXPECT_EQ(run.message,
                "frame " + std::to_string(k) +
                    ": changed while stacking (read again, its samples "
                    "differ from those first read)");
      EXPECT_EQ(run.Stage(), s.stage);
      EXPECT_EQ(cv::countNonZero(run.composite.reshape(1) != 77), 0);
      EXPECT_EQ(run.given, run.released);
    }
}

// The checksum is of the samples: a frame given again from other storage,
// its rows apart by another stride with other bytes between them, is the
// frame added, and the composite is the same.
TEST(FrameAgain, TheSameSamplesInOtherStorageAreTheSameFrame) {
  const auto frames = MakeStack(5, 48, 40, StackKind(), 3);
  WatchedRun plain;
  RunWatched(frames, Options(), &plain);
  ASSERT_EQ(plain.finish_code, EDOF_STACK_OK) << plain.message;
  WatchedRun moved;
  for (const cv::Mat& f : frames) {
    cv::Mat wider(f.rows, f.cols + 5, f.type(), cv::Scalar::all(201));
    f.copyTo(wider.colRange(0, f.cols));
    moved.again.push_back(wider.colRange(0, f.cols));
  }
  RunWatched(frames, Options(), &moved);
  ASSERT_EQ(moved.finish_code, EDOF_STACK_OK) << moved.message;
  EXPECT_EQ(moved.given, plain.given);
  EXPECT_TRUE(SameMat(plain.composite, moved.composite));
}

}  // namespace
