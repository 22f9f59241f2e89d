// SPDX-License-Identifier: Apache-2.0
// The choice of frame at a silhouette: a plain disc in front of a textured
// background, each in focus in its own frame, the out-of-focus disc's edge
// spread over the background as a lens spreads it.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <random>

#include "stack_fixture.h"
#include "stack_reference.h"

namespace {

// The disc's faint texture: +-kFaint grey levels.
constexpr int kSize = 120, kRadius = 32, kFaint = 6;

struct Scene {
  std::vector<cv::Mat> frames;  // focused on the background, between, disc
  cv::Mat distance;             // CV_32F, from the disc's edge, > 0 inside
  cv::Mat truth;                // the disc over the sharp background
};

// Frame k blurs the background by kBackground[k] and the disc, colour and
// coverage together, by kDisc[k] (Gaussian sigmas, 0 for sharp).
Scene Render() {
  constexpr double kBackground[] = {0, 2, 4}, kDisc[] = {4, 2, 0};
  std::mt19937 random(11);
  std::uniform_int_distribution<int> value(40, 215);
  cv::Mat background(kSize, kSize, CV_8UC3);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x)
      background.at<cv::Vec3b>(y, x) =
          cv::Vec3b(value(random), value(random), value(random));
  cv::GaussianBlur(background, background, cv::Size(), 0.8);
  background.convertTo(background, CV_32FC3);
  std::uniform_int_distribution<int> faint(-kFaint, kFaint);
  cv::Mat disc(kSize, kSize, CV_32FC3);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x)
      disc.at<cv::Vec3f>(y, x) =
          cv::Vec3f(50, 60, 180) + cv::Vec3f(1, 1, 1) * float(faint(random));
  cv::Mat cover(kSize, kSize, CV_32FC1, cv::Scalar(0));
  Scene scene;
  scene.distance = cv::Mat(kSize, kSize, CV_32FC1);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      const float d =
          kRadius - static_cast<float>(std::hypot(x + 0.5 - kSize / 2.0,
                                                  y + 0.5 - kSize / 2.0));
      scene.distance.at<float>(y, x) = d;
      cover.at<float>(y, x) = d > 0 ? 1.0f : 0.0f;
    }
  const auto blur = [](const cv::Mat& m, double sigma) {
    cv::Mat out = m.clone();
    if (sigma > 0) cv::GaussianBlur(m, out, cv::Size(), sigma);
    return out;
  };
  const auto over = [&](const cv::Mat& front, const cv::Mat& alpha,
                        const cv::Mat& back) {
    cv::Mat alpha3, image;
    cv::merge(std::vector<cv::Mat>{alpha, alpha, alpha}, alpha3);
    image = front.mul(alpha3) + back.mul(cv::Scalar::all(1) - alpha3);
    image.convertTo(image, CV_8UC3);
    return image;
  };
  for (int k = 0; k < 3; ++k)
    scene.frames.push_back(over(blur(disc, kDisc[k]), blur(cover, kDisc[k]),
                                blur(background, kBackground[k])));
  scene.truth = over(disc, cover, background);
  return scene;
}

// Near its edge the disc has little detail of its own, while the frame
// focused on the background shows sharp texture through the disc's spread
// edge and has it within the score window: chosen by the window alone,
// about one pixel in eight of the ring just inside the edge comes from a
// background frame, and the ring around the edge is 7.9 grey levels off the
// truth on average. Chosen again over a small box, the disc keeps its own
// frame up to its edge.
TEST(Silhouettes, PlainDiscKeepsItsFrameUpToItsEdge) {
  const Scene scene = Render();
  const EngineOutput got = RunEngine(scene.frames, true, Options());
  ASSERT_EQ(got.code, EDOF_STACK_OK) << got.message;
  int ring = 0, inside = 0, inside_wrong = 0;
  double error = 0;
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      const float d = scene.distance.at<float>(y, x);
      if (std::abs(d) > 8) continue;
      ++ring;
      if (d > 0) {
        ++inside;
        inside_wrong += got.index.at<uint16_t>(y, x) != 2;
      }
      const cv::Vec3b a = got.composite.at<cv::Vec3b>(y, x);
      const cv::Vec3b b = scene.truth.at<cv::Vec3b>(y, x);
      for (int c = 0; c < 3; ++c) error += std::abs(a[c] - b[c]);
    }
  EXPECT_LT(inside_wrong, inside / 50) << "of " << inside << " pixels";
  EXPECT_LT(error / (3.0 * ring), 6.0);

  // And exactly as the plain definition has it.
  stack_reference::Settings settings;
  settings.bgr = true;
  const auto want = stack_reference::Stack(scene.frames, settings);
  EXPECT_TRUE(SameMat(want.index, got.index));
  EXPECT_TRUE(SameMat(want.composite, got.composite));
}

}  // namespace
