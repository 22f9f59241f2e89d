// SPDX-License-Identifier: Apache-2.0
#include "realistic_measures.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "../stack/alignment.h"
#include "realistic_files.h"
#include "realistic_image.h"

namespace edof_tools {

namespace {

// The interior leaves this many pixels inside the covered area.
constexpr int kInteriorMargin = 8;
// An 8-bit sample's largest value, and how far one of its steps spans in 16
// bits.
constexpr double kPeak8 = 255;
constexpr double kSixteenPerEight = 257;

std::vector<edof_stack::FrameTransform> AsTransforms(
    const std::vector<cv::Matx23d>& to_frame) {
  std::vector<edof_stack::FrameTransform> t(to_frame.size());
  for (size_t i = 0; i < t.size(); ++i) t[i].to_frame = to_frame[i];
  return t;
}

// A colour image with the depth of its file (8 or 16 bits), alpha dropped.
cv::Mat ReadColour(const std::string& path) {
  return cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH);
}

// PSNR over the pixels where `mask` is set, for samples up to `peak`.
double MaskedPsnr(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask,
                  double peak) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  d.convertTo(d, CV_64F);
  d = d.mul(d);
  const double n = cv::countNonZero(mask) * a.channels();
  const cv::Scalar sum = cv::sum(d.setTo(0, mask == 0));
  const double mse = (sum[0] + sum[1] + sum[2] + sum[3]) / std::max(n, 1.0);
  return 10 * std::log10(peak * peak / std::max(mse, 1e-12));
}

// MaskedPsnr as text, "-" where the mask is empty (a scene without
// foregrounds has no silhouette band).
std::string Psnr(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask,
                 double peak) {
  if (cv::countNonZero(mask) == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", MaskedPsnr(a, b, mask, peak));
  return text;
}

// The interior: the area every frame covers under the true transforms, less
// a margin, as a mask.
cv::Mat Interior(const std::vector<cv::Matx23d>& to_frame, cv::Size size) {
  const cv::Rect covered =
      edof_stack::Aligner::Covered(AsTransforms(to_frame), size);
  cv::Mat mask(size, CV_8U, cv::Scalar(0));
  const cv::Rect inner(covered.x + kInteriorMargin, covered.y + kInteriorMargin,
                       covered.width - 2 * kInteriorMargin,
                       covered.height - 2 * kInteriorMargin);
  if (inner.width > 0 && inner.height > 0) mask(inner).setTo(255);
  return mask;
}

// `fused` with the gain per channel, in linear light, that brings it
// nearest the truth over `mask`: what remains once the exposure of the
// reference, which the composite takes, is set aside.
cv::Mat GainFitted(const cv::Mat& fused, const cv::Mat& truth,
                   const cv::Mat& mask) {
  const bool sixteen = fused.depth() == CV_16U;
  cv::Mat f, t;
  if (sixteen) {
    fused.convertTo(f, CV_32FC3);
    truth.convertTo(t, CV_32FC3);
  } else {
    f = SrgbToLinear(fused);
    t = SrgbToLinear(truth);
  }
  std::vector<cv::Mat> fc, tc;
  cv::split(f, fc);
  cv::split(t, tc);
  for (int c = 0; c < 3; ++c) {
    cv::Mat ft = fc[c].mul(tc[c]), ff = fc[c].mul(fc[c]);
    ft.setTo(0, mask == 0);
    ff.setTo(0, mask == 0);
    const double gain =
        cv::sum(ff)[0] > 0 ? cv::sum(ft)[0] / cv::sum(ff)[0] : 1;
    fc[c] *= gain;
  }
  cv::merge(fc, f);
  cv::Mat out;
  if (sixteen)
    f.convertTo(out, CV_16UC3);
  else
    out = LinearToSrgb8(f);
  return out;
}

}  // namespace

