// SPDX-License-Identifier: Apache-2.0
// The resampler's accuracy beside OpenCV's warpAffine (Lanczos-4, border
// replicated), on frames whose every resampling is known exactly: a sum of
// cosines below the Nyquist frequency (a lens's detail), sampled at the
// pixels, and the same sum at the pixels' images under the transform (an
// exact Fourier shift for a translation). For shifts of 0 .. 1 px across
// (0.7 times that down), two between OpenCV's 1/32-pixel steps, and a small
// rotation with a scale, over the interior, 16 bits:
//   PSNR      of the resampled frame against the truth (dB)
//   shift     the residual motion (px) that registers the resampled frame
//             to the truth (least squares on the truth's gradient)
//   ramp      the RMS position error (px) on a horizontal ramp of 250 levels
//             a pixel: the resampled value against the ramp's, over the
//             slope (16-bit rounding alone: 0.0016 px)
//   vs OpenCV the largest difference of the two resamplers (16-bit levels)
//
//   resample_quality [--size N]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "alignment.h"
#include "worker_pool.h"

namespace {

constexpr int kMargin = 16;  // pixels at each edge left out of the scores
constexpr double kTop = 65535;

using Scene = std::function<double(double, double)>;

// Random cosines up to 0.35 cycles a pixel, weaker as they are finer,
// around mid grey.
Scene Cosines() {
  struct Wave {
    double u, v, phase, amplitude;
  };
  std::vector<Wave> waves;
  cv::RNG random(17);
  double total = 0;
  for (int k = 0; k < 60; ++k) {
    const double radius = random.uniform(0.01, 0.35);
    const double angle = random.uniform(0.0, CV_PI);
    const double amplitude = 1 / (1 + 10 * radius);
    waves.push_back({radius * std::cos(angle), radius * std::sin(angle),
                     random.uniform(0.0, 2 * CV_PI), amplitude});
    total += amplitude;
  }
  return [waves, total](double x, double y) {
    double sum = 0;
    for (const Wave& w : waves)
      sum += w.amplitude * std::cos(2 * CV_PI * (w.u * x + w.v * y) + w.phase);
    return kTop * (0.5 + 0.45 * sum / total);
  };
}

Scene Ramp(double slope) {
  return [slope](double x, double) { return 1000 + slope * x; };
}

cv::Mat Render(const Scene& scene, cv::Size size, const cv::Matx23d& m) {
  cv::Mat out(size, CV_16UC1);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x)
      out.at<uint16_t>(y, x) = cv::saturate_cast<uint16_t>(
          scene(m(0, 0) * x + m(0, 1) * y + m(0, 2),
                m(1, 0) * x + m(1, 1) * y + m(1, 2)));
  return out;
}

cv::Mat Interior(const cv::Mat& image) {
  cv::Mat out;
  image(cv::Rect(kMargin, kMargin, image.cols - 2 * kMargin,
                 image.rows - 2 * kMargin))
      .convertTo(out, CV_64F);
  return out;
}

double Psnr(const cv::Mat& a, const cv::Mat& b) {
  const double rms = cv::norm(Interior(a), Interior(b), cv::NORM_L2) /
                     std::sqrt(static_cast<double>(Interior(a).total()));
  return 20 * std::log10(kTop / rms);
}

// The displacement e (least squares) for which got = truth + grad . e.
double Shift(const cv::Mat& got, const cv::Mat& truth) {
  cv::Mat whole, gx, gy;
  truth.convertTo(whole, CV_64F);
  cv::Sobel(whole, gx, CV_64F, 1, 0, 3, 1 / 8.0);
  cv::Sobel(whole, gy, CV_64F, 0, 1, 3, 1 / 8.0);
  const cv::Mat d = Interior(got) - Interior(truth);
  const cv::Mat x = Interior(gx), y = Interior(gy);
  const cv::Matx22d normal(x.dot(x), x.dot(y), x.dot(y), y.dot(y));
  const cv::Vec2d e = normal.inv() * cv::Vec2d(x.dot(d), y.dot(d));
  return std::hypot(e[0], e[1]);
}

