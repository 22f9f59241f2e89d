// SPDX-License-Identifier: Apache-2.0
#include "realistic_depth.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "realistic_image.h"

namespace edof_tools {

namespace {

// Slabs blurred at once, on as many threads: enough to keep the cores busy,
// few enough that their blurred light stays a few frames of memory.
constexpr int kSlabsAtOnce = 16;

// Bumps per frame width of the relief.
constexpr int kReliefBumps = 4;

}  // namespace

cv::Mat ReliefMap(cv::Size canvas, int frame_width, double amplitude,
                  unsigned seed) {
  // Random heights on a coarse grid, enlarged smoothly: bumps about a grid
  // cell wide.
  const int cell = std::max(8, frame_width / kReliefBumps);
  cv::Mat coarse(canvas.height / cell + 4, canvas.width / cell + 4, CV_32F);
  cv::RNG(seed * 104729 + 11).fill(coarse, cv::RNG::NORMAL, 0, 1);
  cv::Mat up;
  cv::resize(coarse, up, cv::Size(coarse.cols * cell, coarse.rows * cell), 0, 0,
             cv::INTER_CUBIC);
  cv::Mat relief = up(cv::Rect(cv::Point(cell, cell), canvas)).clone();
  cv::GaussianBlur(relief, relief, cv::Size(), cell / 4.0);
  double lo, hi;
  cv::minMaxLoc(relief, &lo, &hi);
  const double peak = std::max({std::fabs(lo), std::fabs(hi), 1e-9});
  return relief * (amplitude / peak);
}

cv::Mat ScatterBlur(const cv::Mat& colour, const cv::Mat& nearness,
                    double focus, double blur) {
  double lo, hi;
  cv::minMaxLoc(nearness, &lo, &hi);
  const int intervals = std::clamp(
      static_cast<int>(std::ceil((hi - lo) * blur / kSlabRadiusStep)),
      kFewestSlabs, kMostSlabs);
  const double step = std::max(hi - lo, 1e-6) / intervals;
  const int slabs = intervals + 1;
  cv::Mat out(colour.size(), CV_32FC3, cv::Scalar::all(0));
  const cv::Rect whole(cv::Point(), colour.size());
  for (int first = 0; first < slabs; first += kSlabsAtOnce) {
    const int count = std::min(kSlabsAtOnce, slabs - first);
    std::vector<cv::Mat> spread(count);
    std::vector<cv::Rect> where(count);
    cv::parallel_for_(cv::Range(0, count), [&](const cv::Range& range) {
      for (int k = range.start; k < range.end; ++k) {
        const double centre = lo + (first + k) * step;
        // The slab's weight: 1 at its centre, falling to 0 at the next
        // slab's centre on either side.
        cv::Mat weight;
        cv::absdiff(nearness, cv::Scalar(centre), weight);
        weight = cv::max(1.0 - weight / step, 0.0);
        const cv::Rect support = cv::boundingRect(weight > 0);
        if (support.empty()) continue;
        const double radius = std::fabs(centre - focus) * blur;
        const int half = static_cast<int>(std::ceil(radius + 0.5)) + 1;
        const cv::Rect roi =
            cv::Rect(support.x - half, support.y - half,
                     support.width + 2 * half, support.height + 2 * half) &
            whole;
        cv::Mat weight3, light;
        cv::merge(std::vector<cv::Mat>(3, weight(roi)), weight3);
        light = colour(roi).mul(weight3);
        if (radius >= 0.25)
          cv::filter2D(light, light, -1, DiscKernel(radius), cv::Point(-1, -1),
                       0, cv::BORDER_CONSTANT);
        spread[k] = light;
        where[k] = roi;
      }
    });
    // Summed in slab order, so that the result does not depend on threads.
    for (int k = 0; k < count; ++k)
      if (!spread[k].empty()) out(where[k]) += spread[k];
  }
  return out;
}

}  // namespace edof_tools
