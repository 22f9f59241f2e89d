// SPDX-License-Identifier: Apache-2.0
// Times the engine's resampler (Aligner::Warp: the resampled frame and its
// valid mask, in bands on the engine's workers) beside OpenCV's warpAffine
// with Lanczos-4 and the border replicated (the resampling and nothing
// else, on OpenCV's own threads), on a 24 MP frame moved as a hand-held
// stack moves: a small rotation and scale and a shift. 8 and 16 bits, three
// channels; one thread and all; the best of several runs of each, in turn.
//
//   resample_benchmark [--width W] [--height H] [--runs N] [--threads T]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>
#include <utility>

#include "alignment.h"
#include "best_times.h"
#include "worker_pool.h"

namespace {

cv::Mat Frame(cv::Size size, int type) {
  // Texture a lens would pass: noise, smoothed.
  cv::Mat frame(size, type);
  cv::RNG random(3);
  random.fill(frame, cv::RNG::UNIFORM, 0,
              CV_MAT_DEPTH(type) == CV_8U ? 256 : 65536);
  cv::GaussianBlur(frame, frame, cv::Size(), 1.0);
  return frame;
}

}  // namespace

int main(int argc, char** argv) {
  int width = 6000, height = 4000, runs = 3;
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  for (int i = 1; i + 1 < argc; i += 2) {
    const int value = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--width")) width = value;
    if (!std::strcmp(argv[i], "--height")) height = value;
    if (!std::strcmp(argv[i], "--runs")) runs = value;
    if (!std::strcmp(argv[i], "--threads")) threads = value;
  }
  const cv::Size size(width, height);
  const double angle = 0.004, scale = 1.006;
  edof_stack::FrameTransform transform;
  transform.to_frame =
      cv::Matx23d(scale * std::cos(angle), -scale * std::sin(angle), 3.3,
                  scale * std::sin(angle), scale * std::cos(angle), -2.7);
  std::printf("%dx%d, best of %d runs (s)\n", width, height, runs);
  std::printf("%-8s %7s  %10s %10s %7s   %s\n", "frame", "threads",
              "warpAffine", "resampler", "speedup",
              "CPU s: warpAffine, resampler, speedup");
  for (const int type : {CV_8UC3, CV_16UC3}) {
    const cv::Mat frame = Frame(size, type);
    for (const int count : {1, threads}) {
      // The engine's own pool runs the resampler, with OpenCV serial
      // meanwhile, as the engine has it.
      edof_stack::WorkerPool pool(count);
      cv::Mat opencv, warped, valid;
      const auto [theirs, ours] = BestOfEach(
          runs,
          [&] {
            cv::setNumThreads(count);
            cv::warpAffine(frame, opencv, cv::Mat(transform.to_frame), size,
                           cv::INTER_LANCZOS4 | cv::WARP_INVERSE_MAP,
                           cv::BORDER_REPLICATE);
          },
          [&] {
            cv::setNumThreads(1);
            edof_stack::Aligner::Warp(frame, transform, size, &pool, &warped,
                                      &valid);
          });
      std::printf("%-8s %7d  %10.3f %10.3f %6.1fx   %.3f %.3f %.1fx\n",
                  type == CV_8UC3 ? "8-bit" : "16-bit", count, theirs.wall,
                  ours.wall, theirs.wall / ours.wall, theirs.cpu, ours.cpu,
                  theirs.cpu / ours.cpu);
      std::fflush(stdout);
    }
  }
  return 0;
}
