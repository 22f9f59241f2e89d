// SPDX-License-Identifier: Apache-2.0
// Registration: known motion recovered on rendered stacks (procedural
// texture, thin-lens defocus), still stacks left alone, frames without
// detail refused by name, the covered area and the warp's valid pixels.
#include "alignment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "realistic_scene.h"
#include "resampler_reference.h"
#include "worker_pool.h"

namespace {

using edof_stack::Aligner;
using edof_stack::Encoding;
using edof_stack::FrameTransform;
using edof_stack::Motion;
using edof_stack::WorkerPool;

constexpr double kGoalRms = 0.1;  // pixels, at the corners

// A frame as the engine gives it to registration: red, green, blue.
cv::Mat Rgb(const cv::Mat& bgr) {
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

cv::Mat Jpeg(const cv::Mat& image, int quality) {
  std::vector<uchar> bytes;
  cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
  return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

struct Estimated {
  bool ok = false;
  std::string error;
  int reference = -1;
  std::vector<FrameTransform> transforms;
  std::vector<std::string> notes;
};

Estimated Estimate(const std::vector<cv::Mat>& frames, int reference,
                   Motion motion = Motion::kSimilarity) {
  WorkerPool pool(4);
  Aligner aligner(motion, Encoding::kSrgb, &pool);
  Estimated e;
  for (size_t i = 0; i < frames.size(); ++i)
    if (!aligner.AddFrame(static_cast<int>(i), Rgb(frames[i]), cv::Mat(),
                          &e.error))
      return e;
  e.ok = aligner.Estimate(static_cast<int>(frames.size()), reference,
                          &e.transforms, &e.reference, &e.error, &e.notes);
  return e;
}

cv::Point2d Apply(const cv::Matx23d& m, cv::Point2d p) {
  return {m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2),
          m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)};
}

// RMS over every frame's corners of the distance between the estimated and
// the true images of the corner.
double CornerRms(const std::vector<FrameTransform>& estimated,
                 const std::vector<cv::Matx23d>& truth, cv::Size size) {
  const double r = size.width - 1, b = size.height - 1;
  double sum = 0;
  for (size_t i = 0; i < truth.size(); ++i)
    for (cv::Point2d c : {cv::Point2d(0, 0), cv::Point2d(r, 0),
                          cv::Point2d(r, b), cv::Point2d(0, b)})
      sum += std::pow(
          cv::norm(Apply(estimated[i].to_frame, c) - Apply(truth[i], c)), 2);
  return std::sqrt(sum / (4.0 * truth.size()));
}

struct MotionCase {
  const char* name;
  double breathing, jitter, rotation;
  int reference;
  double full_well;
  int jpeg;
};

class Recovery : public testing::TestWithParam<MotionCase> {};

TEST_P(Recovery, KnownMotionWithinTheGoalAtTheCorners) {
  const MotionCase& c = GetParam();
  edof_tools::StackOptions o;
  o.size = cv::Size(480, 360);
  o.frames = 8;
  o.breathing = c.breathing;
  o.jitter = c.jitter;
  o.rotation = c.rotation;
  o.reference = c.reference;
  o.full_well = c.full_well;
  o.read_noise = c.full_well > 0 ? 3 : 0;
  o.seed = 11;
  const edof_tools::Stack stack =
      edof_tools::RenderStack(edof_tools::ProceduralScene(o.size, 2, 5), o);
  std::vector<cv::Mat> frames = stack.frames;
  if (c.jpeg > 0)
    for (cv::Mat& f : frames) f = Jpeg(f, c.jpeg);
  const Estimated e = Estimate(frames, c.reference);
  ASSERT_TRUE(e.ok) << e.error;
  EXPECT_EQ(e.reference, c.reference);
  const double rms = CornerRms(e.transforms, stack.to_frame, o.size);
  EXPECT_LT(rms, kGoalRms);
  // Every frame that moved is resampled; the reference is not.
  for (int i = 0; i < o.frames; ++i)
    EXPECT_EQ(Aligner::IsStill(e.transforms[i]), i == c.reference) << i;
  RecordProperty("corner_rms", std::to_string(rms));
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, Recovery,
    testing::Values(MotionCase{"Translation", 0, 6, 0, 0, 0, 0},
                    MotionCase{"Rotation", 0, 0, 0.5, 0, 0, 0},
                    MotionCase{"ScaleGrowing", 0.01, 0, 0, 0, 0, 0},
                    MotionCase{"ScaleShrinking", -0.01, 0, 0, 0, 0, 0},
                    MotionCase{"AllFirstReference", 0.008, 8, 0.5, 0, 0, 0},
                    MotionCase{"AllMiddleReference", -0.008, 8, 0.5, 4, 0, 0},
                    MotionCase{"AllLastReference", 0.008, 8, 0.5, 7, 0, 0},
                    MotionCase{"AllNoiseJpeg", 0.01, 8, 0.5, 3, 2000, 90}),
    [](const testing::TestParamInfo<MotionCase>& info) {
      return std::string(info.param.name);
    });

TEST(Recovery, AffineModelRecoversASimilarity) {
  edof_tools::StackOptions o;
  o.size = cv::Size(480, 360);
  o.frames = 6;
  o.breathing = 0.01;
  o.jitter = 5;
  o.rotation = 0.3;
  const edof_tools::Stack stack =
      edof_tools::RenderStack(edof_tools::ProceduralScene(o.size, 1, 9), o);
  const Estimated e = Estimate(stack.frames, 0, Motion::kAffine);
  ASSERT_TRUE(e.ok) << e.error;
  EXPECT_LT(CornerRms(e.transforms, stack.to_frame, o.size), kGoalRms);
}

TEST(Recovery, LinksMadeInTheBackgroundGiveTheSameEstimates) {
  // Given time, a moving stack's links are registered in the background
  // while later frames come, and frames whose links are in are let go; the
  // estimates must be those of links all made at the finish, bit for bit.
  edof_tools::StackOptions o;
  o.size = cv::Size(480, 360);
  o.frames = 8;
  o.breathing = 0.008;
  o.jitter = 8;
  o.rotation = 0.5;
  const edof_tools::Stack stack =
      edof_tools::RenderStack(edof_tools::ProceduralScene(o.size, 2, 5), o);
  for (int reference : {0, 3, 7}) {
    const Estimated at_finish = Estimate(stack.frames, reference);
    ASSERT_TRUE(at_finish.ok) << at_finish.error;
    WorkerPool pool(4);
    Aligner aligner(Motion::kSimilarity, Encoding::kSrgb, &pool);
    std::string error;
    for (int i = 0; i < o.frames; ++i) {
      ASSERT_TRUE(aligner.AddFrame(i, Rgb(stack.frames[i]), cv::Mat(), &error))
          << error;
      // Time for the background to link, as while a host
      // decodes the next frame.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    std::vector<FrameTransform> transforms;
    int chosen;
    ASSERT_TRUE(
        aligner.Estimate(o.frames, reference, &transforms, &chosen, &error))
        << error;
    for (int i = 0; i < o.frames; ++i)
      EXPECT_EQ(transforms[i].to_frame, at_finish.transforms[i].to_frame)
          << "reference " << reference << ", frame " << i;
  }
}

TEST(Recovery, PixelsWithoutDataAreIgnored) {
  // Every other frame has a block of its own content moved by 12 px, marked
  // as no data (alpha 0): as template and as input, it must not pull the
  // estimates.
  edof_tools::StackOptions o;
  o.size = cv::Size(480, 360);
  o.frames = 6;
  o.breathing = 0.01;
  o.jitter = 6;
  o.rotation = 0.3;
  const edof_tools::Stack stack =
      edof_tools::RenderStack(edof_tools::ProceduralScene(o.size, 1, 4), o);
  WorkerPool pool(2);
  Aligner aligner(Motion::kSimilarity, Encoding::kSrgb, &pool);
  std::string error;
  for (int i = 0; i < o.frames; ++i) {
    cv::Mat rgb = Rgb(stack.frames[i]), valid;
    if (i % 2 == 1) {
      const cv::Rect block(40 + 30 * i, 60, 220, 200);
      rgb(block + cv::Point(12, 9)).copyTo(rgb(block));
      valid = cv::Mat(o.size, CV_8UC1, cv::Scalar(255));
      valid(block).setTo(0);
    }
    ASSERT_TRUE(aligner.AddFrame(i, rgb, valid, &error)) << error;
  }
  std::vector<FrameTransform> transforms;
  int reference;
  ASSERT_TRUE(aligner.Estimate(o.frames, 0, &transforms, &reference, &error))
      << error;
  EXPECT_LT(CornerRms(transforms, stack.to_frame, o.size), kGoalRms);
}

TEST(Reference, ChosenFrameIsTheNarrowestFieldOfView) {
  // Magnification grows along the stack: the last frame sees least, and
  // every other frame covers it.
  for (double breathing : {0.01, -0.01}) {
    edof_tools::StackOptions o;
    o.size = cv::Size(400, 300);
    o.frames = 6;
    o.breathing = breathing;
    const edof_tools::Stack stack =
        edof_tools::RenderStack(edof_tools::ProceduralScene(o.size, 1, 3), o);
    const Estimated e = Estimate(stack.frames, -1);
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.reference, breathing > 0 ? o.frames - 1 : 0);
    const cv::Rect covered = Aligner::Covered(e.transforms, o.size);
    EXPECT_GE(covered.area(), o.size.area() * 99 / 100);
  }
}

TEST(Still, RegisteredStacksWithNoiseAndJpegAreLeftAlone) {
  struct Case {
    double full_well;
    int jpeg;
  };
  for (const Case c : {Case{0, 0}, Case{1000, 0}, Case{1000, 75}}) {
    edof_tools::StackOptions o;
    o.size = cv::Size(480, 360);
    o.frames = 8;
    o.full_well = c.full_well;
    o.read_noise = 3;
    o.seed = 4;
    edof_tools::Stack stack =
        edof_tools::RenderStack(edof_tools::ProceduralScene(o.size, 2, 8), o);
    if (c.jpeg > 0)
      for (cv::Mat& f : stack.frames) f = Jpeg(f, c.jpeg);
    const Estimated e = Estimate(stack.frames, -1);
    ASSERT_TRUE(e.ok) << e.error;
    for (const FrameTransform& t : e.transforms) {
      EXPECT_TRUE(Aligner::IsStill(t))
          << "full well " << c.full_well << ", JPEG " << c.jpeg;
      EXPECT_EQ(t.to_frame, cv::Matx23d(1, 0, 0, 0, 1, 0));
    }
  }
}

TEST(Still, StackBlurredInEncodedValuesIsLeftAlone) {
  // Defocus applied to the encoded values, not to light (as simple
  // generators and some pipelines do): in linear light such frames seem to
  // move by a tenth of a pixel.
  edof_tools::StackOptions o;
  o.size = cv::Size(320, 240);
  o.frames = 1;
  const cv::Mat sharp =
      edof_tools::RenderStack(edof_tools::ProceduralScene(o.size, 0, 12), o)
          .frames[0];
  std::vector<cv::Mat> frames;
  for (double sigma : {0.0, 1.5, 3.0, 4.5, 6.0, 7.5}) {
    cv::Mat f = sharp.clone();
    // A tilted plane: blur that grows from the left to the right.
    for (int band = 0; band < 8; ++band) {
      const cv::Rect r(band * 40, 0, 40, 240);
      cv::Mat b;
      const double s = std::fabs(sigma - band) + 0.3;
      cv::GaussianBlur(sharp, b, cv::Size(), s);
      b(r).copyTo(f(r));
    }
    frames.push_back(f);
  }
  const Estimated e = Estimate(frames, -1);
  ASSERT_TRUE(e.ok) << e.error;
  for (const FrameTransform& t : e.transforms)
    EXPECT_EQ(t.to_frame, cv::Matx23d(1, 0, 0, 0, 1, 0));
}

TEST(Still, SmallStacksWhoseDefocusBiasesTheLinksAreLeftAlone) {
  // At 320 x 240 the differences in focus between neighbours bias their
  // links by up to a fifth of a pixel, in both encodings.
  struct Case {
    int scene;
    const char* image;
    int noise;
  };
  char folder[] = "/tmp/edof_alignment_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  struct Removed {
    const char* folder;
    ~Removed() { std::filesystem::remove_all(folder); }
  } removed{folder};
  for (const Case c :
       {Case{1, "textured", 0}, Case{1, "mixed", 2}, Case{0, "mixed", 2}}) {
    const std::string make =
        std::string("'") + EDOF_STACK_TOOL + "' make --out " + folder +
        " --size 320x240" + " --frames 6 --scene " + std::to_string(c.scene) +
        " --image " + c.image + " --noise " + std::to_string(c.noise);
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 6; ++i) {
      const std::string name =
          std::string(folder) + "/frame_0" + std::to_string(i) + ".png";
      frames.push_back(cv::imread(name, cv::IMREAD_COLOR));
      ASSERT_FALSE(frames.back().empty()) << name;
    }
    const Estimated e = Estimate(frames, -1);
    ASSERT_TRUE(e.ok) << e.error;
    for (const FrameTransform& t : e.transforms)
      EXPECT_EQ(t.to_frame, cv::Matx23d(1, 0, 0, 0, 1, 0)) << make;
  }
}

