// SPDX-License-Identifier: Apache-2.0
// The focus map through the exported entry point: known values, bit-exact
// agreement with the plain reference, the contract's corner cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "bit_exact.h"
#include "edof.h"
#include "edof_internal.h"
#include "guarded_rows.h"
#include "reference.h"
#include "targets.h"
#include "test_image.h"

namespace {

// ---------------------------------------------------------------------------
// Known maps: each case is an image and the value expected in every cell.

struct KnownMap {
  const char* name;
  int width, height;
  std::function<void(TestImage&)> paint;
  std::function<double(int r, int c)> expected;
  double tolerance;
};

// Chebyshev-style classes of a 7x7 image: distance of a cell from the border.
int EdgeDistance(int r, int c, int n) {
  return std::min(std::min(r, c), std::min(n - 1 - r, n - 1 - c));
}

double WhiteSevenBySeven(int r, int c) {
  const bool row_edge = r == 0 || r == 6, col_edge = c == 0 || c == 6;
  if (row_edge && col_edge) return -0.4075;  // corner
  if ((r == 1 || r == 5) && (c == 1 || c == 5))
    return -0.6298;  // inside a corner
  if ((row_edge && (c == 1 || c == 5)) || (col_edge && (r == 1 || r == 5)))
    return -0.5186;                                // edge, next to a corner
  if (row_edge || col_edge) return -0.3335;        // other edge cells
  if (EdgeDistance(r, c, 7) == 1) return -0.3336;  // one step inside
  return -0.0002998;                               // interior
}

double ImpulseSevenBySeven(int r, int c) {
  const int dr = std::abs(r - 3), dc = std::abs(c - 3);
  const int lo = std::min(dr, dc), hi = std::max(dr, dc);
  if (hi > 2) return 0.0;
  if (lo == 0 && hi == 0) return -0.0000333;
  if (lo == 0 && hi == 1) return -0.1111;
  if (lo == 1 && hi == 1) return -0.1852;
  if (lo == 0 && hi == 2) return 0.1111;
  if (lo == 1 && hi == 2) return 0.0741;
  return 0.0370;  // two steps diagonally
}

TEST(FocusMap, KnownMaps) {
  ForEachTarget([&] {
    const KnownMap cases[] = {
        {"zeros", 9, 5, [](TestImage& im) { im.Fill(0); },
         [](int, int) { return 0.0; }, 0.0},
        {"one white pixel", 1, 1, [](TestImage& im) { im.Fill(255); },
         [](int, int) { return -0.29627037; }, 5e-8},
        {"white 7x7", 7, 7, [](TestImage& im) { im.Fill(255); },
         WhiteSevenBySeven, 5e-5},
        {"impulse 7x7", 7, 7,
         [](TestImage& im) { std::memset(im.Pixel(3, 3), 255, 3); },
         ImpulseSevenBySeven, 5e-5},
    };
    for (const KnownMap& k : cases) {
      SCOPED_TRACE(k.name);
      TestImage image(k.width, k.height);
      k.paint(image);
      TestMap map(k.width, k.height);
      ExtendDeepOfField(&image.header, &map.header);
      for (int r = 0; r < k.height; ++r)
        for (int c = 0; c < k.width; ++c) {
          const double want = k.expected(r, c);
          if (k.tolerance == 0.0)
            EXPECT_EQ(map.At(r, c), want) << "cell " << r << "," << c;
          else
            EXPECT_NEAR(map.At(r, c), want, k.tolerance)
                << "cell " << r << "," << c;
          // Cells more than two steps from the impulse see only zeros.
          if (want == 0.0) {
            EXPECT_EQ(map.At(r, c), 0.0f);
          }
        }
      const std::vector<float> ref = reference::FocusMap(
          image.bytes.data(), k.height, k.width, image.stride);
      EXPECT_TRUE(BitExact(ref, map.values.data(), k.width));
    }
  });
}

TEST(FocusMap, BrightImageHasNegativeBorder) {
  TestImage image(12, 9);
  image.Fill(200);
  TestMap map(12, 9);
  ExtendDeepOfField(&image.header, &map.header);
  for (int c = 0; c < 12; ++c) {
    EXPECT_LT(map.At(0, c), -0.2f);
    EXPECT_LT(map.At(8, c), -0.2f);
  }
  for (int r = 0; r < 9; ++r) {
    EXPECT_LT(map.At(r, 0), -0.2f);
    EXPECT_LT(map.At(r, 11), -0.2f);
  }
}

// ---------------------------------------------------------------------------
// Bit-exact agreement with the reference on random images of many shapes.

struct Shape {
  int width, height;
};

const Shape kShapes[] = {
    {1, 1},    {2, 1},   {1, 2},   {1, 37},   {37, 1},   {2, 2},    {3, 5},
    {5, 3},    {4, 4},   {7, 9},   {8, 8},    {15, 3},   {16, 2},   {17, 13},
    {31, 7},   {33, 65}, {63, 5},  {64, 4},   {65, 3},   {100, 3},  {3, 100},
    {129, 67}, {1, 777}, {777, 1}, {250, 40}, {9000, 3}, {8193, 2}, {2, 9001},
};

// Sets every header field that the library must ignore to something else.
void ScrambleIgnoredFields(IplImage& h, IplROI& roi) {
  h.nChannels = 1;
  h.depth = IPL_DEPTH_32F;
  std::memcpy(h.channelSeq, "RGBA", 4);
  h.origin = 1;
  roi = IplROI{1, 1, 1, 1, 1};
  h.roi = &roi;
}

TEST(FocusMap, MatchesReferenceOnRandomImages) {
  ForEachTarget([&] {
    std::mt19937 rng(20261223);
    for (const Shape& s : kShapes) {
      for (int padding : {0, 1, 5, 13}) {
        SCOPED_TRACE(testing::Message()
                     << s.width << "x" << s.height << " padding " << padding);
        TestImage image(s.width, s.height, padding);
        image.Randomize(rng);
        IplROI roi;
        ScrambleIgnoredFields(image.header, roi);
        TestMap map(s.width, s.height, std::nanf(""));
        // The output header lies about its size and type: only its data counts.
        map.header.rows = 1;
        map.header.cols = 3;
        map.header.step = 1;
        map.header.type = CV_8UC1;
        ExtendDeepOfField(&image.header, &map.header);
        const std::vector<float> ref = reference::FocusMap(
            image.bytes.data(), s.height, s.width, image.stride);
        ASSERT_TRUE(BitExact(ref, map.values.data(), s.width));
      }
    }
  });
}

// Images with structure that random bytes rarely have: flat areas, hard
// edges, saturated and dark regions, single-channel patterns.
TEST(FocusMap, MatchesReferenceOnStructuredImages) {
  ForEachTarget([&] {
    std::mt19937 rng(7);
    const int w = 97, h = 61;
    for (int pattern = 0; pattern < 6; ++pattern) {
      SCOPED_TRACE(pattern);
      TestImage image(w, h, 3);
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
          uint8_t* p = image.Pixel(r, c);
          switch (pattern) {
            case 0:
              p[0] = p[1] = p[2] = ((r / 4 + c / 4) % 2) ? 255 : 0;
              break;
            case 1:
              p[0] = p[1] = p[2] = static_cast<uint8_t>(c * 255 / (w - 1));
              break;
            case 2:
              p[c % 3] = 255;
              break;
            case 3:
              p[0] = p[1] = p[2] = (rng() % 50 == 0) ? 255 : 0;
              break;
            case 4:
              p[0] = p[1] = p[2] = static_cast<uint8_t>(128 + (rng() % 3) - 1);
              break;
            default:
              p[0] = static_cast<uint8_t>(r);
              p[1] = static_cast<uint8_t>(c);
              p[2] = static_cast<uint8_t>(r * c);
              break;
          }
        }
      TestMap map(w, h);
      ExtendDeepOfField(&image.header, &map.header);
      const std::vector<float> ref =
          reference::FocusMap(image.bytes.data(), h, w, image.stride);
      ASSERT_TRUE(BitExact(ref, map.values.data(), w));
    }
  });
}

