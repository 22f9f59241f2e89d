// SPDX-License-Identifier: Apache-2.0
// The intensities that alignment registers on, for every one of the 2^24
// colours of 8-bit RGB and both encodings: the linear-light luminance
// against its plain definition (and within a level of OpenCV's
// cv::transform, which it replaces), the encoded grey against OpenCV's
// COLOR_RGB2GRAY bit for bit.
#include "alignment/intensity_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "srgb.h"
#include "targets.h"

namespace {

using edof_stack::Encoding;
using edof_stack::alignment::IntensityRow;

// Every colour: row r * 256 + g holds blue 0 .. 255.
cv::Mat EveryColour() {
  cv::Mat rgb(256 * 256, 256, CV_8UC3);
  for (int r = 0; r < 256; ++r)
    for (int g = 0; g < 256; ++g)
      for (int b = 0; b < 256; ++b)
        rgb.at<cv::Vec3b>(r * 256 + g, b) = cv::Vec3b(r, g, b);
  return rgb;
}

std::vector<float> LinearOf(Encoding encoding) {
  std::vector<float> linear(256);
  for (int v = 0; v < 256; ++v)
    linear[v] = encoding == Encoding::kSrgb
                    ? static_cast<float>(std::lround(
                          edof_stack::SrgbToLinear(v / 255.0) * 65535))
                    : static_cast<float>(v * 257);
  return linear;
}

void ExpectEveryColourAsDefined(Encoding encoding) {
  const cv::Mat rgb = EveryColour();
  cv::Mat linear(rgb.size(), CV_16U), encoded(rgb.size(), CV_8U);
  for (int y = 0; y < rgb.rows; ++y)
    IntensityRow(rgb.ptr<uint8_t>(y), rgb.cols, encoding,
                 linear.ptr<uint16_t>(y), encoded.ptr<uint8_t>(y));

  // The encoded grey: OpenCV's, through the sRGB curve for linear data.
  cv::Mat grey, expected_encoded;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  if (encoding == Encoding::kSrgb) {
    expected_encoded = grey;
  } else {
    cv::Mat to_srgb(1, 256, CV_8U);
    for (int v = 0; v < 256; ++v)
      to_srgb.at<uint8_t>(v) =
          cv::saturate_cast<uint8_t>(edof_stack::LinearToSrgb(v / 255.0) * 255);
    cv::LUT(grey, to_srgb, expected_encoded);
  }
  EXPECT_EQ(cv::norm(encoded, expected_encoded, cv::NORM_INF), 0);

  // The luminance: products and sums rounded in order, then to nearest.
  const std::vector<float> l = LinearOf(encoding);
  long wrong = 0, far_from_opencv = 0;
  cv::Mat table(1, 256, CV_16U), widened, opencv;
  for (int v = 0; v < 256; ++v) table.at<uint16_t>(v) = l[v];
  cv::LUT(rgb, table, widened);
  cv::transform(widened, opencv, cv::Matx13f(0.2126f, 0.7152f, 0.0722f));
  for (int r = 0; r < 256; ++r)
    for (int g = 0; g < 256; ++g) {
      const uint16_t* got = linear.ptr<uint16_t>(r * 256 + g);
      const uint16_t* theirs = opencv.ptr<uint16_t>(r * 256 + g);
      for (int b = 0; b < 256; ++b) {
        float sum = 0.2126f * l[r];
        sum = sum + 0.7152f * l[g];
        sum = sum + 0.0722f * l[b];
        wrong += got[b] != cv::saturate_cast<uint16_t>(sum);
        far_from_opencv += std::abs(got[b] - theirs[b]) > 1;
      }
    }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(far_from_opencv, 0);
}

class IntensityRows : public testing::TestWithParam<Encoding> {};

TEST_P(IntensityRows, EveryColourAsDefinedAndAsOpenCvGivesItOnEveryTarget) {
  ForEachTarget([&] { ExpectEveryColourAsDefined(GetParam()); });
}

TEST(IntensityRow, RowsOfAnyLengthAsTheirPixelsAlone) {
  // The pixels a vector does not fill are made one by one, as the rest.
  const cv::Mat rgb = EveryColour().rowRange(100, 101);
  for (int count : {0, 1, 3, 7, 15, 16, 17, 33, 255}) {
    std::vector<uint16_t> linear(count + 1, 7), linear_one(1);
    std::vector<uint8_t> encoded(count + 1, 7), encoded_one(1);
    IntensityRow(rgb.ptr<uint8_t>(), count, Encoding::kSrgb, linear.data(),
                 encoded.data());
    for (int x = 0; x < count; ++x) {
      IntensityRow(rgb.ptr<uint8_t>() + 3 * x, 1, Encoding::kSrgb,
                   linear_one.data(), encoded_one.data());
      ASSERT_EQ(linear[x], linear_one[0]) << count << " pixels, at " << x;
      ASSERT_EQ(encoded[x], encoded_one[0]) << count << " pixels, at " << x;
    }
    EXPECT_EQ(linear[count], 7) << "written past the row";
    EXPECT_EQ(encoded[count], 7) << "written past the row";
  }
}

INSTANTIATE_TEST_SUITE_P(BothEncodings, IntensityRows,
                         testing::Values(Encoding::kSrgb, Encoding::kLinear));

}  // namespace
