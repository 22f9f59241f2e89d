// SPDX-License-Identifier: Apache-2.0
// Exposure and colour matching inside the engine, on rendered stacks (disc
// defocus in linear light, sensor noise): a flickered frame's gains are
// found whatever its focus, moved or not, 8 or 16 bits; an evenly exposed
// stack comes out exactly as without matching; and the composite of a
// flickering stack comes close to that of the same stack without flicker.
// Also: linear 16-bit frames are scored, with linear_light, through the sRGB
// curve.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "noisy_stack.h"
#include "realistic_scene.h"
#include "stack_fixture.h"

namespace {

double Decode(double e) {
  return e <= 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4);
}

double Encode(double l) {
  return l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
}

// A BGR frame whose light is multiplied by `light` (per channel, blue first):
// 8 bits sRGB-encoded as the renderer writes it, or 16 bits linear.
cv::Mat Exposed(const cv::Mat& bgr8, const cv::Vec3d& light, int bits) {
  cv::Mat out(bgr8.size(), bits == 8 ? CV_8UC3 : CV_16UC3);
  for (int y = 0; y < bgr8.rows; ++y)
    for (int x = 0; x < bgr8.cols; ++x)
      for (int c = 0; c < 3; ++c) {
        const double l = std::min(
            1.0, light[c] * Decode(bgr8.at<cv::Vec3b>(y, x)[c] / 255.0));
        if (bits == 8)
          out.at<cv::Vec3b>(y, x)[c] =
              static_cast<uint8_t>(std::lround(255 * Encode(l)));
        else
          out.at<cv::Vec3w>(y, x)[c] =
              static_cast<uint16_t>(std::lround(65535 * l));
      }
  return out;
}

std::vector<cv::Mat> Exposed(const std::vector<cv::Mat>& frames,
                             const std::vector<cv::Vec3d>& light, int bits) {
  std::vector<cv::Mat> out;
  for (size_t i = 0; i < frames.size(); ++i)
    out.push_back(Exposed(frames[i], light[i], bits));
  return out;
}

EdofStackOptions Matching(bool match, bool align) {
  EdofStackOptions options = Options(13, 9, 3);
  options.match = match ? 1 : 0;
  if (align) {
    options.align = EDOF_ALIGN_SIMILARITY;
    options.reference = 0;
  }
  return options;
}

// 0.3 EV less light with a colour cast: red x1.06, blue x0.95.
const cv::Vec3d kFlicker(std::exp2(-0.3) * 0.95, std::exp2(-0.3),
                         std::exp2(-0.3) * 1.06);