TEST(Still, ThresholdSeparatesATenthOfAPixel) {
  FrameTransform t;
  for (double m : {0.0, 0.02, 0.049}) {
    std::fill(std::begin(t.corner_motion), std::end(t.corner_motion), m);
    EXPECT_TRUE(Aligner::IsStill(t)) << m;
  }
  t.corner_motion[2] = 0.1;
  EXPECT_FALSE(Aligner::IsStill(t));
  t.corner_motion[2] = std::nan("");
  EXPECT_FALSE(Aligner::IsStill(t));
}

// A blank frame, first, in the middle or last, is kept as it is with a note
// naming it, and the others are registered across it as they would be
// without it; a frame of another scene fails, named.
TEST(Failure, BlankFrameIsKeptAsItIsAndAnUnrelatedOneIsNamed) {
  edof_tools::StackOptions o;
  o.size = cv::Size(320, 240);
  o.frames = 6;
  o.jitter = 4;
  const edof_tools::Stack stack =
      edof_tools::RenderStack(edof_tools::ProceduralScene(o.size, 1, 2), o);
  for (int blank : {0, 3, 5}) {
    std::vector<cv::Mat> frames = stack.frames;
    frames[blank] = cv::Mat(o.size, CV_8UC3, cv::Scalar::all(128));
    const int reference = blank == 0 ? 1 : 0;
    const Estimated e = Estimate(frames, reference);
    ASSERT_TRUE(e.ok) << e.error;
    ASSERT_EQ(e.notes.size(), 1u);
    EXPECT_EQ(e.notes[0], "frame " + std::to_string(blank) +
                              ": no detail to register on, kept as it is");
    EXPECT_EQ(e.transforms[blank].to_frame, cv::Matx23d(1, 0, 0, 0, 1, 0));
    std::vector<FrameTransform> others;
    std::vector<cv::Matx23d> truth;
    const cv::Matx23d back = [&] {
      const cv::Matx23d& m = stack.to_frame[reference];
      const cv::Matx33d h(m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2),
                          0, 0, 1);
      const cv::Matx33d i = h.inv();
      return cv::Matx23d(i(0, 0), i(0, 1), i(0, 2), i(1, 0), i(1, 1), i(1, 2));
    }();
    for (int i = 0; i < o.frames; ++i) {
      if (i == blank) continue;
      others.push_back(e.transforms[i]);
      const cv::Matx23d& m = stack.to_frame[i];
      truth.push_back(
          cv::Matx23d(m(0, 0) * back(0, 0) + m(0, 1) * back(1, 0),
                      m(0, 0) * back(0, 1) + m(0, 1) * back(1, 1),
                      m(0, 0) * back(0, 2) + m(0, 1) * back(1, 2) + m(0, 2),
                      m(1, 0) * back(0, 0) + m(1, 1) * back(1, 0),
                      m(1, 0) * back(0, 1) + m(1, 1) * back(1, 1),
                      m(1, 0) * back(0, 2) + m(1, 1) * back(1, 2) + m(1, 2)));
    }
    EXPECT_LT(CornerRms(others, truth, o.size), kGoalRms) << "blank " << blank;
  }
  // Unrelated content: a frame of another scene.
  std::vector<cv::Mat> frames = stack.frames;
  frames[2] =
      edof_tools::RenderStack(edof_tools::ProceduralScene(o.size, 1, 77), o)
          .frames[2];
  const Estimated e = Estimate(frames, -1);
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.error.rfind("frame 2: ", 0), 0u) << e.error;
}

