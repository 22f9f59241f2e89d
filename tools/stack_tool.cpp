// SPDX-License-Identifier: Apache-2.0
// Synthetic focus stacks with known truth, and the measures of a result
// against that truth.
//
//   edof_stack_tool make --out DIR [--scene N] [--size WxH] [--frames K]
//                        [--noise SIGMA] [--image textured|mixed]
//       DIR/frame_00.png ... : each pixel of a procedural image blurred by its
//       distance from that frame's focus plane; DIR/sharp.png, the image in
//       focus everywhere; DIR/depth.png, the true depth (0 at the first
//       frame's plane, 255 at the last).
//   edof_stack_tool quality DIR FUSED [DEPTH]
//       PSNR of FUSED against DIR/sharp.png, of the oracle composite (per
//       pixel the frame nearest the true depth), and the depth map's error.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

namespace {

// Octaves of smooth random colour noise, then hard shapes and lettering, so
// that the image has detail at every scale and strong edges. A "mixed"
// image is more like a photograph: its fine detail lies in a few objects,
// the rest is smooth (sky, skin, a wall) with only faint texture.
cv::Mat ProceduralImage(int width, int height, int seed, bool mixed) {
  std::mt19937 rng(seed);
  cv::Mat image(height, width, CV_32FC3, cv::Scalar::all(0.45));
  cv::Mat detail(height, width, CV_32FC3, cv::Scalar::all(mixed ? 0.08 : 1.0));
  if (mixed) {
    std::uniform_int_distribution<int> px(0, width - 1), py(0, height - 1);
    std::uniform_int_distribution<int> size(width / 12, width / 5);
    for (int i = 0; i < 7; ++i)
      cv::ellipse(detail, {px(rng), py(rng)}, {size(rng), size(rng)}, i * 25.0,
                  0, 360, cv::Scalar::all(1.0), -1, cv::LINE_AA);
    cv::GaussianBlur(detail, detail, cv::Size(), 2.0);
  }
  for (int octave = 0; octave < 6; ++octave) {
    const int cell = std::max(2, 64 >> octave);
    cv::Mat coarse(height / cell + 2, width / cell + 2, CV_32FC3);
    cv::randn(coarse, cv::Scalar::all(0),
              cv::Scalar::all(0.22 / (1 + 0.4 * octave)));
    cv::Mat up;
    cv::resize(coarse, up, cv::Size(coarse.cols * cell, coarse.rows * cell), 0,
               0, cv::INTER_CUBIC);
    up = up(cv::Rect(0, 0, width, height));
    image += cell <= 16 ? cv::Mat(up.mul(detail)) : up;
  }
  std::uniform_int_distribution<int> x(0, width - 1), y(0, height - 1),
      r(4, 40);
  std::uniform_real_distribution<double> v(0.0, 1.0);
  for (int i = 0; i < 14; ++i) {
    const cv::Scalar colour(v(rng), v(rng), v(rng));
    if (i % 3 == 0)
      cv::circle(image, {x(rng), y(rng)}, r(rng), colour, i % 2 ? -1 : 2,
                 cv::LINE_AA);
    else if (i % 3 == 1)
      cv::line(image, {x(rng), y(rng)}, {x(rng), y(rng)}, colour, 1 + i % 3,
               cv::LINE_AA);
    else
      cv::putText(image, "edof 2026", {x(rng) / 2, y(rng)},
                  cv::FONT_HERSHEY_SIMPLEX, 0.4 + v(rng), colour, 1,
                  cv::LINE_AA);
  }
  cv::Mat eight;
  image.convertTo(eight, CV_8UC3, 255.0);
  return eight;
}

// True depth in [0, 1] for a few kinds of scene.
cv::Mat SceneDepth(int width, int height, int scene) {
  cv::Mat depth(height, width, CV_32F);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      const double u = (c + 0.5) / width, w = (r + 0.5) / height;
      double d;
      switch (scene % 3) {
        case 0: {  // a tilted plane with a raised disc
          const double disc = std::hypot(u - 0.62, w - 0.4) < 0.2 ? 0.35 : 0.0;
          d = 0.1 + 0.6 * u + 0.15 * w - disc;
          break;
        }
        case 1:  // a dome
          d = std::hypot(u - 0.5, w - 0.5) * 1.35;
          break;
        default:  // steps
          d = (static_cast<int>(u * 4) + static_cast<int>(w * 3)) % 5 / 4.0;
      }
      depth.at<float>(r, c) = static_cast<float>(std::clamp(d, 0.0, 1.0));
    }
  return depth;
}