struct Case {
  const char* name;
  int flickered;  // the frame given kFlicker; frame 0 is the reference
  int bits;
  double jitter;     // with alignment, pixels
  double tolerance;  // of each gain, relative
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Flicker : public testing::TestWithParam<Case> {};

// The gains undo the flicker within 1% per channel (2% for a moved frame,
// whose thumbnail is interpolated where the reference's blocks fall); the
// other frames of the flickering stack are matched too, with gains as near
// 1, and the alpha channel keeps exactly 1.
TEST_P(Flicker, GainsUndoIt) {
  const Case& c = GetParam();
  const edof_tools::Stack stack = NoisyStack(6, c.jitter, 0, 3);
  std::vector<cv::Vec3d> light(6, cv::Vec3d(1, 1, 1));
  light[c.flickered] = kFlicker;
  const auto frames = Exposed(stack.frames, light, c.bits);
  const EngineOutput got =
      RunEngine(frames, true, Matching(true, c.jitter > 0));
  ASSERT_EQ(got.code, EDOF_STACK_OK) << got.message;
  EXPECT_EQ(got.result.resampled, c.jitter > 0 ? 1 : 0);
  double worst = 0;
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 4; ++k) {
      const double want = i == c.flickered && k < 3 ? 1 / kFlicker[k] : 1.0;
      if (k == 3 || i == 0)
        EXPECT_EQ(got.transforms[i].gain[k], 1) << "frame " << i << ", " << k;
      else
        EXPECT_NEAR(got.transforms[i].gain[k] / want, 1, c.tolerance)
            << "frame " << i << ", channel " << k;
      if (want != 1)
        worst =
            std::max(worst, std::fabs(got.transforms[i].gain[k] / want - 1));
    }
  std::printf("%s: gains within %.2f%% of the flicker's inverse\n", c.name,
              100 * worst);
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, Flicker,
    testing::Values(Case{"NextToTheReference", 1, 8, 0, 0.01},
                    Case{"FarFromTheReferenceFocus", 5, 8, 0, 0.01},
                    Case{"SixteenBits", 4, 16, 0, 0.01},
                    Case{"Moved", 3, 8, 4, 0.02},
                    Case{"MovedSixteenBits", 5, 16, 4, 0.02}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// An evenly exposed stack, with its focus differences and noise, comes out
// bit for bit as without matching, its gains exactly 1.
TEST(EvenExposure, ComesOutAsWithoutMatching) {
  struct Even {
    int bits;
    double jitter;
  };
  for (const Even& e : {Even{8, 0}, Even{16, 0}, Even{8, 4}}) {
    const edof_tools::Stack stack = NoisyStack(6, e.jitter, 0, 5);
    const auto frames = Exposed(
        stack.frames, std::vector<cv::Vec3d>(6, cv::Vec3d(1, 1, 1)), e.bits);
    const bool align = e.jitter > 0;
    const EngineOutput on = RunEngine(frames, true, Matching(true, align));
    const EngineOutput off = RunEngine(frames, true, Matching(false, align));
    ASSERT_EQ(on.code, EDOF_STACK_OK) << on.message;
    ASSERT_EQ(off.code, EDOF_STACK_OK) << off.message;
    EXPECT_TRUE(SameMat(off.composite, on.composite)) << e.bits << " bits";
    EXPECT_TRUE(SameMat(off.index, on.index)) << e.bits << " bits";
    for (const EngineOutput* out : {&on, &off})
      for (const EdofTransform& t : out->transforms)
        for (double g : t.gain) EXPECT_EQ(g, 1);
  }
}

double Psnr(const cv::Mat& a, const cv::Mat& b) {
  return cv::PSNR(a, b, a.depth() == CV_8U ? 255 : 65535);
}

// Every frame's exposure off by up to 0.3 EV and its white balance drifting
// by up to 5%: with matching the composite comes close to the composite of
// the same stack without flicker (near the frames' noise: where the choice
// of frame differs, the pixels differ by it; and light that flicker pushed
// past white is lost), and far closer than without matching.
TEST(EvenExposure, FlickeringStackComesCloseToTheSteadyOne) {
  const edof_tools::Stack stack = NoisyStack(8, 0, 0, 7);
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> stops(-0.3, 0.3), cast(0.95, 1.05);
  std::vector<cv::Vec3d> light(8, cv::Vec3d(1, 1, 1));
  for (int i = 1; i < 8; ++i) {
    const double e = std::exp2(stops(rng));
    light[i] = cv::Vec3d(e * cast(rng), e, e * cast(rng));
  }
  for (int bits : {8, 16}) {
    const auto steady = Exposed(
        stack.frames, std::vector<cv::Vec3d>(8, cv::Vec3d(1, 1, 1)), bits);
    const auto flickering = Exposed(stack.frames, light, bits);
    const EngineOutput control =
        RunEngine(steady, true, Matching(false, false));
    const EngineOutput on = RunEngine(flickering, true, Matching(true, false));
    const EngineOutput off =
        RunEngine(flickering, true, Matching(false, false));
    ASSERT_EQ(control.code, EDOF_STACK_OK) << control.message;
    ASSERT_EQ(on.code, EDOF_STACK_OK) << on.message;
    ASSERT_EQ(off.code, EDOF_STACK_OK) << off.message;
    const double matched = Psnr(control.composite, on.composite);
    const double unmatched = Psnr(control.composite, off.composite);
    std::printf(
        "%d bits: composite PSNR against the steady stack's %.2f dB "
        "matched, %.2f dB not\n",
        bits, matched, unmatched);
    EXPECT_GT(matched, 30) << bits << " bits";
    EXPECT_GT(matched, unmatched + 6) << bits << " bits";
  }
}

// Linear 16-bit frames (a raw conversion's) scored through the sRGB curve
// choose as the same frames encoded in 8 bits do: the curve gives the 8-bit
// values back exactly (with a white pixel in each, so that the stack's range
// is the whole scale). Scored as their values spread linearly, the shadows
// weigh less and the choice differs.
TEST(LinearLight, SixteenBitFramesChooseAsTheirEncodedEightBits) {
  edof_tools::Stack stack = NoisyStack(6, 0, 0, 13);
  for (cv::Mat& frame : stack.frames)
    frame.at<cv::Vec3b>(0, 0) = {255, 255, 255};
  const std::vector<cv::Vec3d> even(6, cv::Vec3d(1, 1, 1));
  EdofStackOptions options = Matching(false, false);
  const EngineOutput eight =
      RunEngine(Exposed(stack.frames, even, 8), true, options);
  const auto linear = Exposed(stack.frames, even, 16);
  options.linear_light = 1;
  const EngineOutput curved = RunEngine(linear, true, options);
  options.linear_light = 0;
  const EngineOutput spread = RunEngine(linear, true, options);
  ASSERT_EQ(eight.code, EDOF_STACK_OK) << eight.message;
  ASSERT_EQ(curved.code, EDOF_STACK_OK) << curved.message;
  ASSERT_EQ(spread.code, EDOF_STACK_OK) << spread.message;
  EXPECT_TRUE(SameMat(eight.index, curved.index));
  EXPECT_FALSE(SameMat(eight.index, spread.index));
}

}  // namespace