TEST(Estimate, SameResultWhateverTheOrderAndThreadsOfAddFrame) {
  edof_tools::StackOptions o;
  o.size = cv::Size(320, 240);
  o.frames = 6;
  o.breathing = 0.01;
  o.jitter = 5;
  const edof_tools::Stack stack =
      edof_tools::RenderStack(edof_tools::ProceduralScene(o.size, 1, 6), o);
  const Estimated in_order = Estimate(stack.frames, -1);
  ASSERT_TRUE(in_order.ok) << in_order.error;
  WorkerPool pool(3);
  Aligner aligner(Motion::kSimilarity, Encoding::kSrgb, &pool);
  std::vector<std::thread> adders;
  for (int i = o.frames - 1; i >= 0; --i)
    adders.emplace_back([&, i] {
      std::string error;
      EXPECT_TRUE(aligner.AddFrame(i, Rgb(stack.frames[i]), cv::Mat(), &error))
          << error;
    });
  for (std::thread& t : adders) t.join();
  std::vector<FrameTransform> transforms;
  int reference;
  std::string error;
  ASSERT_TRUE(aligner.Estimate(o.frames, -1, &transforms, &reference, &error));
  EXPECT_EQ(reference, in_order.reference);
  for (int i = 0; i < o.frames; ++i)
    EXPECT_EQ(transforms[i].to_frame, in_order.transforms[i].to_frame) << i;
}

