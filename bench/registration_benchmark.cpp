// SPDX-License-Identifier: Apache-2.0
// Times the registration of two neighbouring frames (alignment::Link: the
// forward registration over the pyramid, then the backward one on the
// finest level) at the working size, 2048 x 1365, as a hand-held stack
// moves: a small rotation and scale and a shift. Similarity and affine; on
// the calling thread alone, and spread over a pool; the best of several
// runs.
//
//   registration_benchmark [--runs N] [--threads T] [--degrees A]
//
// --degrees turns the second frame by A degrees in place of 0.17.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "alignment.h"
#include "alignment/pair_fit.h"
#include "alignment/pyramid.h"
#include "best_times.h"
#include "worker_pool.h"

namespace {

// Texture a lens would pass, in colour: noise at two scales, smoothed.
cv::Mat Scene(cv::Size size) {
  cv::Mat fine(size, CV_8UC3), coarse(size / 16, CV_8UC3);
  cv::RNG random(5);
  random.fill(fine, cv::RNG::UNIFORM, 0, 256);
  random.fill(coarse, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(fine, fine, cv::Size(), 1.5);
  cv::resize(coarse, coarse, size, 0, 0, cv::INTER_CUBIC);
  cv::Mat scene;
  cv::addWeighted(fine, 0.5, coarse, 0.5, 0, scene);
  return scene;
}

// What estimation keeps of a frame of colour `rgb` with its valid mask.
edof_stack::alignment::FramePyramid Kept(const cv::Mat& rgb,
                                         const cv::Mat& valid) {
  return edof_stack::alignment::KeepFrameOfColour(rgb, valid,
                                                  edof_stack::Encoding::kSrgb);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  double degrees = 0.17;
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  for (int i = 1; i + 1 < argc; i += 2) {
    const int value = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs")) runs = value;
    if (!std::strcmp(argv[i], "--threads")) threads = value;
    if (!std::strcmp(argv[i], "--degrees")) degrees = std::atof(argv[i + 1]);
  }
  using namespace edof_stack;
  const cv::Size size(2048, 1365);
  const cv::Mat a = Scene(size);
  const double angle = degrees * CV_PI / 180, scale = 1.004;
  const cv::Matx23d moved(scale * std::cos(angle), -scale * std::sin(angle),
                          4.3, scale * std::sin(angle), scale * std::cos(angle),
                          -3.1);
  cv::Mat b;
  cv::warpAffine(a, b, cv::Mat(moved), size, cv::INTER_LINEAR,
                 cv::BORDER_REFLECT);
  const alignment::FramePyramid pa = Kept(a, cv::Mat());
  const alignment::FramePyramid pb = Kept(b, cv::Mat());
  const int top = static_cast<int>(pa.pyramid.size()) - 1;
  std::printf("Link of two %dx%d levels, best of %d runs (s)\n", size.width,
              size.height, runs);
  std::printf("%-10s %7s %8s %8s\n", "motion", "threads", "wall", "CPU");
  for (const Motion motion : {Motion::kSimilarity, Motion::kAffine}) {
    const char* name = motion == Motion::kSimilarity ? "similarity" : "affine";
    alignment::PairFit fit;
    const Times alone =
        BestOf(runs, [&] { fit = alignment::Link(pa, pb, top, motion); });
    if (!fit.ok) {
      std::fprintf(stderr, "registration failed\n");
      return 1;
    }
    std::printf("%-10s %7d %8.4f %8.4f\n", name, 1, alone.wall, alone.cpu);
    WorkerPool pool(threads);
    const Times spread = BestOf(runs, [&] {
      pool.Run(1,
               [&](int, int) { fit = alignment::Link(pa, pb, top, motion); });
    });
    std::printf("%-10s %7d %8.4f %8.4f\n", name, threads, spread.wall,
                spread.cpu);
    std::fflush(stdout);
  }
  return 0;
}
