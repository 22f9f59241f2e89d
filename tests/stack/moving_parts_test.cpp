// SPDX-License-Identifier: Apache-2.0
// Moving parts, on rendered stacks: a part that sways between frames is
// found, and the engine takes its region from one frame whole; stacks whose
// subject stands still, the camera still or moved, show no moving region
// at all, so the stage leaves their composite as it was.
#include "moving_parts.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "exposure.h"
#include "frame_input.h"
#include "noisy_stack.h"
#include "realistic_scene.h"
#include "stack_fixture.h"
#include "worker_pool.h"

namespace {

// The moving regions found on the stack's thumbnails, taken as the engine
// takes them: from the frames in the reference's geometry (resampled
// through the true transforms where the camera moved).
int Regions(const edof_tools::Stack& stack, cv::Mat* labels, cv::Mat* jumps) {
  const cv::Size size = stack.frames[0].size();
  edof_stack::ExposureMatcher matcher(size, 3, 8);
  edof_stack::WorkerPool pool(2);
  std::vector<edof_stack::FrameTransform> transforms(stack.frames.size());
  for (size_t i = 0; i < stack.frames.size(); ++i) {
    transforms[i].to_frame = stack.to_frame[i];
    edof_stack::FrameView view;
    view.bgr = true;
    edof_stack::Aligner::Warp(stack.frames[i], transforms[i], size, &pool,
                              &view.pixels, &view.valid);
    matcher.AddFrame(static_cast<int>(i), view, &pool);
  }
  const cv::Rect covered = edof_stack::Aligner::Covered(transforms, size);
  *jumps = edof_stack::BlockJumps(matcher, covered,
                                  static_cast<int>(stack.frames.size()));
  return edof_stack::MovingRegions(*jumps, labels);
}

// A swaying part is one region on the block grid, which holds the blocks
// where the part stands in some pose.
TEST(MovingParts, SwayingPartIsOneRegionOverIt) {
  const edof_tools::Stack stack = NoisyStack(8, 0, 4, 3);
  ASSERT_FALSE(stack.moving.empty());
  cv::Mat labels, jumps;
  ASSERT_EQ(Regions(stack, &labels, &jumps), 1);
  const int block = stack.frames[0].cols / labels.cols;
  int inside = 0, covered = 0;
  for (int by = 0; by < labels.rows; ++by)
    for (int bx = 0; bx < labels.cols; ++bx) {
      const cv::Rect r(bx * block, by * block, block, block);
      if (cv::countNonZero(stack.moving(r)) < block * block / 2) continue;
      ++inside;
      covered += labels.at<int>(by, bx) > 0;
    }
  ASSERT_GT(inside, 10);
  EXPECT_GE(covered, inside * 9 / 10) << covered << " of " << inside;
}

// Subjects that stand still, the camera still or moved, jump nowhere: the
// largest jump stays well below the threshold (1).
TEST(MovingParts, StillSubjectsShowNoRegion) {
  for (const double jitter : {0.0, 3.0})
    for (const unsigned seed : {3u, 5u}) {
      const edof_tools::Stack stack = NoisyStack(8, jitter, 0, seed);
      cv::Mat labels, jumps;
      EXPECT_EQ(Regions(stack, &labels, &jumps), 0)
          << "jitter " << jitter << " seed " << seed;
      double largest = 0;
      cv::minMaxLoc(jumps, nullptr, &largest);
      EXPECT_LT(largest, 0.8) << "jitter " << jitter << " seed " << seed;
      EXPECT_GT(largest, 0) << "nothing was compared";
    }
}

// Through the engine: over the swaying part's reach, the frames focused
// near the part (where its poses differ) give way to one of them, pixel for
// pixel, so that no pose stands beside another; ground sharp in frames
// focused far from the part keeps its own frames. The choice per pixel
// alone takes 59% of the reach from its most frequent frame, and the rest
// mostly from that frame's neighbours.
TEST(MovingParts, EngineTakesTheSwayingPartFromOneFrame) {
  const edof_tools::Stack stack = NoisyStack(8, 0, 4, 3);
  EdofStackOptions options = Options(13, 9, 2);
  options.align = EDOF_ALIGN_NONE;
  const EngineOutput out = RunEngine(stack.frames, true, options);
  ASSERT_EQ(out.code, EDOF_STACK_OK) << out.message;
  std::vector<int> counts(stack.frames.size(), 0);
  int moving = 0;
  for (int y = 0; y < out.index.rows; ++y)
    for (int x = 0; x < out.index.cols; ++x)
      if (stack.moving.at<uint8_t>(y, x)) {
        ++counts[out.index.at<uint16_t>(y, x)];
        ++moving;
      }
  const int taken = static_cast<int>(
      std::max_element(counts.begin(), counts.end()) - counts.begin());
  EXPECT_GE(counts[taken], moving * 3 / 4)
      << counts[taken] << " of " << moving << " from frame " << taken;
  // Frames within two of the part's: none but the part's own (a few pixels
  // on the fringe of the reach, beyond the region's blocks, aside).
  for (int i = std::max(0, taken - 2);
       i <= std::min<int>(taken + 2, counts.size() - 1); ++i)
    if (i != taken) {
      EXPECT_LE(counts[i], moving / 100) << "frame " << i;
    }
  int same = 0;
  for (int y = 0; y < out.index.rows; ++y)
    for (int x = 0; x < out.index.cols; ++x)
      if (stack.moving.at<uint8_t>(y, x) &&
          out.index.at<uint16_t>(y, x) == taken)
        same += out.composite.at<cv::Vec3b>(y, x) ==
                stack.frames[taken].at<cv::Vec3b>(y, x);
  EXPECT_EQ(same, counts[taken]);
}

}  // namespace