int QualityCommand(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: edof_realistic_stack quality DIR FUSED\n");
    return 2;
  }
  const std::string dir = argv[2];
  const cv::Mat truth = ReadColour(dir + "/truth.png");
  const cv::Mat band = cv::imread(dir + "/band.png", cv::IMREAD_GRAYSCALE);
  cv::Mat fused = ReadColour(argv[3]);
  const std::vector<cv::Matx23d> to_frame =
      ReadTransforms(dir + "/transforms.json");
  if (truth.empty() || band.empty() || to_frame.empty()) {
    std::fprintf(stderr, "edof_realistic_stack: %s holds no stack's truth\n",
                 dir.c_str());
    return 1;
  }
  if (fused.size() != truth.size()) {
    std::fprintf(stderr, "edof_realistic_stack: cannot read %s at %dx%d\n",
                 argv[3], truth.cols, truth.rows);
    return 1;
  }
  // 8-bit truth: sRGB samples, peak 255. 16-bit truth: linear samples, peak
  // the truth's largest, so that a dark stack is measured against its own
  // range rather than against a white it never reaches.
  const bool sixteen = truth.depth() == CV_16U;
  double peak = kPeak8;
  if (sixteen) cv::minMaxLoc(truth.reshape(1), nullptr, &peak);
  peak = std::max(peak, 1.0);
  if (fused.depth() != truth.depth())
    fused.convertTo(fused, truth.type(),
                    sixteen ? kSixteenPerEight : 1 / kSixteenPerEight);
  const int n = static_cast<int>(to_frame.size());
  const auto registered = [&](int i) {
    return Numbered(dir, "registered", i, n, "png");
  };
  const cv::Mat interior = Interior(to_frame, truth.size());
  const cv::Mat in_band = interior & band;
  std::printf("interior %s band %s\n",
              Psnr(fused, truth, interior, peak).c_str(),
              Psnr(fused, truth, in_band, peak).c_str());
  // The best per-pixel pick: each pixel from the registered frame nearest
  // the truth there. And the best single frame, by its interior PSNR.
  cv::Mat truth_f, best, best_error(truth.size(), CV_64F, cv::Scalar(1e300));
  truth.convertTo(truth_f, CV_32FC3);
  best = truth_f.clone();
  double best_frame_psnr = -1;
  int best_frame = -1;
  for (int i = 0; i < n && access(registered(i).c_str(), R_OK) == 0; ++i) {
    cv::Mat r = ReadColour(registered(i));
    if (r.size() != truth.size() || r.depth() != truth.depth()) break;
    const double frame_psnr = MaskedPsnr(r, truth, interior, peak);
    if (frame_psnr > best_frame_psnr) {
      best_frame_psnr = frame_psnr;
      best_frame = i;
    }
    r.convertTo(r, CV_32FC3);
    for (int y = 0; y < r.rows; ++y)
      for (int x = 0; x < r.cols; ++x) {
        const cv::Vec3f a = r.at<cv::Vec3f>(y, x),
                        t = truth_f.at<cv::Vec3f>(y, x);
        double e = 0;
        for (int c = 0; c < 3; ++c) e += double(a[c] - t[c]) * (a[c] - t[c]);
        if (e < best_error.at<double>(y, x)) {
          best_error.at<double>(y, x) = e;
          best.at<cv::Vec3f>(y, x) = a;
        }
      }
  }
  std::printf("best-pick interior %s band %s\n",
              Psnr(best, truth_f, interior, peak).c_str(),
              Psnr(best, truth_f, in_band, peak).c_str());
  // The focused pick: each pixel from the registered frame focused at the
  // true depth there (index.png), what a choice of frame that knew the
  // scene's depth would take.
  const cv::Mat index = cv::imread(dir + "/index.png", cv::IMREAD_GRAYSCALE);
  cv::Mat focused = truth.clone();
  for (int i = 0; i < n && access(registered(i).c_str(), R_OK) == 0; ++i)
    ReadColour(registered(i)).copyTo(focused, index == i);
  std::printf("focused-pick interior %s band %s\n",
              Psnr(focused, truth, interior, peak).c_str(),
              Psnr(focused, truth, in_band, peak).c_str());
  std::printf("best-frame interior %.2f (frame %d)\n", best_frame_psnr,
              best_frame);
  const std::string moving_path = dir + "/moving.png";
  const cv::Mat moving = access(moving_path.c_str(), R_OK) == 0
                             ? cv::imread(moving_path, cv::IMREAD_GRAYSCALE)
                             : cv::Mat();
  if (!moving.empty())
    std::printf("moving %s\n",
                Psnr(fused, truth, interior & (moving != 0), peak).c_str());
  std::printf(
      "gain-fitted interior %s\n",
      Psnr(GainFitted(fused, truth, interior), truth, interior, peak).c_str());
  if (sixteen) std::printf("peak %.0f (16-bit linear)\n", peak);
  return 0;
}

int TransformsCommand(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: edof_realistic_stack transforms DIR ESTIMATED.json\n");
    return 2;
  }
  const std::string dir = argv[2];
  int reference = 0;
  const std::vector<cv::Matx23d> truth =
      ReadTransforms(dir + "/transforms.json", &reference);
  const std::vector<cv::Matx23d> estimated = ReadTransforms(argv[3]);
  const cv::Mat frame = cv::imread(dir + "/truth.png", cv::IMREAD_UNCHANGED);
  if (truth.empty() || estimated.size() != truth.size() || frame.empty()) {
    std::fprintf(stderr,
                 "edof_realistic_stack: %s does not hold one transform per "
                 "frame of %s\n",
                 argv[3], dir.c_str());
    return 1;
  }
  const double r = frame.cols - 1, b = frame.rows - 1;
  const cv::Point2d corners[4] = {{0, 0}, {r, 0}, {r, b}, {0, b}};
  double sum = 0, worst = 0;
  std::vector<double> per_frame;
  for (size_t i = 0; i < truth.size(); ++i) {
    double frame_sum = 0;
    for (const cv::Point2d& c : corners) {
      const cv::Vec3d p(c.x, c.y, 1);
      const cv::Vec2d d = estimated[i] * p - truth[i] * p;
      const double e = std::hypot(d[0], d[1]);
      frame_sum += e * e;
      worst = std::max(worst, e);
    }
    sum += frame_sum;
    per_frame.push_back(std::sqrt(frame_sum / 4));
  }
  std::printf("corner error rms %.4f worst %.4f px\n",
              std::sqrt(sum / (4.0 * truth.size())), worst);
  // Per frame its distance in focus steps from the reference and its RMS
  // corner error; a drift that the estimate follows badly grows with the
  // distance, and the least-squares line's slope says by how much.
  double sd = 0, se = 0, sdd = 0, sde = 0;
  const double count = static_cast<double>(per_frame.size());
  for (size_t i = 0; i < per_frame.size(); ++i) {
    const double d = std::abs(static_cast<int>(i) - std::max(0, reference));
    std::printf("frame %zu focus_distance %.0f error %.4f\n", i, d,
                per_frame[i]);
    sd += d;
    se += per_frame[i];
    sdd += d * d;
    sde += d * per_frame[i];
  }
  const double spread = count * sdd - sd * sd;
  std::printf("slope %.5f px/frame\n",
              spread > 0 ? (count * sde - sd * se) / spread : 0.0);
  return 0;
}

}  // namespace edof_tools