// The RMS position error along a ramp of `slope` levels a pixel.
double RampError(const cv::Mat& got, const cv::Mat& truth, double slope) {
  return cv::norm(Interior(got), Interior(truth), cv::NORM_L2) /
         std::sqrt(static_cast<double>(Interior(got).total())) / slope;
}

struct Resampled {
  cv::Mat opencv, ours;
};

Resampled Resample(const cv::Mat& frame, const cv::Matx23d& m) {
  Resampled r;
  cv::warpAffine(frame, r.opencv, cv::Mat(m), frame.size(),
                 cv::INTER_LANCZOS4 | cv::WARP_INVERSE_MAP,
                 cv::BORDER_REPLICATE);
  edof_stack::WorkerPool pool(4);
  edof_stack::FrameTransform t;
  t.to_frame = m;
  cv::Mat valid;
  edof_stack::Aligner::Warp(frame, t, frame.size(), &pool, &r.ours, &valid);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int side = 256;
  if (argc == 3 && !std::strcmp(argv[1], "--size")) side = std::atoi(argv[2]);
  const cv::Size size(side, side);
  const Scene scene = Cosines();
  constexpr double kSlope = 250;  // levels a pixel: the ramp's full range
  const Scene ramp = Ramp(kSlope);
  const cv::Matx23d identity(1, 0, 0, 0, 1, 0);
  const cv::Mat frame = Render(scene, size, identity);
  const cv::Mat ramp_frame = Render(ramp, size, identity);
  struct Motion {
    char name[48];
    cv::Matx23d m;
  };
  std::vector<Motion> motions;
  for (int k = 0; k <= 8; ++k) {
    Motion motion;
    std::snprintf(motion.name, sizeof(motion.name), "shift %.3f, %.4f px",
                  k / 8.0, k / 8.0 * 0.7);
    motion.m = cv::Matx23d(1, 0, k / 8.0, 0, 1, k / 8.0 * 0.7);
    motions.push_back(motion);
  }
  for (const double fraction : {1 / 64.0, 3 / 64.0}) {
    Motion motion;
    std::snprintf(motion.name, sizeof(motion.name), "shift %.4f, 0 px",
                  fraction);
    motion.m = cv::Matx23d(1, 0, fraction, 0, 1, 0);
    motions.push_back(motion);
  }
  const double angle = 0.5 * CV_PI / 180, scale = 1.01;
  Motion turn;
  std::snprintf(turn.name, sizeof(turn.name), "0.5 deg, scale 1.01");
  turn.m = cv::Matx23d(scale * std::cos(angle), -scale * std::sin(angle), 0.3,
                       scale * std::sin(angle), scale * std::cos(angle), 0.7);
  motions.push_back(turn);
  std::printf(
      "%dx%d, 16 bits; OpenCV / resampler\n"
      "| motion | PSNR dB | shift px | ramp px | vs OpenCV |\n"
      "|---|---|---|---|---|\n",
      side, side);
  for (const Motion& motion : motions) {
    const cv::Mat truth = Render(scene, size, motion.m);
    const Resampled r = Resample(frame, motion.m);
    const cv::Mat ramp_truth = Render(ramp, size, motion.m);
    const Resampled rr = Resample(ramp_frame, motion.m);
    std::printf("| %s | %.1f / %.1f | %.4f / %.4f | %.4f / %.4f | %.0f |\n",
                motion.name, Psnr(r.opencv, truth), Psnr(r.ours, truth),
                Shift(r.opencv, truth), Shift(r.ours, truth),
                RampError(rr.opencv, ramp_truth, kSlope),
                RampError(rr.ours, ramp_truth, kSlope),
                cv::norm(Interior(r.opencv), Interior(r.ours), cv::NORM_INF));
  }
  return 0;
}