// Strips of every small width reproduce the one-strip map: the columns that
// neighbouring strips share are recomputed with the same arithmetic.
TEST(FocusMap, StripsOfAnyWidthGiveTheSameMap) {
  ForEachTarget([&] {
    std::mt19937 rng(99);
    for (const Shape& s :
         {Shape{37, 11}, Shape{1, 29}, Shape{29, 1}, Shape{64, 2}}) {
      TestImage image(s.width, s.height, 2);
      image.Randomize(rng);
      const std::vector<float> ref = reference::FocusMap(
          image.bytes.data(), s.height, s.width, image.stride);
      for (int strip : {1, 2, 3, 4, 5, 8, 16, 17, 36, 1000}) {
        SCOPED_TRACE(testing::Message()
                     << s.width << "x" << s.height << " strip " << strip);
        std::vector<float> map(ref.size(), -1.0f);
        edof::ComputeFocusMap(image.bytes.data(), image.stride, s.width,
                              s.height, map.data(), strip);
        ASSERT_TRUE(BitExact(ref, map.data(), s.width));
      }
    }
  });
}

// A one-column image whose rows lie any distance apart, even 0 (every row
// the same pixel): no byte outside the rows' pixels is read.
TEST(FocusMap, OneColumnImagesWithAnyRowDistance) {
  std::mt19937 rng(12);
  for (int stride : {0, 3, 4, 5, 11}) {
    SCOPED_TRACE(stride);
    const int height = 41;
    const size_t bytes = static_cast<size_t>(stride) * (height - 1) + 3;
    std::vector<uint8_t> pixels(bytes);  // exactly: sanitizers see overreads
    for (auto& b : pixels) b = static_cast<uint8_t>(rng());
    IplImage header = ImageHeader(pixels.data(), 1, height, stride);
    TestMap map(1, height);
    ExtendDeepOfField(&header, &map.header);
    const std::vector<float> want =
        reference::FocusMap(pixels.data(), height, 1, stride);
    EXPECT_TRUE(BitExact(want, map.values.data()));
  }
}