TEST(Estimate, MissingFrameOrBadReferenceIsRefused) {
  WorkerPool pool(1);
  Aligner aligner(Motion::kSimilarity, Encoding::kSrgb, &pool);
  std::string error;
  const cv::Mat rgb(64, 64, CV_8UC3, cv::Scalar::all(9));
  ASSERT_TRUE(aligner.AddFrame(0, rgb, cv::Mat(), &error));
  ASSERT_TRUE(aligner.AddFrame(2, rgb, cv::Mat(), &error));
  std::vector<FrameTransform> t;
  int chosen;
  EXPECT_FALSE(aligner.Estimate(3, -1, &t, &chosen, &error));
  EXPECT_EQ(error.rfind("frame 1: ", 0), 0u) << error;
  EXPECT_FALSE(
      aligner.AddFrame(3, cv::Mat(32, 64, CV_8UC3), cv::Mat(), &error));
  EXPECT_EQ(error.rfind("frame 3: ", 0), 0u) << error;
}

// Whether every pixel of `rect` is valid in `valid`.
bool AllValid(const cv::Mat& valid, const cv::Rect& rect) {
  if ((rect & cv::Rect(cv::Point(), valid.size())) != rect) return false;
  return cv::countNonZero(valid(rect)) == rect.area();
}

