// SPDX-License-Identifier: Apache-2.0
// Times the focus map on one thread against OpenCV's float pipeline, the
// straightforward design (whole padded copies, a pass per kernel element),
// the streaming bound (read every pixel, write one float) and the copy bound
// (the same bytes moved by memcpy and memset: 3 read, 4 written a pixel), all
// in one run, and measures the extra peak memory of a call.
//
//   focus_map_benchmark [--quick]
//   focus_map_benchmark --peak WIDTH HEIGHT   (one memory measurement)
#include <malloc.h>
#include <opencv2/core/core_c.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "edof.h"
#include "kernels.h"
#include "reference.h"
#include "row_functions.h"

namespace {

struct Size {
  const char* name;
  int width, height;
};

struct Buffers {
  int width, height, stride;
  std::vector<uint8_t> pixels;
  std::vector<float> map;
  IplImage image;
  CvMat matrix;
  Buffers(int w, int h)
      : width(w),
        height(h),
        stride(3 * w),
        pixels(size_t(stride) * h),
        map(size_t(w) * h) {
    std::mt19937 rng(1);
    for (auto& b : pixels) b = static_cast<uint8_t>(rng());
    image = cvIplImage();
    image.nChannels = 3;
    image.depth = IPL_DEPTH_8U;
    image.width = w;
    image.height = h;
    image.widthStep = stride;
    image.imageData = reinterpret_cast<char*>(pixels.data());
    matrix = cvMat(h, w, CV_32FC1, map.data());
  }
};

// Best of repeated runs, after one warm-up: at least `min_runs`, and more
// while the total stays under a budget. The best is the figure least
// disturbed by whatever else the machine is doing.
double BestMs(const std::function<void()>& run, int min_runs,
              double budget_ms) {
  run();
  std::vector<double> times;
  double total = 0;
  while (static_cast<int>(times.size()) < min_runs ||
         (total < budget_ms && times.size() < 40)) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const double ms = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    times.push_back(ms);
    total += ms;
  }
  return *std::min_element(times.begin(), times.end());
}

// Its intermediate images persist across runs, as they would in a host's
// loop, so that it is timed without first-touch page faults.
void OpenCvFloatPipeline(Buffers& b) {
  const cv::Mat image(b.height, b.width, CV_8UC3, b.pixels.data(), b.stride);
  static cv::Mat colour, intensity, smoothed;
  image.convertTo(colour, CV_32F);
  static const float weights[3] = {
      static_cast<float>(edof::kIntensityWeightsPerMille[0]) /
          edof::kIntensityScalePerMille,
      static_cast<float>(edof::kIntensityWeightsPerMille[1]) /
          edof::kIntensityScalePerMille,
      static_cast<float>(edof::kIntensityWeightsPerMille[2]) /
          edof::kIntensityScalePerMille};
  cv::transform(colour, intensity,
                cv::Matx13f(weights[0], weights[1], weights[2]));
  const cv::Mat smooth_kernel(3, 3, CV_32F,
                              const_cast<float*>(edof::kSmoothingKernel));
  const cv::Mat edge_kernel(3, 3, CV_32F,
                            const_cast<float*>(edof::kEdgeKernel));
  cv::filter2D(intensity, smoothed, CV_32F, smooth_kernel, cv::Point(-1, -1), 0,
               cv::BORDER_CONSTANT);
  cv::Mat out(b.height, b.width, CV_32F, b.map.data());
  cv::filter2D(smoothed, out, CV_32F, edge_kernel, cv::Point(-1, -1), 0,
               cv::BORDER_CONSTANT);
}

void StreamingBound(Buffers& b) {
  const size_t n = size_t(b.width) * b.height;
  const uint8_t* p = b.pixels.data();
  float* out = b.map.data();
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(p[3 * i] + p[3 * i + 1] + p[3 * i + 2]);
}

// The least that reading the image and writing the map once can take: its
// bytes copied into the map, the rest of the map set, as the C library
// moves memory fastest.
void CopyBound(Buffers& b) {
  const size_t n = size_t(b.width) * b.height;
  unsigned char* out = reinterpret_cast<unsigned char*>(b.map.data());
  std::memcpy(out, b.pixels.data(), 3 * n);
  std::memset(out + 3 * n, 0, n);
}

long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0)
      return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// Peak resident memory that one call adds beyond its image and map, in a
// fresh process (this program run with --peak): buffers touched by a first
// call, free heap pages returned, peak reset, second call, peak read.
long MeasureExtraPeakKb(int width, int height) {
  Buffers b(width, height);
  ExtendDeepOfField(&b.image, &b.matrix);
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = StatusKb("VmRSS:");
  ExtendDeepOfField(&b.image, &b.matrix);
  return StatusKb("VmHWM:") - before;
}

long ExtraPeakKb(int width, int height) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return -1;
  const std::string command = std::string(self) + " --peak " +
                              std::to_string(width) + " " +
                              std::to_string(height);
  long kb = -1;
  if (std::FILE* p = popen(command.c_str(), "r")) {
    if (std::fscanf(p, "%ld", &kb) != 1) kb = -1;
    pclose(p);
  }
  return kb;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--peak") == 0) {
    std::printf("%ld\n",
                MeasureExtraPeakKb(std::atoi(argv[2]), std::atoi(argv[3])));
    return 0;
  }
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  cv::setNumThreads(1);
  std::vector<Size> sizes = {{"0.3 MP", 640, 480},
                             {"12 MP", 4000, 3000},
                             {"48 MP", 8000, 6000},
                             {"1x4M", 4000000, 1},
                             {"4Mx1", 1, 4000000}};
  if (quick) sizes = {{"0.3 MP", 640, 480}, {"2 MP", 1600, 1200}};
  const double budget = quick ? 100 : 1500;

  std::printf("%-7s %9s %8s %9s %9s %9s %9s %8s %9s %9s %8s %10s\n", "size",
              "edof ms", "ns/px", "opencv ms", "plain ms", "bound ms",
              "copy ms", "/opencv", "/plain", "/bound", "/copy", "extra KiB");
  for (const Size& s : sizes) {
    Buffers b(s.width, s.height);
    const double px = double(s.width) * s.height;
    const double edof =
        BestMs([&] { ExtendDeepOfField(&b.image, &b.matrix); }, 5, budget);
    const double opencv = BestMs([&] { OpenCvFloatPipeline(b); }, 3, budget);
    const double plain = BestMs(
        [&] {
          reference::FocusMap(b.pixels.data(), b.height, b.width, b.stride);
        },
        1, budget / 3);
    const double bound = BestMs([&] { StreamingBound(b); }, 5, budget);
    const double copy = BestMs([&] { CopyBound(b); }, 5, budget);
    const long extra = ExtraPeakKb(s.width, s.height);
    std::printf(
        "%-7s %9.2f %8.3f %9.2f %9.1f %9.2f %9.2f %8.3f %9.4f %9.2f %8.2f "
        "%10ld\n",
        s.name, edof, edof * 1e6 / px, opencv, plain, bound, copy,
        edof / opencv, edof / plain, edof / bound, edof / copy, extra);
    std::fflush(stdout);
  }
  return 0;
}
