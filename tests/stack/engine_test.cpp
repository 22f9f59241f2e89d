// SPDX-License-Identifier: Apache-2.0
// The engine against its plain definition, and the independence of its
// result from threads, bands and the order frames come in.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "stack_fixture.h"
#include "stack_reference.h"

namespace {

struct Case {
  const char* name;
  StackKind kind;
  int window, consistency, frames, width, height;
};

// Named by its name (gtest would otherwise print its bytes, padding too).
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class MatchesReference : public testing::TestWithParam<Case> {};

TEST_P(MatchesReference, CompositeAndIndex) {
  const Case& c = GetParam();
  const auto frames = MakeStack(c.frames, c.width, c.height, c.kind, 7);
  stack_reference::Settings settings;
  settings.window = c.window;
  settings.consistency = c.consistency;
  settings.bgr = c.kind.bgr;
  settings.range = stack_reference::Range(frames);
  const auto want = stack_reference::Stack(frames, settings);
  for (int threads : {1, 3}) {
    const EngineOutput got = RunEngine(
        frames, c.kind.bgr, Options(c.window, c.consistency, threads));
    ASSERT_EQ(got.code, EDOF_STACK_OK) << got.message;
    EXPECT_TRUE(SameMat(want.index, got.index)) << threads << " threads";
    EXPECT_TRUE(SameMat(want.composite, got.composite))
        << threads << " threads";
    EXPECT_EQ(got.result.frames, c.frames);
    EXPECT_EQ(got.result.resampled, 0);
    EXPECT_EQ(got.result.covered[2], c.width);
    EXPECT_EQ(got.result.covered[3], c.height);
  }
}

StackKind Kind(int channels, int bits, bool bgr = false, int largest = 0,
               double transparent = 0) {
  StackKind k;
  k.channels = channels;
  k.bits = bits;
  k.bgr = bgr;
  k.largest = largest ? largest : (bits == 8 ? 255 : 65535);
  k.transparent = transparent;
  return k;
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, MatchesReference,
    testing::Values(Case{"Grey8", Kind(1, 8), 13, 9, 5, 53, 41},
                    Case{"Rgb8", Kind(3, 8), 13, 9, 5, 53, 41},
                    Case{"Bgr8", Kind(3, 8, true), 13, 9, 5, 53, 41},
                    Case{"Rgba8", Kind(4, 8, false, 0, 0.2), 13, 9, 5, 53, 41},
                    Case{"Bgra8", Kind(4, 8, true, 0, 0.2), 7, 5, 4, 40, 37},
                    Case{"Grey16", Kind(1, 16), 13, 9, 5, 53, 41},
                    Case{"Rgb16", Kind(3, 16), 13, 9, 5, 53, 41},
                    Case{"Bgr16Dim", Kind(3, 16, true, 510), 13, 9, 5, 53, 41},
                    Case{"Rgba16Twelve", Kind(4, 16, false, 4000, 0.2), 13, 9,
                         5, 53, 41},
                    Case{"WindowOne", Kind(3, 8), 1, 3, 4, 30, 22},
                    Case{"NoFilter", Kind(3, 8), 5, 1, 4, 30, 22},
                    Case{"WideFilter", Kind(3, 8), 3, 15, 6, 30, 22},
                    Case{"WindowWiderThanImage", Kind(3, 8), 41, 9, 3, 17, 9},
                    Case{"OneFrame", Kind(3, 8), 13, 9, 1, 20, 11},
                    Case{"OneRow", Kind(3, 8), 5, 3, 3, 30, 1},
                    Case{"OneColumn", Kind(1, 8), 5, 3, 3, 1, 30}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// A frame taller than every thread count's bands: the result is the same
// whatever the number of threads, the order of the frames, or how many host
// threads add them at once.
TEST(Independence, ThreadsOrderAndConcurrentAdds) {
  const auto frames = MakeStack(9, 47, 131, Kind(3, 8), 3);
  stack_reference::Settings settings;
  const auto want = stack_reference::Stack(frames, settings);
  std::vector<int> shuffled(frames.size());
  std::iota(shuffled.begin(), shuffled.end(), 0);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
  struct Run {
    int threads;
    bool shuffle;
    int host_threads;
  };
  for (const Run& run :
       {Run{1, false, 1}, Run{2, false, 1}, Run{7, false, 1}, Run{15, false, 1},
        Run{4, true, 1}, Run{3, true, 4}, Run{15, false, 9}}) {
    const EngineOutput got = RunEngine(
        frames, false, Options(13, 9, run.threads),
        run.shuffle ? shuffled : std::vector<int>{}, run.host_threads);
    ASSERT_EQ(got.code, EDOF_STACK_OK) << got.message;
    EXPECT_TRUE(SameMat(want.index, got.index))
        << run.threads << " threads, " << run.host_threads << " hosts";
    EXPECT_TRUE(SameMat(want.composite, got.composite))
        << run.threads << " threads, " << run.host_threads << " hosts";
  }
}

// The measure weighs red 0.299 whichever order the frames hold: frames in
// BGR order, said to be BGR, are chosen as the same frames in RGB order.
TEST(Layout, BgrFramesChooseAsRgbFrames) {
  for (int channels : {3, 4}) {
    const auto rgb = MakeStack(5, 40, 30, Kind(channels, 8, false, 0, 0.1), 11);
    std::vector<cv::Mat> bgr;
    for (const cv::Mat& f : rgb) {
      cv::Mat swapped;
      cv::cvtColor(f, swapped,
                   channels == 3 ? cv::COLOR_RGB2BGR : cv::COLOR_RGBA2BGRA);
      bgr.push_back(swapped);
    }
    const EngineOutput a = RunEngine(rgb, false, Options());
    const EngineOutput b = RunEngine(bgr, true, Options());
    ASSERT_EQ(a.code, EDOF_STACK_OK) << a.message;
    ASSERT_EQ(b.code, EDOF_STACK_OK) << b.message;
    EXPECT_TRUE(SameMat(a.index, b.index));
    cv::Mat swapped_back;
    cv::cvtColor(b.composite, swapped_back,
                 channels == 3 ? cv::COLOR_BGR2RGB : cv::COLOR_BGRA2RGBA);
    EXPECT_TRUE(SameMat(a.composite, swapped_back));
    // Taken as RGB, the same BGR bytes weigh blue as red: another choice.
    const EngineOutput c = RunEngine(bgr, false, Options());
    EXPECT_FALSE(SameMat(a.index, c.index));
  }
}

// Beyond 256 frames the filter keeps its size: 300 frames, frame i sharp
// where the depth (rising across the image) is i, with wrong picks for the
// filter to mend; boxes of 7 to 15.
TEST(Consistency, AnySizeWithManyFrames) {
  const int n = 300, width = 75, height = 12;
  std::vector<cv::Mat> frames;
  std::mt19937 rng(9);
  for (int i = 0; i < n; ++i) {
    cv::Mat f(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const int depth = 4 * x;
        const int amplitude = std::abs(depth - i) <= 2 ? 100 : 12;
        f.at<uint8_t>(y, x) = static_cast<uint8_t>(
            128 + int(rng() % (2 * amplitude)) - amplitude);
      }
    frames.push_back(f);
  }
  for (int size : {7, 9, 15}) {
    stack_reference::Settings settings;
    settings.window = 3;
    settings.consistency = size;
    const auto want = stack_reference::Stack(frames, settings);
    double top = 0;
    cv::minMaxLoc(want.index, nullptr, &top);
    EXPECT_GT(top, 256) << "the test needs indices above 256";
    const EngineOutput got = RunEngine(frames, false, Options(3, size, 4));
    ASSERT_EQ(got.code, EDOF_STACK_OK) << got.message;
    EXPECT_TRUE(SameMat(want.index, got.index)) << "size " << size;
    EXPECT_TRUE(SameMat(want.composite, got.composite)) << "size " << size;
  }
}

// Pixels whose alpha is 0 are never chosen while another frame has data.
TEST(NoData, TransparentPixelsAreNeverChosen) {
  const auto frames = MakeStack(4, 45, 33, Kind(4, 8, false, 0, 0.5), 13);
  const EngineOutput got = RunEngine(frames, false, Options(5, 9, 3));
  ASSERT_EQ(got.code, EDOF_STACK_OK) << got.message;
  int checked = 0;
  for (int y = 0; y < got.index.rows; ++y)
    for (int x = 0; x < got.index.cols; ++x) {
      bool any = false;
      for (const cv::Mat& f : frames) any = any || f.at<cv::Vec4b>(y, x)[3];
      if (!any) continue;
      const int chosen = got.index.at<uint16_t>(y, x);
      EXPECT_NE(frames[chosen].at<cv::Vec4b>(y, x)[3], 0)
          << "row " << y << ", column " << x;
      ++checked;
    }
  EXPECT_GT(checked, 0);
}

// Dim 16-bit data, 0..510, is measured over the range 0..511: chosen as the
// same data scaled to 8 bits, while the composite keeps the 16-bit samples.
TEST(Range, DimSixteenBitsMeasuredAsScaledEightBits) {
  const auto dim = MakeStack(5, 50, 40, Kind(3, 16, false, 510), 17);
  ASSERT_EQ(stack_reference::Range(dim), 511);
  std::vector<cv::Mat> scaled;
  for (const cv::Mat& f : dim) {
    cv::Mat eight(f.size(), CV_8UC3);
    for (int y = 0; y < f.rows; ++y)
      for (int x = 0; x < f.cols * 3; ++x)
        eight.ptr<uint8_t>(y)[x] = static_cast<uint8_t>(
            std::lround(f.ptr<uint16_t>(y)[x] * 255.0 / 511.0));
    scaled.push_back(eight);
  }
  const EngineOutput a = RunEngine(dim, false, Options());
  const EngineOutput b = RunEngine(scaled, false, Options());
  ASSERT_EQ(a.code, EDOF_STACK_OK) << a.message;
  ASSERT_EQ(b.code, EDOF_STACK_OK) << b.message;
  EXPECT_TRUE(SameMat(b.index, a.index));
  for (int y = 0; y < a.index.rows; ++y)
    for (int x = 0; x < a.index.cols; ++x)
      ASSERT_EQ(a.composite.at<cv::Vec3w>(y, x),
                dim[a.index.at<uint16_t>(y, x)].at<cv::Vec3w>(y, x));
  // A fixed reduction of 16 bits to 8 would leave 0..510 two levels.
  stack_reference::Settings fixed;
  fixed.range = 65535;
  EXPECT_FALSE(SameMat(stack_reference::Stack(dim, fixed).index, a.index));
}

// One frame reaches 3000 (range 0..4095), the others stay below 500: in
// every order the result is that of the final range, the frames scored
// before it came being scored again through the source.
TEST(Range, LaterFrameWideningTheRangeInAnyOrder) {
  auto frames = MakeStack(6, 44, 36, Kind(3, 16, false, 480), 19);
  frames[4] = MakeStack(6, 44, 36, Kind(3, 16, false, 3000), 19)[4];
  stack_reference::Settings settings;
  settings.range = stack_reference::Range(frames);
  ASSERT_EQ(settings.range, 4095);
  const auto want = stack_reference::Stack(frames, settings);
  for (const std::vector<int>& order :
       {std::vector<int>{0, 1, 2, 3, 4, 5}, std::vector<int>{4, 0, 1, 2, 3, 5},
        std::vector<int>{5, 3, 1, 4, 2, 0}}) {
    SourceData source{};
    const EngineOutput got =
        RunEngine(frames, false, Options(), order, 1, true, &source);
    ASSERT_EQ(got.code, EDOF_STACK_OK) << got.message;
    EXPECT_TRUE(SameMat(want.index, got.index)) << "frame 4 at " << order[0];
    EXPECT_TRUE(SameMat(want.composite, got.composite));
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_LE(source.given[i], 2) << "frame " << i;
      EXPECT_EQ(source.given[i], source.released[i]) << "frame " << i;
    }
    // With the widest frame first, no frame needs scoring again.
    if (order[0] == 4) {
      for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_LE(source.given[i], 1) << "frame " << i;
    }
  }
}

}  // namespace
