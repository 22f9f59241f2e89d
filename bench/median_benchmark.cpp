// SPDX-License-Identifier: Apache-2.0
// Times the consistency filter (MedianFilter::FilterRows) on one core, in
// nanoseconds per pixel, on a synthetic chosen-frame index: smooth depth
// bands across the image with a share of isolated wrong picks, filtered in
// bands of rows as the engine filters them. The best of three runs.
//
//   median_benchmark [--width W] [--height H] [--frames N] [--size S]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "consistency.h"

namespace {

struct Settings {
  int width = 6000, height = 4000, frames = 20, size = 9;
  int band_rows = 64;
};

bool Parse(int argc, char** argv, Settings* s) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const int value = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--width"))
      s->width = value;
    else if (!std::strcmp(argv[i], "--height"))
      s->height = value;
    else if (!std::strcmp(argv[i], "--frames"))
      s->frames = value;
    else if (!std::strcmp(argv[i], "--size"))
      s->size = value;
    else
      return false;
  }
  return argc % 2 == 1 && s->width > 0 && s->height > 0 && s->frames > 0 &&
         s->size % 2 == 1;
}

// The frame whose depth is nearest the scene's, one pixel in ten wrong.
cv::Mat MakeIndex(const Settings& s) {
  cv::Mat index(s.height, s.width, CV_16UC1);
  std::mt19937 rng(1);
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      const double depth = (s.frames - 1) * (0.5 + 0.5 * std::sin(x * 0.003) *
                                                       std::cos(y * 0.002));
      const int frame =
          rng() % 10 == 0 ? int(rng() % s.frames) : int(std::lround(depth));
      index.at<uint16_t>(y, x) = static_cast<uint16_t>(frame);
    }
  return index;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!Parse(argc, argv, &s)) {
    std::fprintf(stderr,
                 "usage: median_benchmark [--width W] [--height H] "
                 "[--frames N] [--size S]\n");
    return 2;
  }
  const cv::Mat index = MakeIndex(s);
  cv::Mat filtered(index.size(), CV_16UC1);
  const edof_stack::MedianFilter median(s.size, s.frames);
  edof_stack::MedianBuffers buffers;
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (int begin = 0; begin < s.height; begin += s.band_rows)
      median.FilterRows(index, begin, std::min(s.height, begin + s.band_rows),
                        &filtered, &buffers);
    best = std::min(best, std::chrono::duration<double>(
                              std::chrono::steady_clock::now() - start)
                              .count());
  }
  std::printf("median %dx%d, size %d, %d frames: %.2f ns per pixel (%.3f s)\n",
              s.width, s.height, s.size, s.frames,
              best * 1e9 / (double(s.width) * s.height), best);
  return 0;
}
