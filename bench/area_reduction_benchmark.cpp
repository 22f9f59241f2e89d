// SPDX-License-Identifier: Apache-2.0
// Times alignment's area reduction (ReduceByArea) beside cv::resize with
// INTER_AREA, which gives the same bits, on one core: a frame reduced to the
// working size that alignment registers at, 8 and 16 bits. The best of
// several runs of each, in turn.
//
//   area_reduction_benchmark [--width W] [--height H] [--to SIDE] [--runs N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "alignment/area_reduction.h"
#include "best_times.h"

int main(int argc, char** argv) {
  int width = 6000, height = 4000, side = 2048, runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int value = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--width")) width = value;
    if (!std::strcmp(argv[i], "--height")) height = value;
    if (!std::strcmp(argv[i], "--to")) side = value;
    if (!std::strcmp(argv[i], "--runs")) runs = value;
  }
  const double reduce = double(side) / std::max(width, height);
  const cv::Size to(std::max(1, int(width * reduce + 0.5)),
                    std::max(1, int(height * reduce + 0.5)));
  cv::setNumThreads(1);
  std::printf("%dx%d -> %dx%d, one core, best of %d runs (ms)\n", width, height,
              to.width, to.height, runs);
  std::printf("%-7s %10s %10s %8s\n", "image", "cv::resize", "reduction",
              "speedup");
  for (const int type : {CV_8UC1, CV_16UC1}) {
    cv::Mat image(height, width, type), theirs, ours;
    cv::randu(image, 0, type == CV_8UC1 ? 256 : 65536);
    const auto [theirs_times, our_times] = BestOfEach(
        runs, [&] { cv::resize(image, theirs, to, 0, 0, cv::INTER_AREA); },
        [&] { edof_stack::alignment::ReduceByArea(image, to, &ours); });
    const double opencv = theirs_times.wall, reduction = our_times.wall;
    std::printf(
        "%-7s %10.1f %10.1f %7.1fx%s\n", type == CV_8UC1 ? "8-bit" : "16-bit",
        opencv * 1e3, reduction * 1e3, opencv / reduction,
        cv::norm(theirs, ours, cv::NORM_INF) == 0 ? "" : "  (DIFFERENT)");
  }
  return 0;
}
