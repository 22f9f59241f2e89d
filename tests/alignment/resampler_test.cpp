// SPDX-License-Identifier: Apache-2.0
// The resampler against a plain scalar reference of its arithmetic, written
// out here: every type the engine resamples, transforms near the identity
// and far from it, any split into bands, any thread count, single points,
// every SIMD target; and within a small tolerance of OpenCV's warpAffine.
#include "alignment/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "alignment.h"
#include "resampler_reference.h"
#include "targets.h"
#include "worker_pool.h"

namespace {

using edof_stack::Aligner;
using edof_stack::FrameTransform;
using edof_stack::FrameWarp;
using edof_stack::WorkerPool;

struct Motion {
  const char* name;
  cv::Matx23d to_frame;
  bool separable;
};

std::vector<Motion> Motions() {
  const double r = 0.013, s = 1.021;
  return {
      {"shift", cv::Matx23d(1, 0, 10.5, 0, 1, -7.25), true},
      {"rotation and scale",
       cv::Matx23d(s * std::cos(r), -s * std::sin(r), -3.3, s * std::sin(r),
                   s * std::cos(r), 2.71),
       true},
      {"affine", cv::Matx23d(0.981, 0.004, 0.37, -0.006, 1.032, -0.61), true},
      {"mirrored", cv::Matx23d(-1, 0, 200.3, 0, 1, 0.4), true},
      {"far outside", cv::Matx23d(1, 0, -500.2, 0, 1, 300.9), true},
      {"quarter turn", cv::Matx23d(0, -1, 170.2, 1, 0, -20.7), false},
      {"shrunk to 0.4", cv::Matx23d(2.5, 0.1, 3.3, -0.1, 2.5, 0.2), false},
  };
}

cv::Mat RandomFrame(cv::Size size, int type, cv::RNG& random) {
  cv::Mat frame(size, type);
  random.fill(frame, cv::RNG::UNIFORM, 0,
              CV_MAT_DEPTH(type) == CV_8U ? 256 : 65536);
  return frame;
}

bool Same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() &&
         cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(Resampler, IsTheScalarReferenceInAnyBandsThreadsPointsAndTarget) {
  const cv::Size size(203, 97);
  cv::RNG random(11);
  for (const int type :
       {CV_8UC1, CV_8UC3, CV_8UC4, CV_16UC1, CV_16UC3, CV_16UC4}) {
    const cv::Mat frame = RandomFrame(size, type, random);
    for (const Motion& motion : Motions()) {
      SCOPED_TRACE(std::string(motion.name) + ", type " + std::to_string(type));
      FrameTransform t;
      t.to_frame = motion.to_frame;
      const FrameWarp warp(frame, t, size);
      ASSERT_EQ(edof_stack::resampling::Resampler(frame, t.to_frame, size)
                    .Separable(),
                motion.separable);
      const cv::Mat want = resampler_reference::Warp(frame, motion.to_frame,
                                                     size, motion.separable);
      std::vector<cv::Point> points;
      for (int k = 0; k < 3000; ++k)
        points.emplace_back(random.uniform(0, size.width),
                            random.uniform(0, size.height));
      ForEachTarget([&] {
        for (const int threads : {1, 4}) {
          WorkerPool pool(threads);
          cv::Mat warped, valid;
          Aligner::Warp(frame, t, size, &pool, &warped, &valid);
          ASSERT_TRUE(Same(warped, want)) << threads << " threads";
        }
        // Bands of odd heights, a row at a time among them.
        cv::Mat banded(size, type);
        for (int first = 0, height = 1; first < size.height;
             first += height, height = height % 23 + 5) {
          const int last = std::min(size.height, first + height);
          cv::Mat rows, valid;
          warp.Rows(first, last, &rows, &valid);
          rows.copyTo(banded.rowRange(first, last));
        }
        ASSERT_TRUE(Same(banded, want));
        cv::Mat samples;
        std::vector<char> valid;
        warp.Sample(points, &samples, &valid);
        for (size_t k = 0; k < points.size(); ++k)
          ASSERT_EQ(
              std::memcmp(samples.ptr(static_cast<int>(k)),
                          want.ptr(points[k].y, points[k].x), want.elemSize()),
              0)
              << points[k];
      });
    }
  }
}

// Within a level and a half of OpenCV's Lanczos-4 (whose positions are rounded
// to 1/32 pixel, and whose taps are 8 x 8 at each point) on detail that a
// lens passes; far from it, a gross error.
TEST(Resampler, IsNearOpenCVsWarpAffine) {
  const cv::Size size(240, 160);
  cv::RNG random(5);
  for (const int type : {CV_8UC3, CV_16UC1}) {
    cv::Mat frame = RandomFrame(size, type, random);
    cv::GaussianBlur(frame, frame, cv::Size(), 1.2);
    const double level = CV_MAT_DEPTH(type) == CV_8U ? 1 : 257;
    for (const Motion& motion : Motions()) {
      SCOPED_TRACE(motion.name);
      FrameTransform t;
      t.to_frame = motion.to_frame;
      WorkerPool pool(2);
      cv::Mat warped, valid, want;
      Aligner::Warp(frame, t, size, &pool, &warped, &valid);
      cv::warpAffine(frame, want, cv::Mat(motion.to_frame), size,
                     cv::INTER_LANCZOS4 | cv::WARP_INVERSE_MAP,
                     cv::BORDER_REPLICATE);
      cv::Mat difference;
      cv::absdiff(warped, want, difference);
      difference.convertTo(difference, CV_64F, 1 / level);
      EXPECT_LE(cv::norm(difference, cv::NORM_INF), 1.5);
      EXPECT_LE(cv::mean(difference)[0], 0.2);
    }
  }
}

}  // namespace