// The sharp image blurred, per pixel, by a Gaussian of the given sigma
// (interpolated between precomputed levels).
cv::Mat VaryingBlur(const cv::Mat& sharp, const cv::Mat& sigma) {
  const std::vector<double> levels = {0, 0.35, 0.7, 1, 1.4, 2, 2.8, 4, 5.6, 8};
  std::vector<cv::Mat> blurred;
  for (double s : levels) {
    cv::Mat b;
    if (s == 0)
      sharp.convertTo(b, CV_32FC3);
    else
      cv::GaussianBlur(sharp, b, cv::Size(), s), b.convertTo(b, CV_32FC3);
    blurred.push_back(b);
  }
  cv::Mat out(sharp.size(), CV_8UC3);
  for (int r = 0; r < sharp.rows; ++r)
    for (int c = 0; c < sharp.cols; ++c) {
      const double s = std::min<double>(sigma.at<float>(r, c), levels.back());
      size_t k = 0;
      while (k + 2 < levels.size() && levels[k + 1] < s) ++k;
      const double t = (s - levels[k]) / (levels[k + 1] - levels[k]);
      const cv::Vec3f a = blurred[k].at<cv::Vec3f>(r, c);
      const cv::Vec3f b = blurred[k + 1].at<cv::Vec3f>(r, c);
      const cv::Vec3f v = a * (1 - t) + b * t;
      out.at<cv::Vec3b>(r, c) = cv::Vec3b(cv::saturate_cast<uchar>(v[0]),
                                          cv::saturate_cast<uchar>(v[1]),
                                          cv::saturate_cast<uchar>(v[2]));
    }
  return out;
}

// frame_00.png, frame_01.png ...: in depth order when sorted by name.
std::string FramePath(const std::string& dir, int i) {
  char name[32];
  std::snprintf(name, sizeof name, "/frame_%02d.png", i);
  return dir + name;
}

int Make(int argc, char** argv) {
  std::string out;
  int scene = 0, width = 320, height = 240, frames = 6;
  double noise = 0;
  bool mixed = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--out")
      out = argv[i + 1];
    else if (a == "--scene")
      scene = std::atoi(argv[i + 1]);
    else if (a == "--frames")
      frames = std::atoi(argv[i + 1]);
    else if (a == "--size")
      std::sscanf(argv[i + 1], "%dx%d", &width, &height);
    else if (a == "--noise")
      noise = std::atof(argv[i + 1]);
    else if (a == "--image")
      mixed = std::strcmp(argv[i + 1], "mixed") == 0;
  }
  if (out.empty() || frames < 2) {
    std::fprintf(stderr,
                 "usage: edof_stack_tool make --out DIR [--scene N] [--size "
                 "WxH] [--frames K]\n");
    return 2;
  }
  const cv::Mat sharp = ProceduralImage(width, height, 1000 + scene, mixed);
  const cv::Mat depth = SceneDepth(width, height, scene);
  const double max_sigma = 7.0;  // blur of a point a whole stack away
  for (int i = 0; i < frames; ++i) {
    const double plane = static_cast<double>(i) / (frames - 1);
    cv::Mat sigma = cv::abs(depth - plane) * max_sigma;
    cv::Mat frame = VaryingBlur(sharp, sigma);
    if (noise > 0) {  // sensor noise, independent in every frame
      cv::Mat n(frame.size(), CV_32FC3), f;
      cv::theRNG().state = 77 + i;
      cv::randn(n, cv::Scalar::all(0), cv::Scalar::all(noise));
      frame.convertTo(f, CV_32FC3);
      cv::Mat(f + n).convertTo(frame, CV_8UC3);
    }
    if (!cv::imwrite(FramePath(out, i), frame)) return 1;
  }
  cv::Mat depth8;
  depth.convertTo(depth8, CV_8U, 255.0);
  return cv::imwrite(out + "/sharp.png", sharp) &&
                 cv::imwrite(out + "/depth.png", depth8)
             ? 0
             : 1;
}

