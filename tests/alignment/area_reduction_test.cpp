// SPDX-License-Identifier: Apache-2.0
// The area reduction against cv::resize with INTER_AREA, bit for bit, on
// every SIMD target: the sizes that alignment meets, reductions along one
// axis only, by large factors, to a single pixel, and whole factors (which
// go to OpenCV).
#include "alignment/area_reduction.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "targets.h"

namespace {

using edof_stack::alignment::ReduceByArea;

struct Reduction {
  cv::Size from, to;
};

cv::Mat RandomImage(cv::Size size, int type, uint64_t seed) {
  cv::Mat image(size, type);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, type == CV_8UC1 ? 256 : 65536);
  return image;
}

void ExpectAsOpenCv(const cv::Mat& src, cv::Size to) {
  cv::Mat expected, reduced;
  cv::resize(src, expected, to, 0, 0, cv::INTER_AREA);
  ReduceByArea(src, to, &reduced);
  ASSERT_EQ(reduced.size(), to);
  ASSERT_EQ(reduced.type(), src.type());
  EXPECT_EQ(cv::norm(reduced, expected, cv::NORM_INF), 0)
      << src.cols << "x" << src.rows << " -> " << to.width << "x" << to.height;
}

TEST(AreaReduction, GivesOpenCvsBitsOnEveryTarget) {
  const Reduction reductions[] = {
      {{6000, 4000}, {2048, 1365}},  // 24 MP to the working size
      {{3000, 2000}, {2048, 1365}},  // 6 MP
      {{4000, 6000}, {1365, 2048}},  // portrait
      {{2049, 1000}, {2048, 999}},   // barely reduced
      {{777, 555}, {777, 100}},      // one axis only
      {{555, 777}, {100, 777}},
      {{1001, 999}, {7, 5}},    // large factors: many taps a pixel
      {{301, 203}, {1, 1}},     // one pixel
      {{300, 200}, {100, 50}},  // whole factors: OpenCV's own path
      {{97, 61}, {31, 29}},
  };
  ForEachTarget([&] {
    uint64_t seed = 1;
    for (const Reduction& r : reductions)
      for (int type : {CV_8UC1, CV_16UC1})
        ExpectAsOpenCv(RandomImage(r.from, type, seed++), r.to);
  });
}

TEST(AreaReduction, GivesOpenCvsBitsOnSmoothImagesAndExtremes) {
  // Random pixels rarely land a sum near a half; a smooth ramp and the
  // extremes of the range do.
  for (int type : {CV_8UC1, CV_16UC1}) {
    const double top = type == CV_8UC1 ? 255 : 65535;
    cv::Mat ramp(1000, 1500, CV_64F);
    for (int y = 0; y < ramp.rows; ++y)
      for (int x = 0; x < ramp.cols; ++x)
        ramp.at<double>(y, x) = top * (x + y) / (ramp.cols + ramp.rows);
    cv::Mat image;
    ramp.convertTo(image, type);
    ExpectAsOpenCv(image, {512, 341});
    ExpectAsOpenCv(cv::Mat(1000, 1500, type, cv::Scalar(top)), {512, 341});
    ExpectAsOpenCv(cv::Mat(1000, 1500, type, cv::Scalar(0)), {512, 341});
  }
}

TEST(AreaReduction, LeavesOtherTypesToOpenCv) {
  const cv::Mat colour = [] {
    cv::Mat c(400, 300, CV_8UC3);
    cv::randu(c, 0, 256);
    return c;
  }();
  ExpectAsOpenCv(colour, {123, 161});
  ExpectAsOpenCv(RandomImage({100, 80}, CV_16UC1, 7), {150, 60});  // enlarging
}

}  // namespace