TEST(Covered, LargestRectangleThatEveryFrameCovers) {
  const cv::Size size(101, 81);
  auto transform = [](const cv::Matx23d& m) {
    FrameTransform t;
    t.to_frame = m;
    return t;
  };
  // A shift: the frame's pixel is the reference's + (5, -3).
  EXPECT_EQ(Aligner::Covered({transform(cv::Matx23d(1, 0, 0, 0, 1, 0)),
                              transform(cv::Matx23d(1, 0, 5, 0, 1, -3))},
                             size),
            cv::Rect(0, 3, 96, 78));
  // Magnified by 1.02 about the centre (50, 40): x in [0.98, 99.02],
  // y in [0.78, 79.22].
  const double s = 1.02;
  EXPECT_EQ(
      Aligner::Covered(
          {transform(cv::Matx23d(s, 0, 50 - s * 50, 0, s, 40 - s * 40))}, size),
      cv::Rect(1, 1, 99, 79));
  // Rotated and shifted frames: the rectangle is valid in every warp and
  // cannot grow by a row or a column on any side.
  std::vector<FrameTransform> frames;
  WorkerPool pool(3);
  cv::Mat all(size, CV_8U, cv::Scalar(255));
  const cv::Mat frame(size, CV_8UC3, cv::Scalar::all(100));
  for (double degrees : {0.0, 1.5, -2.0}) {
    const cv::Mat r = cv::getRotationMatrix2D({50, 40}, degrees, 1.0);
    cv::Matx23d m(r.ptr<double>());
    m(0, 2) += degrees;
    frames.push_back(transform(m));
    cv::Mat warped, valid;
    Aligner::Warp(frame, frames.back(), size, &pool, &warped, &valid);
    all &= valid;
  }
  const cv::Rect c = Aligner::Covered(frames, size);
  EXPECT_TRUE(AllValid(all, c));
  EXPECT_GT(c.area(), size.area() * 3 / 4);
  EXPECT_FALSE(AllValid(all, cv::Rect(c.x - 1, c.y, c.width + 1, c.height)));
  EXPECT_FALSE(AllValid(all, cv::Rect(c.x, c.y - 1, c.width, c.height + 1)));
  EXPECT_FALSE(AllValid(all, cv::Rect(c.x, c.y, c.width + 1, c.height)));
  EXPECT_FALSE(AllValid(all, cv::Rect(c.x, c.y, c.width, c.height + 1)));
}

