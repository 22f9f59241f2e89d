// SPDX-License-Identifier: Apache-2.0
// The intensity conversion: every byte triple, and the matrix and image
// layouts it must respect.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "bit_exact.h"
#include "guarded_rows.h"
#include "plane_functions.h"
#include "reference.h"
#include "targets.h"
#include "test_image.h"

namespace {

// All 2^24 triples: b0 fixed per image, b1 the row, b2 the column.
TEST(Intensity, EveryByteTripleMatchesTheFormula) {
  ForEachTarget([&] {
    TestImage image(256, 256);
    std::vector<float> out(256 * 256), want(256 * 256);
    CvMat matrix = cvMat(256, 256, CV_32FC1, out.data());
    for (int b0 = 0; b0 < 256; ++b0) {
      for (int b1 = 0; b1 < 256; ++b1)
        for (int b2 = 0; b2 < 256; ++b2) {
          uint8_t* p = image.Pixel(b1, b2);
          p[0] = static_cast<uint8_t>(b0);
          p[1] = static_cast<uint8_t>(b1);
          p[2] = static_cast<uint8_t>(b2);
          want[b1 * 256 + b2] = reference::Intensity(p[0], p[1], p[2]);
        }
      edof_test::ConvertToIntensity(&image.header, &matrix);
      ASSERT_TRUE(BitExact(want, out.data(), 256))
          << "first byte " << b0 << ", second the row, third the column";
    }
  });
}

TEST(Intensity, WeightsGoByBytePosition) {
  TestImage image(5, 1);
  std::memset(image.Pixel(0, 1), 255, 3);
  image.Pixel(0, 2)[0] = 255;
  image.Pixel(0, 3)[1] = 255;
  image.Pixel(0, 4)[2] = 255;
  std::memcpy(image.header.channelSeq, "RGB", 4);  // not consulted
  float out[5];
  CvMat matrix = cvMat(1, 5, CV_32FC1, out);
  edof_test::ConvertToIntensity(&image.header, &matrix);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_EQ(out[2], 0.299f);
  EXPECT_EQ(out[3], 0.587f);
  EXPECT_EQ(out[4], 0.114f);
}

// Padding bytes after a row do not matter; a matrix that claims more rows and
// columns (and has a longer step) is filled only within the image.
TEST(Intensity, RespectsStridesOnBothSides) {
  std::mt19937 rng(3);
  TestImage padded(9, 4, 11);
  padded.Randomize(rng);
  TestImage tight(9, 4);
  for (int r = 0; r < 4; ++r)
    std::memcpy(tight.Pixel(r, 0), padded.Pixel(r, 0), 27);

  const int cols = 13, rows = 6;
  std::vector<float> wide(rows * cols, -3.0f);
  CvMat big = cvMat(rows, cols, CV_32FC1, wide.data());
  edof_test::ConvertToIntensity(&padded.header, &big);
  std::vector<float> exact(4 * 9);
  CvMat small = cvMat(4, 9, CV_32FC1, exact.data());
  edof_test::ConvertToIntensity(&tight.header, &small);

  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const float got = wide[r * cols + c];
      if (r < 4 && c < 9)
        EXPECT_EQ(got, exact[r * 9 + c]) << r << "," << c;
      else
        EXPECT_EQ(got, -3.0f) << r << "," << c;
    }
}

// The conversion reads no byte after a row's last pixel: rows that end at a
// guard page, for every width up to a few vectors of every target (each tail
// length), the last row or every row guarded.
TEST(Intensity, ReadsNothingAfterARowsLastPixel) {
  ForEachTarget([&] {
    std::mt19937 rng(8);
    for (int width = 1; width <= 70; ++width)
      for (const auto guard :
           {GuardedRows::kLastRowGuarded, GuardedRows::kEachRowGuarded}) {
        SCOPED_TRACE(testing::Message()
                     << "width " << width << " layout " << guard);
        const int height = 3;
        const size_t row_bytes = 3 * static_cast<size_t>(width);
        GuardedRows rows(guard, row_bytes, height, row_bytes);
        for (int r = 0; r < height; ++r)
          for (size_t i = 0; i < row_bytes; ++i)
            rows.Row(r)[i] = static_cast<uint8_t>(rng());
        const int stride = static_cast<int>(rows.stride());
        IplImage image = ImageHeader(rows.data(), width, height, stride);
        std::vector<float> out(static_cast<size_t>(width) * height);
        CvMat matrix = cvMat(height, width, CV_32FC1, out.data());
        edof_test::ConvertToIntensity(&image, &matrix);
        ASSERT_TRUE(
            BitExact(reference::Intensities(rows.data(), height, width, stride),
                     out.data(), width));
      }
  });
}

}  // namespace
