// SPDX-License-Identifier: Apache-2.0
// Fusion from a given index: the finish's own index and transforms fuse
// into its composite bit for bit, on still and moved stacks, with and
// without exposure matching and moving parts; an edited index takes each
// pixel from the frame it names; and bad requests fail without output.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "alignment/resampler_reference.h"
#include "noisy_stack.h"
#include "stack_fixture.h"

namespace {

struct FuseOutput {
  int code = -1;
  std::string message;
  cv::Mat composite;
  SourceData source{nullptr, false, {}, {}, -1};
};

// EdofStackFuse of `index` over `frames`, with `transforms` (none if empty),
// into a composite filled with 77 beforehand.
FuseOutput Fuse(const std::vector<cv::Mat>& frames, bool bgr,
                const cv::Mat& index,
                const std::vector<EdofTransform>& transforms,
                bool with_source = true, int fail_at = -1) {
  FuseOutput out;
  out.source.frames = &frames;
  out.source.bgr = bgr;
  out.source.given.assign(frames.size(), 0);
  out.source.released.assign(frames.size(), 0);
  out.source.fail_at = fail_at;
  out.composite =
      cv::Mat(frames[0].size(), frames[0].type(), cv::Scalar::all(77));
  EdofFuseRequest request{};
  request.kind = Describe(frames[0], bgr);
  request.frames = static_cast<int>(frames.size());
  request.index = index.ptr<uint16_t>();
  request.index_stride = static_cast<ptrdiff_t>(index.step[0]);
  request.transforms = transforms.empty() ? nullptr : transforms.data();
  request.threads = 3;
  out.code = EdofStackFuse(&request, with_source ? GiveFrame : nullptr,
                           ReleaseFrame, &out.source, out.composite.data,
                           static_cast<ptrdiff_t>(out.composite.step[0]));
  out.message = EdofStackFuseMessage();
  return out;
}

// `frame` with its light multiplied by about `factor`.
cv::Mat Darkened(const cv::Mat& frame, double factor) {
  cv::Mat out;
  frame.convertTo(out, -1, factor);
  return out;
}

bool AnyGain(const std::vector<EdofTransform>& transforms) {
  for (const EdofTransform& t : transforms)
    for (double g : t.gain)
      if (g != 1) return true;
  return false;
}

struct Case {
  const char* name;
  std::vector<cv::Mat> frames;
  bool align, match;
  bool expect_resampled, expect_gains;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<Case> Cases() {
  std::vector<Case> cases;
  StackKind rgb;
  cases.push_back(
      {"StillRgb", MakeStack(5, 96, 80, rgb, 1), false, true, false, false});
  StackKind grey;
  grey.channels = 1;
  cases.push_back(
      {"StillGrey", MakeStack(4, 70, 50, grey, 2), false, true, false, false});
  StackKind alpha16;
  alpha16.channels = 4;
  alpha16.bits = 16;
  alpha16.largest = 4095;
  alpha16.transparent = 0.2;
  cases.push_back({"StillSixteenBitsWithAlpha",
                   MakeStack(4, 64, 48, alpha16, 3), false, true, false,
                   false});
  std::vector<cv::Mat> dark = NoisyStack(6, 0, 0, 3).frames;
  dark[2] = Darkened(dark[2], 0.7);
  cases.push_back({"StillMatched", dark, false, true, false, true});
  const std::vector<cv::Mat> moved = NoisyStack(6, 4, 0, 5).frames;
  cases.push_back({"Moved", moved, true, false, true, false});
  std::vector<cv::Mat> moved_dark = moved;
  moved_dark[4] = Darkened(moved_dark[4], 0.7);
  cases.push_back({"MovedMatched", moved_dark, true, true, true, true});
  std::vector<cv::Mat> swaying = NoisyStack(10, 3, 8, 7).frames;
  swaying[6] = Darkened(swaying[6], 0.75);
  cases.push_back(
      {"MovedMatchedWithAMovingPart", swaying, true, true, true, true});
  return cases;
}

class RoundTrip : public testing::TestWithParam<Case> {};

// The finish's index and transforms give its composite back, bit for bit;
// each frame the index names is read once, the others not at all.
TEST_P(RoundTrip, FinishIndexGivesItsComposite) {
  const Case& c = GetParam();
  EdofStackOptions options = Options(13, 9, 3);
  options.match = c.match ? 1 : 0;
  if (c.align) options.align = EDOF_ALIGN_SIMILARITY;
  const EngineOutput stacked = RunEngine(c.frames, true, options);
  ASSERT_EQ(stacked.code, EDOF_STACK_OK) << stacked.message;
  ASSERT_EQ(stacked.result.resampled, c.expect_resampled ? 1 : 0);
  ASSERT_EQ(AnyGain(stacked.transforms), c.expect_gains);

  const FuseOutput fused =
      Fuse(c.frames, true, stacked.index, stacked.transforms);
  ASSERT_EQ(fused.code, EDOF_STACK_OK) << fused.message;
  EXPECT_TRUE(SameMat(stacked.composite, fused.composite));
  for (size_t i = 0; i < c.frames.size(); ++i) {
    const cv::Mat is_i = stacked.index == static_cast<int>(i);
    EXPECT_EQ(fused.source.given[i], cv::countNonZero(is_i) > 0 ? 1 : 0)
        << "frame " << i;
    EXPECT_EQ(fused.source.released[i], fused.source.given[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Stacks, RoundTrip, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

// A retouch: frame k painted over a rectangle of the finish's index. Inside
// it the composite is frame k's pixels (resampled as the engine's resampler
// resamples, for a moved stack; matched by its gains, for a matched one);
// outside, the finish's composite.
TEST(Retouch, PaintedRegionTakesThePaintedFrame) {
  const std::vector<Case> cases = Cases();
  for (const Case& c : cases) {
    if (std::string(c.name) != "StillRgb" && std::string(c.name) != "Moved")
      continue;
    EdofStackOptions options = Options(13, 9, 3);
    if (c.align) options.align = EDOF_ALIGN_SIMILARITY;
    const EngineOutput stacked = RunEngine(c.frames, true, options);
    ASSERT_EQ(stacked.code, EDOF_STACK_OK) << stacked.message;
    const int k = 3;
    const cv::Rect painted(10, 12, 30, 20);
    cv::Mat index = stacked.index.clone();
    index(painted).setTo(k);
    const FuseOutput fused = Fuse(c.frames, true, index, stacked.transforms);
    ASSERT_EQ(fused.code, EDOF_STACK_OK) << fused.message;
    cv::Mat frame_k = c.frames[k];
    if (c.align) {
      const double* m = stacked.transforms[k].to_frame;
      ASSERT_FALSE(m[2] == 0 && m[5] == 0) << "frame " << k << " is moved";
      frame_k = resampler_reference::Warp(
          c.frames[k], cv::Matx23d(m[0], m[1], m[2], m[3], m[4], m[5]),
          c.frames[k].size(), true);
    }
    EXPECT_TRUE(SameMat(frame_k(painted), fused.composite(painted))) << c.name;
    cv::Mat outside = stacked.composite.clone(), got = fused.composite.clone();
    outside(painted).setTo(0);
    got(painted).setTo(0);
    EXPECT_TRUE(SameMat(outside, got)) << c.name;
  }
}

// Where the named frame has no data (alpha 0), the pixel is zero, as the
// finish leaves a pixel that no frame covers.
TEST(Retouch, NoDataIsZero) {
  StackKind kind;
  kind.channels = 4;
  kind.transparent = 0.3;
  const std::vector<cv::Mat> frames = MakeStack(3, 40, 30, kind, 9);
  const cv::Mat index(frames[0].size(), CV_16UC1, cv::Scalar(1));
  const FuseOutput fused = Fuse(frames, false, index, {});
  ASSERT_EQ(fused.code, EDOF_STACK_OK) << fused.message;
  int transparent = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      const cv::Vec4b in = frames[1].at<cv::Vec4b>(y, x);
      const cv::Vec4b want = in[3] == 0 ? cv::Vec4b(0, 0, 0, 0) : in;
      transparent += in[3] == 0;
      ASSERT_EQ(fused.composite.at<cv::Vec4b>(y, x), want) << y << ", " << x;
    }
  EXPECT_GT(transparent, 100);
}

// Bad requests fail with a code and a message of one line, and leave the
// composite as it was.
TEST(Errors, FailWithoutOutput) {
  const std::vector<cv::Mat> frames = MakeStack(3, 40, 30, StackKind(), 4);
  const cv::Mat index(frames[0].size(), CV_16UC1, cv::Scalar(2));
  const cv::Mat untouched(frames[0].size(), frames[0].type(),
                          cv::Scalar::all(77));
  struct Failure {
    const char* name;
    FuseOutput out;
    int code;
    const char* says;
  };
  cv::Mat beyond = index.clone();
  beyond.at<uint16_t>(7, 5) = 3;
  std::vector<EdofTransform> flat(
      3, EdofTransform{{1, 0, 0, 0, 1, 0}, {0, 0, 0, 0}, {1, 1, 1, 1}});
  flat[1].to_frame[0] = flat[1].to_frame[4] = 0;
  std::vector<cv::Mat> unlike = frames;
  unlike[2] = cv::Mat(30, 40, CV_8UC1, cv::Scalar(0));
  const Failure failures[] = {
      {"index beyond the frames", Fuse(frames, false, beyond, {}),
       EDOF_STACK_INVALID_ARGUMENT, "index value 3 at row 7, column 5"},
      {"transform onto a line", Fuse(frames, false, index, flat),
       EDOF_STACK_INVALID_ARGUMENT, "frame 1: its transform"},
      {"no source", Fuse(frames, false, index, {}, false), EDOF_STACK_NO_SOURCE,
       "frame 2: needed again"},
      {"source fails", Fuse(frames, false, index, {}, true, 2),
       EDOF_STACK_SOURCE_FAILED, "the file went away"},
      {"frame unlike the others", Fuse(unlike, false, index, {}),
       EDOF_STACK_SOURCE_FAILED, "frame 2: as the host's source gave it again"},
  };
  for (const Failure& f : failures) {
    EXPECT_EQ(f.out.code, f.code) << f.name << ": " << f.out.message;
    EXPECT_NE(f.out.message.find(f.says), std::string::npos)
        << f.name << ": " << f.out.message;
    EXPECT_EQ(f.out.message.find('\n'), std::string::npos) << f.name;
    EXPECT_TRUE(SameMat(untouched, f.out.composite)) << f.name;
  }
  EXPECT_EQ(EdofStackFuse(nullptr, GiveFrame, nullptr, nullptr, nullptr, 0),
            EDOF_STACK_INVALID_ARGUMENT);
  EXPECT_STREQ(EdofStackFuseMessage(), "no request (null pointer)");
}

}  // namespace
