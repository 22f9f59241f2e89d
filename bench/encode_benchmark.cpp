// SPDX-License-Identifier: Apache-2.0
// Times the command line's PNG and JPEG encoders against OpenCV's one-thread
// encoders with the settings they replace, on one thread and on all cores,
// best of repeated runs, for a 24-megapixel composite at 8 and 16 bits; the
// sizes of the files, and whether they decode to the same pixels (PNG: the
// image; JPEG: OpenCV's one-thread encode).
//
//   encode_benchmark [--quick]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "jpeg_writer.h"
#include "png_writer.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Best of at least `runs` runs after a warm-up, more while under a budget.
double BestMs(const std::function<void()>& run, int runs) {
  run();
  double best = 1e30, total = 0;
  for (int i = 0; i < runs || (total < 3000 && i < 10); ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const double ms = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    best = std::min(best, ms);
    total += ms;
  }
  return best;
}

// A photograph's texture: the sample frame enlarged (smooth areas, edges),
// with a sensor's noise on top.
cv::Mat Composite(const std::string& sample, cv::Size size, int depth) {
  cv::Mat frame = cv::imread(sample, cv::IMREAD_COLOR), big;
  if (frame.empty())
    frame = cv::Mat(240, 320, CV_8UC3, cv::Scalar(90, 120, 160));
  cv::resize(frame, big, size, 0, 0, cv::INTER_CUBIC);
  cv::Mat wide, noise(size, CV_32FC3);
  big.convertTo(wide, CV_32F, depth == CV_8U ? 1.0 : 257.0);
  cv::randn(noise, 0, depth == CV_8U ? 2.0 : 2.0 * 257);
  wide += noise;
  cv::Mat out;
  wide.convertTo(out, depth);
  return out;
}

bool Same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() &&
         cv::norm(a, b, cv::NORM_INF) == 0;
}

struct Case {
  const char* name;
  std::function<bool(Bytes*)> before, after;
  std::function<bool(const Bytes&, const Bytes&)> same;
};

void Run(const Case& c, int runs) {
  Bytes before, after;
  const int cores = cv::getNumberOfCPUs();
  double ms[2][2];
  for (int t = 0; t < 2; ++t) {
    cv::setNumThreads(t == 0 ? 1 : cores);
    ms[0][t] = BestMs([&] { c.before(&before); }, runs);
    ms[1][t] = BestMs([&] { c.after(&after); }, runs);
  }
  std::printf("%-14s %9.1f %9.1f %9.1f %9.1f %7.2fx %10.2f %10.2f %7.3f %s\n",
              c.name, ms[0][0], ms[0][1], ms[1][0], ms[1][1],
              ms[0][0] / ms[1][1], before.size() / 1048576.0,
              after.size() / 1048576.0, double(after.size()) / before.size(),
              c.same(before, after) ? "yes" : "NO");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const cv::Size size = quick ? cv::Size(1500, 1000) : cv::Size(6000, 4000);
  const int runs = quick ? 2 : 5;
  const std::string sample = std::string(EDOF_SAMPLE_DIR) + "/frame_02.png";
  std::printf("%d x %d, %d cores; times in ms, best of %d or more\n",
              size.width, size.height, cv::getNumberOfCPUs(), runs);
  std::printf("%-14s %9s %9s %9s %9s %8s %10s %10s %7s %s\n", "", "opencv 1",
              "opencv N", "edof 1", "edof N", "gain", "opencv MiB", "edof MiB",
              "size", "same");
  for (int depth : {CV_8U, CV_16U}) {
    const cv::Mat image = Composite(sample, size, depth);
    const auto png_same = [&](const Bytes&, const Bytes& after) {
      return Same(cv::imdecode(after, cv::IMREAD_UNCHANGED), image);
    };
    std::string reason;
    Run({depth == CV_8U ? "PNG 8-bit" : "PNG 16-bit",
         [&](Bytes* b) { return cv::imencode(".png", image, *b); },
         [&](Bytes* b) { return edof_cli::EncodePng(image, b, &reason); },
         png_same},
        runs);
    if (depth != CV_8U) continue;
    const auto jpeg_same = [&](const Bytes& before, const Bytes& after) {
      return Same(cv::imdecode(after, cv::IMREAD_UNCHANGED),
                  cv::imdecode(before, cv::IMREAD_UNCHANGED));
    };
    Run({"JPEG q95",
         [&](Bytes* b) {
           return cv::imencode(".jpg", image, *b,
                               {cv::IMWRITE_JPEG_QUALITY, 95});
         },
         [&](Bytes* b) { return edof_cli::EncodeJpeg(image, 95, b, &reason); },
         jpeg_same},
        runs);
  }
  return 0;
}