// No byte after a row's last pixel is read, whatever the shape, on every
// target: the image lies in guarded memory where such a read faults. With
// every row guarded, a one-column image has a guard page after each pixel.
TEST(FocusMap, ReadsNothingAfterARowsLastPixel) {
  struct Layout {
    GuardedRows::Layout guard;
    int padding;
  };
  const Layout layouts[] = {{GuardedRows::kLastRowGuarded, 0},
                            {GuardedRows::kLastRowGuarded, 5},
                            {GuardedRows::kEachRowGuarded, 0}};
  ForEachTarget([&] {
    std::mt19937 rng(31);
    for (const Shape& s : kShapes) {
      for (const Layout& layout : layouts) {
        SCOPED_TRACE(testing::Message()
                     << s.width << "x" << s.height << " layout " << layout.guard
                     << " padding " << layout.padding);
        const size_t row_bytes = 3 * static_cast<size_t>(s.width);
        GuardedRows rows(layout.guard, row_bytes, s.height,
                         row_bytes + layout.padding);
        for (int r = 0; r < s.height; ++r)
          for (size_t i = 0; i < row_bytes; ++i)
            rows.Row(r)[i] = static_cast<uint8_t>(rng());
        const int stride = static_cast<int>(rows.stride());
        IplImage image = ImageHeader(rows.data(), s.width, s.height, stride);
        TestMap map(s.width, s.height);
        ExtendDeepOfField(&image, &map.header);
        const std::vector<float> want =
            reference::FocusMap(rows.data(), s.height, s.width, stride);
        ASSERT_TRUE(BitExact(want, map.values.data(), s.width));
      }
    }
  });
}

// ---------------------------------------------------------------------------
// The contract's early returns and its statelessness.

TEST(FocusMap, NullsAndEmptyImagesWriteNothing) {
  TestImage image(4, 3);
  image.Fill(90);
  TestMap map(4, 3, 42.0f);
  ExtendDeepOfField(nullptr, &map.header);
  ExtendDeepOfField(&image.header, nullptr);
  CvMat no_data = map.header;
  no_data.data.ptr = nullptr;
  ExtendDeepOfField(&image.header, &no_data);
  struct Variant {
    const char* name;
    std::function<void(IplImage&)> change;
  } variants[] = {
      {"null pixels", [](IplImage& h) { h.imageData = nullptr; }},
      {"width 0", [](IplImage& h) { h.width = 0; }},
      {"height 0", [](IplImage& h) { h.height = 0; }},
      {"negative width", [](IplImage& h) { h.width = -4; }},
      {"negative height", [](IplImage& h) { h.height = -1; }},
  };
  for (const Variant& v : variants) {
    IplImage header = image.header;
    v.change(header);
    ExtendDeepOfField(&header, &map.header);
    for (float x : map.values) ASSERT_EQ(x, 42.0f) << v.name;
  }
}

TEST(FocusMap, RepeatedAndConcurrentCallsAgree) {
  std::mt19937 rng(5);
  TestImage image(301, 203, 7);
  image.Randomize(rng);
  TestMap first(301, 203, 1.0f);
  ExtendDeepOfField(&image.header, &first.header);
  TestMap again(301, 203, -1.0f);
  ExtendDeepOfField(&image.header, &again.header);
  EXPECT_EQ(first.values, again.values);

  std::vector<TestMap> maps;
  maps.reserve(8);
  for (int t = 0; t < 8; ++t)
    maps.emplace_back(301, 203, static_cast<float>(t));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i)
        ExtendDeepOfField(&image.header, &maps[t].header);
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(maps[t].values, first.values) << t;
}

}  // namespace
