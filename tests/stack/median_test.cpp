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

// The index filtered in bands that end at random rows, each band on its own
// buffers' leftovers from the band before.
cv::Mat FilterInRandomBands(const cv::Mat& index, int size, int frames,
                            std::mt19937& rng) {
  const edof_stack::MedianFilter median(size, frames);
  edof_stack::MedianBuffers buffers;
  cv::Mat out(index.size(), CV_16UC1, cv::Scalar(0));
  for (int begin = 0; begin < index.rows;) {
    const int end = std::min(index.rows, begin + 1 + int(rng() % 9));
    median.FilterRows(index, begin, end, &out, &buffers);
    begin = end;
  }
  return out;
}

size_t HeldBytes(const edof_stack::MedianBuffers& b) {
  return b.counts.capacity() * sizeof(b.counts[0]) +
         b.blocks.capacity() * sizeof(b.blocks[0]) +
         b.rows.capacity() * sizeof(b.rows[0]) +
         b.columns.capacity() * sizeof(b.columns[0]) +
         b.box.capacity() * sizeof(b.box[0]);
}

// Every frame count on either side of where the filter changes method,
// images smaller than the box, a single row or column, and sizes up to the
// largest; random values and patches of the range's two ends.
TEST(Median, EqualsSortedBoxesForAnyFramesAndShape) {
  const int frame_counts[] = {2, 3, 17, 256, 257, 300, EDOF_STACK_MAX_FRAMES};
  const cv::Size shapes[] = {{1, 1}, {23, 1}, {1, 19}, {4, 3}, {29, 17}};
  std::mt19937 rng(11);
  for (int frames : frame_counts)
    for (const cv::Size& shape : shapes)
      for (bool patches : {false, true}) {
        cv::Mat index(shape, CV_16UC1);
        for (int y = 0; y < index.rows; ++y)
          for (int x = 0; x < index.cols; ++x) {
            const bool high = ((x / 3) + (y / 2)) % 2;
            const int value = !patches ? int(rng() % frames)
                              : high   ? frames - 1 - int(rng() % 2)
                                       : int(rng() % 2);
            index.at<uint16_t>(y, x) = static_cast<uint16_t>(value);
          }
        for (int size : {1, 3, 5, 7, 9, 11, 13, 21, 33, 63, 255}) {
          if (size > 63 && shape.area() > 30) continue;  // the sort's time
          EXPECT_TRUE(SameMat(stack_reference::Median(index, size),
                              FilterInRandomBands(index, size, frames, rng)))
              << frames << " frames, " << shape << (patches ? " patches" : "")
              << ", size " << size;
        }
      }
}

// A band writes its own rows only, and holds no more than the engine counts
// on for the width.
TEST(Median, BandWritesItsRowsWithinItsBytes) {
  std::mt19937 rng(5);
  for (int frames : {20, 256, 300, EDOF_STACK_MAX_FRAMES})
    for (int size : {3, 9, 31}) {
      cv::Mat index(40, 90, CV_16UC1);
      for (int y = 0; y < index.rows; ++y)
        for (int x = 0; x < index.cols; ++x)
          index.at<uint16_t>(y, x) = static_cast<uint16_t>(rng() % frames);
      const edof_stack::MedianFilter median(size, frames);
      edof_stack::MedianBuffers buffers;
      const uint16_t untouched = 0xBEEF;
      cv::Mat out(index.size(), CV_16UC1, cv::Scalar(untouched));
      median.FilterRows(index, 13, 27, &out, &buffers);
      const cv::Mat want = stack_reference::Median(index, size);
      for (int y = 0; y < index.rows; ++y) {
        const bool in_band = y >= 13 && y < 27;
        const cv::Mat expected =
            in_band ? want.row(y)
                    : cv::Mat(1, index.cols, CV_16UC1, cv::Scalar(untouched));
        EXPECT_TRUE(SameMat(expected, out.row(y)))
            << frames << " frames, size " << size << ", row " << y;
      }
      EXPECT_LE(HeldBytes(buffers), median.BufferBytes(index.cols))
          << frames << " frames, size " << size;
      EXPECT_LE(median.BufferBytes(index.cols),
                edof_stack::MedianFilter::MostBufferBytes(
                    size, EDOF_STACK_MAX_FRAMES, index.cols))
          << frames << " frames, size " << size;
    }
}

}  // namespace
