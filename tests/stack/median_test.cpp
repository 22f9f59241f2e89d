// SPDX-License-Identifier: Apache-2.0
// The consistency filter's median, for any odd size and indices up to the
// largest the index holds, against a median by sorting each box.
#include <gtest/gtest.h>

#include <random>

#include "consistency.h"
#include "stack_fixture.h"
#include "stack_reference.h"

namespace {

cv::Mat Filter(const cv::Mat& index, int size, int frames, int band_rows) {
  const edof_stack::MedianFilter median(size, frames);
  edof_stack::MedianBuffers buffers;
  cv::Mat out(index.size(), CV_16UC1, cv::Scalar(0));
  for (int begin = 0; begin < index.rows; begin += band_rows)
    median.FilterRows(index, begin, std::min(index.rows, begin + band_rows),
                      &out, &buffers);
  return out;
}

struct Content {
  const char* name;
  int frames;
  // The index value at (y, x).
  std::function<int(int y, int x, std::mt19937& rng)> value;
};

TEST(Median, EqualsSortedBoxes) {
  const Content contents[] = {
      {"uniform over every index", EDOF_STACK_MAX_FRAMES,
       [](int, int, std::mt19937& rng) {
         return int(rng() % EDOF_STACK_MAX_FRAMES);
       }},
      {"the ends of the range in patches", EDOF_STACK_MAX_FRAMES,
       [](int y, int x, std::mt19937& rng) {
         const bool high = ((x / 5) + (y / 3)) % 2;
         return high ? EDOF_STACK_MAX_FRAMES - 1 - int(rng() % 3)
                     : int(rng() % 3);
       }},
      {"smooth with outliers", 300,
       [](int y, int x, std::mt19937& rng) {
         return rng() % 10 == 0 ? int(rng() % 300) : (x * 7 + y * 3) % 300;
       }},
      {"few frames", 3,
       [](int, int, std::mt19937& rng) { return int(rng() % 3); }},
  };
  for (const Content& content : contents) {
    std::mt19937 rng(3);
    cv::Mat index(37, 41, CV_16UC1);
    for (int y = 0; y < index.rows; ++y)
      for (int x = 0; x < index.cols; ++x)
        index.at<uint16_t>(y, x) =
            static_cast<uint16_t>(content.value(y, x, rng));
    for (int size : {1, 3, 5, 9, 15, 45, 101}) {
      const cv::Mat want = stack_reference::Median(index, size);
      for (int band_rows : {37, 4, 1})
        EXPECT_TRUE(
            SameMat(want, Filter(index, size, content.frames, band_rows)))
            << content.name << ", size " << size << ", bands of " << band_rows;
    }
  }
}

}  // namespace
