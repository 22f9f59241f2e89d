// SPDX-License-Identifier: Apache-2.0
// Images whose buffers pass 2 GiB: every byte offset is computed in 64 bits.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "bit_exact.h"
#include "edof.h"
#include "edof_internal.h"
#include "plane_functions.h"
#include "reference.h"
#include "test_image.h"

namespace {

// Pages that are never touched cost nothing, so a buffer of several GiB of
// which only a few rows are used is cheap.
struct Mapping {
  size_t size;
  void* data;
  explicit Mapping(size_t n)
      : size(n),
        data(mmap(nullptr, n, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
  ~Mapping() {
    if (data != MAP_FAILED) munmap(data, size);
  }
};

TEST(LargeImage, RowsBeyondTwoGibibytesOfInput) {
  const int width = 100, height = 3;
  const int stride =
      (1 << 30) + 7;  // rows 1 GiB apart: row 2 starts past 2 GiB
  Mapping pixels(static_cast<size_t>(stride) * (height - 1) + 3 * width);
  ASSERT_NE(pixels.data, MAP_FAILED);
  auto* base = static_cast<uint8_t*>(pixels.data);
  TestImage compact(width, height);
  std::mt19937 rng(4);
  compact.Randomize(rng);
  for (int r = 0; r < height; ++r)
    std::memcpy(base + static_cast<size_t>(r) * stride, compact.Pixel(r, 0),
                3 * width);
  IplImage header = compact.header;
  header.widthStep = stride;
  header.imageData = reinterpret_cast<char*>(base);
  TestMap map(width, height);
  ExtendDeepOfField(&header, &map.header);
  const std::vector<float> want =
      reference::FocusMap(compact.bytes.data(), height, width, compact.stride);
  EXPECT_TRUE(BitExact(want, map.values.data(), width));
}

// A map of more than 2 GiB: all rows of the image are one row (widthStep 0),
// so the rows far into the map can be checked against a five-row image.
TEST(LargeImage, MapOfMoreThanTwoGibibytes) {
  const int width = 4096, height = 140000;  // 2.29e9 bytes of map
  TestImage row(width, 1);
  std::mt19937 rng(6);
  row.Randomize(rng);
  IplImage header = row.header;
  header.height = height;
  header.widthStep = 0;
  Mapping out(static_cast<size_t>(width) * height * sizeof(float));
  ASSERT_NE(out.data, MAP_FAILED);
  CvMat map = cvMat(1, 1, CV_32FC1, out.data);
  ExtendDeepOfField(&header, &map);

  TestImage five(width, 5);
  for (int r = 0; r < 5; ++r)
    std::memcpy(five.Pixel(r, 0), row.Pixel(0, 0), 3 * width);
  const std::vector<float> small =
      reference::FocusMap(five.bytes.data(), 5, width, five.stride);
  const auto* values = static_cast<const float*>(out.data);
  const auto map_row = [&](int r) {
    return values + static_cast<size_t>(r) * width;
  };
  // Interior rows look like the middle of the five; the last like its last.
  for (int r : {2, height / 2, height - 3})
    EXPECT_TRUE(BitExact(small.data() + 2 * width, map_row(r), width)) << r;
  EXPECT_TRUE(BitExact(small.data() + 4 * width, map_row(height - 1), width));
  EXPECT_TRUE(BitExact(small.data(), map_row(0), width));
}

// One row of 720 million pixels, 2.16e9 bytes: pixel offsets pass 2^31 within
// the row. The row is zero but for a few stretches of random pixels (its
// start, across byte 2^31, across the first strip that starts past it, its
// end), so that in each stretch the map and the intensities are those of the
// same pixels as a small image with zeros around.
TEST(LargeImage, RowOfMoreThanTwoGibibytes) {
  const int width = 720000000;
  const int first_pixel_past_int = 715827883;  // 3 * it > 2^31 - 1
  const int first_strip_past_int =
      (first_pixel_past_int / edof::kStripWidth + 1) * edof::kStripWidth;
  struct Stretch {
    int begin, end;
  };
  const Stretch stretches[] = {
      {0, 40},
      {first_pixel_past_int - 30, first_pixel_past_int + 30},
      {first_strip_past_int - 30, first_strip_past_int + 30},
      {width - 40, width}};
  // Untouched pages of the pixels read as zeros and cost nothing.
  Mapping pixels(3 * static_cast<size_t>(width));
  Mapping out(sizeof(float) * static_cast<size_t>(width));
  ASSERT_NE(pixels.data, MAP_FAILED);
  ASSERT_NE(out.data, MAP_FAILED);
  auto* bytes = static_cast<uint8_t*>(pixels.data);
  std::mt19937 rng(9);
  for (const Stretch& s : stretches)
    for (size_t i = 3 * static_cast<size_t>(s.begin);
         i < 3 * static_cast<size_t>(s.end); ++i)
      bytes[i] = static_cast<uint8_t>(rng());
  // widthStep cannot hold 3 * width, and one row never uses it.
  IplImage image = ImageHeader(bytes, width, 1, 0);
  const auto* values = static_cast<const float*>(out.data);

  // The small image: the stretch and two zero pixels on each side, whose
  // maps see only zeros beyond them, as the long row does there.
  const auto check = [&](const char* what, bool map) {
    for (const Stretch& s : stretches) {
      SCOPED_TRACE(testing::Message() << what << " at " << s.begin);
      const int begin = std::max(s.begin - 2, 0);
      const int end = std::min(s.end + 2, width);
      const uint8_t* small = bytes + 3 * static_cast<size_t>(begin);
      const std::vector<float> want =
          map ? reference::FocusMap(small, 1, end - begin, 0)
              : reference::Intensities(small, 1, end - begin, 0);
      EXPECT_TRUE(BitExact(want, values + begin));
    }
  };
  CvMat map = cvMat(1, 1, CV_32FC1, out.data);
  ExtendDeepOfField(&image, &map);
  check("map", true);
  CvMat intensity = cvMat(1, 1, CV_32FC1, out.data);
  edof_test::ConvertToIntensity(&image, &intensity);
  check("intensity", false);
}

}  // namespace