TEST(Warp, ResamplesWhereTheFrameCoversAndNowhereElse) {
  // A smooth pattern, so that interpolation can be checked against it.
  const cv::Size size(120, 90);
  auto pattern = [](double x, double y) {
    return 128 + 60 * std::sin(x * 0.21) * std::cos(y * 0.17);
  };
  cv::Mat frame(size, CV_16UC4);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      const auto v = static_cast<uint16_t>(std::lround(pattern(x, y) * 256));
      // A transparent block: no data there.
      const bool transparent = x >= 60 && x < 70 && y >= 30 && y < 40;
      frame.at<cv::Vec4w>(y, x) = cv::Vec4w(v, v, v, transparent ? 0 : 65535);
    }
  FrameTransform t;
  t.to_frame = cv::Matx23d(1, 0, 10.5, 0, 1, -7.25);
  cv::Mat warped, valid;
  WorkerPool pool(3);
  Aligner::Warp(frame, t, size, &pool, &warped, &valid);
  ASSERT_EQ(warped.type(), CV_16UC4);
  ASSERT_EQ(valid.type(), CV_8UC1);
  int checked = 0;
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      const double sx = x + 10.5, sy = y - 7.25;
      const bool inside = sx <= size.width - 1 && sy >= 0;
      // Transparent if a source pixel next to the point is.
      const bool near_block = sx > 59 && sx < 70 && sy > 29 && sy < 40;
      EXPECT_EQ(valid.at<uchar>(y, x) == 255, inside && !near_block)
          << x << "," << y;
      if (inside && !near_block && sx > 4 && sx < size.width - 5 && sy > 4 &&
          sy < size.height - 5 && !(sx > 55 && sx < 74 && sy > 25 && sy < 44)) {
        EXPECT_NEAR(warped.at<cv::Vec4w>(y, x)[0] / 256.0, pattern(sx, sy), 0.5)
            << x << "," << y;
        ++checked;
      }
    }
  EXPECT_GT(checked, size.area() / 2);
}

