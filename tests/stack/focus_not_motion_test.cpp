// SPDX-License-Identifier: Apache-2.0
// Alignment is not fooled by what focus does: motionless sweeps over
// continuous depth (where each frame's detail blurs and sharpens row by row)
// come out exactly as without alignment, a slow steady drift is found, and
// a part of the subject that sways on its own does not pull the estimate of
// the rest. The scenes are the photographs that python3-skimage ships, whose
// smooth areas and hard edges fool registration where procedural texture
// does not.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "realistic_scene.h"
#include "stack_fixture.h"

namespace {

struct Sweep {
  const char* name;
  cv::Size size;
  int frames;
  double blur;       // disc radius across the focus range, px
  double depth_top;  // the background's nearness at the top row
  double relief;     // smooth bumps on it
  int foregrounds;   // cut-outs in front
  int bits;          // 16: linear light, dark and noisy
  double drift = 0;  // camera drift, px per frame
  double sway = 0;   // the frontmost cut-out moves on its own, px
  unsigned seed = 1;
};

void PrintTo(const Sweep& s, std::ostream* out) { *out << s.name; }

edof_tools::Stack Render(const Sweep& s) {
  edof_tools::Scene scene =
      edof_tools::PhotographScene(EDOF_PHOTOS, s.size, s.foregrounds, s.seed);
  if (scene.layers.empty()) return {};
  edof_tools::StackOptions o;
  o.size = s.size;
  o.frames = s.frames;
  o.blur = s.blur;
  o.drift = s.drift;
  o.sway = s.sway;
  o.seed = s.seed;
  if (s.depth_top > 0 || s.relief > 0) {
    edof_tools::SetBackgroundDepth(&scene, s.depth_top, 1, s.relief, s.seed);
    o.scatter = true;
  }
  if (s.bits == 16) {
    o.bits = 16;
    o.exposure = 0.05;
    o.full_well = 4000;
    o.read_noise = 3;
  }
  return edof_tools::RenderStack(scene, o);
}

EdofStackOptions Aligned() {
  EdofStackOptions options = Options(13, 9, 4);
  options.align = EDOF_ALIGN_SIMILARITY;
  options.reference = 0;
  return options;
}

// RMS over every frame's corners of the distance between the estimated and
// the true images of the corner, and the largest.
struct CornerError {
  double rms = 0, largest = 0;
};

CornerError Error(const std::vector<EdofTransform>& estimated,
                  const std::vector<cv::Matx23d>& truth, cv::Size size) {
  const double r = size.width - 1, b = size.height - 1;
  CornerError e;
  double sum = 0;
  for (size_t i = 0; i < truth.size(); ++i)
    for (cv::Vec3d c : {cv::Vec3d(0, 0, 1), cv::Vec3d(r, 0, 1),
                        cv::Vec3d(r, b, 1), cv::Vec3d(0, b, 1)}) {
      const cv::Vec2d d = cv::Matx23d(estimated[i].to_frame) * c - truth[i] * c;
      const double distance = std::hypot(d[0], d[1]);
      sum += distance * distance;
      e.largest = std::max(e.largest, distance);
    }
  e.rms = std::sqrt(sum / (4.0 * truth.size()));
  return e;
}

class Motionless : public testing::TestWithParam<Sweep> {};

// Today's registration took the blur that sweeps down such a stack for a
// motion of 0.1-0.3 px a frame and resampled every frame.
TEST_P(Motionless, ComesOutAsWithoutAlignment) {
  const edof_tools::Stack stack = Render(GetParam());
  ASSERT_FALSE(stack.frames.empty())
      << "no photographs in " EDOF_PHOTOS " (python3-skimage)";
  const EngineOutput plain = RunEngine(stack.frames, true, Options(13, 9, 4));
  const EngineOutput aligned = RunEngine(stack.frames, true, Aligned());
  ASSERT_EQ(aligned.code, EDOF_STACK_OK) << aligned.message;
  EXPECT_EQ(aligned.result.resampled, 0);
  EXPECT_TRUE(SameMat(plain.composite, aligned.composite));
  EXPECT_TRUE(SameMat(plain.index, aligned.index));
}

INSTANTIATE_TEST_SUITE_P(
    Sweeps, Motionless,
    testing::Values(
        Sweep{"TiltedPlane", {320, 240}, 16, 20, 0, 0, 0, 8},
        Sweep{"DarkLinearSixteenBits", {320, 240}, 12, 0, 0, 0, 0, 16},
        Sweep{"ReliefBehindACutOut", {320, 240}, 12, 14, 0.4, 0.3, 1, 8}),
    [](const testing::TestParamInfo<Sweep>& info) { return info.param.name; });

// A camera that creeps by 0.2 px a frame along a sweep over a tilted plane
// is registered: every frame is resampled, by the drift it had, within a
// tenth of a pixel.
TEST(Moving, SlowDriftIsFound) {
  const Sweep sweep{"Drift", {640, 480}, 10, 10, 0, 0, 0, 8, 0.2};
  const edof_tools::Stack stack = Render(sweep);
  ASSERT_FALSE(stack.frames.empty()) << "no photographs in " EDOF_PHOTOS;
  const EngineOutput got = RunEngine(stack.frames, true, Aligned());
  ASSERT_EQ(got.code, EDOF_STACK_OK) << got.message;
  EXPECT_EQ(got.result.resampled, 1);
  for (int i = 1; i < sweep.frames; ++i)
    EXPECT_GT(got.transforms[i].corner_motion[0], 0.05) << "frame " << i;
  const CornerError e = Error(got.transforms, stack.to_frame, sweep.size);
  EXPECT_LT(e.rms, 0.1);  // today's: 0.11, 0.22 at worst
  EXPECT_LT(e.largest, 0.25);
}

// A cut-out that sways by up to 3 px while the camera stands still: its
// pixels count little in the estimate, which stays near the truth (an
// unweighted estimate was pulled 0.26 px RMS away, 0.6 px at worst; with
// outliers weighed down at two RMS, 0.13 and 0.34).
TEST(Moving, SwayingPartDoesNotPullTheEstimate) {
  const Sweep sweep{"Sway", {640, 480}, 8, 0, 0, 0, 2, 8, 0, 3, 2};
  const edof_tools::Stack stack = Render(sweep);
  ASSERT_FALSE(stack.frames.empty()) << "no photographs in " EDOF_PHOTOS;
  const EngineOutput got = RunEngine(stack.frames, true, Aligned());
  ASSERT_EQ(got.code, EDOF_STACK_OK) << got.message;
  const CornerError e = Error(got.transforms, stack.to_frame, sweep.size);
  EXPECT_LT(e.rms, 0.1);
  EXPECT_LT(e.largest, 0.25);
}

}  // namespace