double Psnr(const cv::Mat& a, const cv::Mat& b) { return cv::PSNR(a, b); }

int Quality(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: edof_stack_tool quality DIR FUSED [DEPTH]\n");
    return 2;
  }
  const std::string dir = argv[2];
  const cv::Mat sharp = cv::imread(dir + "/sharp.png", cv::IMREAD_COLOR);
  const cv::Mat truth = cv::imread(dir + "/depth.png", cv::IMREAD_GRAYSCALE);
  const cv::Mat fused = cv::imread(argv[3], cv::IMREAD_COLOR);
  if (sharp.empty() || truth.empty() || fused.empty() ||
      fused.size() != sharp.size()) {
    std::fprintf(stderr,
                 "edof_stack_tool: cannot read the stack's truth or %s\n",
                 argv[3]);
    return 1;
  }
  std::vector<cv::Mat> frames;
  for (int i = 0; access(FramePath(dir, i).c_str(), R_OK) == 0; ++i)
    frames.push_back(cv::imread(FramePath(dir, i), cv::IMREAD_COLOR));
  const int n = static_cast<int>(frames.size());
  cv::Mat oracle(sharp.size(), CV_8UC3);
  for (int r = 0; r < sharp.rows; ++r)
    for (int c = 0; c < sharp.cols; ++c) {
      const int i = static_cast<int>(
          std::lround(truth.at<uchar>(r, c) / 255.0 * (n - 1)));
      oracle.at<cv::Vec3b>(r, c) = frames[i].at<cv::Vec3b>(r, c);
    }
  std::printf("PSNR %.2f dB (oracle %.2f dB, best single frame %.2f dB)\n",
              Psnr(fused, sharp), Psnr(oracle, sharp), [&] {
                double best = 0;
                for (const auto& f : frames)
                  best = std::max(best, Psnr(f, sharp));
                return best;
              }());
  if (argc > 4) {
    // Frame numbers as edof stack --depth writes them (16-bit), or a grey
    // picture of 0 for the first frame to 255 for the last.
    const cv::Mat read = cv::imread(argv[4], cv::IMREAD_UNCHANGED);
    if (read.size() != truth.size() ||
        (read.type() != CV_16UC1 && read.type() != CV_8UC1))
      return 1;
    cv::Mat depth;
    read.convertTo(depth, CV_64F,
                   read.type() == CV_16UC1 ? 1.0 : (n - 1) / 255.0);
    // Only where the sharp image has texture can depth be seen at all.
    cv::Mat grey, gx, gy, energy;
    cv::cvtColor(sharp, grey, cv::COLOR_BGR2GRAY);
    cv::Sobel(grey, gx, CV_32F, 1, 0);
    cv::Sobel(grey, gy, CV_32F, 0, 1);
    cv::boxFilter(cv::abs(gx) + cv::abs(gy), energy, CV_32F, cv::Size(5, 5));
    double error = 0;
    int counted = 0, within = 0;
    for (int r = 0; r < depth.rows; ++r)
      for (int c = 0; c < depth.cols; ++c) {
        if (energy.at<float>(r, c) < 40) continue;
        const double e = std::fabs(depth.at<double>(r, c) -
                                   truth.at<uchar>(r, c) / 255.0 * (n - 1));
        error += e;
        within += e <= 0.5 + 1e-9;
        ++counted;
      }
    std::printf(
        "depth: mean error %.3f frames, %.1f%% within half a frame (%d "
        "textured px)\n",
        error / std::max(counted, 1), 100.0 * within / std::max(counted, 1),
        counted);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "make") == 0) return Make(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "quality") == 0)
    return Quality(argc, argv);
  std::fprintf(stderr, "usage: edof_stack_tool make|quality ...\n");
  return 2;
}