TEST(Warp, IsTheReferenceWholeAndAtChosenPixels) {
  // Random content of every kind the engine resamples, a transparent block
  // in the frames with alpha, and motions whose points fall on every
  // fraction of a pixel and outside the frame; more points than OpenCV takes
  // in one row of a map.
  const cv::Size size(211, 163);
  WorkerPool pool(3);
  cv::RNG random(7);
  const cv::Matx23d motions[] = {
      cv::Matx23d(1, 0, 10.5, 0, 1, -7.25),
      cv::Matx23d(1.013 * std::cos(0.01), -1.013 * std::sin(0.01), -3.3,
                  1.013 * std::sin(0.01), 1.013 * std::cos(0.01), 2.71),
      cv::Matx23d(0.991, 0.004, 0.37, -0.006, 1.002, -0.61),
  };
  for (const int type : {CV_8UC1, CV_8UC3, CV_8UC4, CV_16UC3, CV_16UC4}) {
    cv::Mat frame(size, type);
    random.fill(frame, cv::RNG::UNIFORM, 0,
                CV_MAT_DEPTH(type) == CV_8U ? 256 : 65536);
    if (frame.channels() == 4) {
      std::vector<cv::Mat> planes;
      cv::split(frame, planes);
      planes[3].setTo(CV_MAT_DEPTH(type) == CV_8U ? 255 : 65535);
      planes[3](cv::Rect(40, 20, 9, 7)).setTo(0);
      cv::merge(planes, frame);
    }
    for (const cv::Matx23d& motion : motions) {
      FrameTransform t;
      t.to_frame = motion;
      cv::Mat warped, covered;
      Aligner::Warp(frame, t, size, &pool, &warped, &covered);
      // As the reference resamples the whole frame; with alpha, transparent
      // where OpenCV's bilinear warp of the opaque pixels is not wholly
      // opaque.
      const cv::Mat want = resampler_reference::Warp(frame, motion, size, true);
      ASSERT_EQ(cv::norm(warped, want, cv::NORM_INF), 0) << "type " << type;
      if (frame.channels() == 4) {
        std::vector<cv::Mat> planes;
        cv::split(frame, planes);
        cv::Mat opaque;
        cv::warpAffine(planes[3] != 0, opaque, cv::Mat(motion), size,
                       cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_CONSTANT, cv::Scalar(0));
        EXPECT_EQ(cv::countNonZero((opaque != 255) & (covered != 0)), 0);
        EXPECT_GT(cv::countNonZero((opaque != 255) & (covered == 0)), 0);
      }
      // Every pixel, in a shuffled order.
      std::vector<cv::Point> points;
      for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) points.emplace_back(x, y);
      cv::randShuffle(points, 1, &random);
      const edof_stack::FrameWarp frame_warp(frame, t, size);
      cv::Mat samples;
      std::vector<char> valid;
      frame_warp.Sample(points, &samples, &valid);
      ASSERT_EQ(samples.type(), type);
      ASSERT_EQ(samples.total(), points.size());
      int uncovered = 0;
      for (size_t k = 0; k < points.size(); ++k) {
        const cv::Point p = points[k];
        ASSERT_EQ(valid[k] != 0, covered.at<uchar>(p) == 255)
            << "type " << type << ", pixel " << p;
        uncovered += !valid[k];
        ASSERT_EQ(std::memcmp(samples.ptr(static_cast<int>(k)),
                              warped.ptr(p.y, p.x), warped.elemSize()),
                  0)
            << "type " << type << ", pixel " << p;
      }
      EXPECT_GT(uncovered, 0);
    }
  }
}

}  // namespace
