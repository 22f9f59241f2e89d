// SPDX-License-Identifier: Apache-2.0
#include "alignment/pyramid.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "alignment/area_reduction.h"
#include "alignment/intensity_rows.h"

namespace edof_stack {
namespace alignment {

namespace {

// A frame whose intensity in linear light strays from its mean by less than
// this (of 65535, as an RMS) has no detail to register on: a black frame, a
// blank one, a lens cap.
constexpr double kFlatSpread = 16;

// Long side of the intensity kept per frame for estimation.
constexpr int kWorkingSide = 2048;
// Pyramid levels are halved until the long side is at most this.
constexpr int kCoarsestSide = 100;
// Both frames are smoothed by a Gaussian before registration, at every
// level: of side kSmoothing (sigma 2.9 px) on levels whose long side is at
// least kSmoothedSide, kLightSmoothing (sigma 1.1 px) on smaller ones. What
// a change of focus alters most is the fine detail, so the coarser the
// structure compared, the less a focus change passes for motion: from 5 to
// 17, the moved stacks in continuous depth came out up to 0.015 px closer
// at the corners and their composites up to 0.4 dB nearer the truly
// registered frames' (50 frames), layered scenes within 0.03 dB. A small
// level has too little detail left after the heavier smoothing.
constexpr int kSmoothing = 17;
constexpr int kLightSmoothing = 5;
constexpr int kSmoothedSide = 400;

cv::Mat Smoothed(const cv::Mat& level) {
  const int side = std::max(level.cols, level.rows) >= kSmoothedSide
                       ? kSmoothing
                       : kLightSmoothing;
  cv::Mat out;
  cv::GaussianBlur(level, out, cv::Size(side, side), 0);
  return out;
}

}  // namespace

cv::Size WorkingSize(cv::Size size) {
  const double reduce =
      std::min(1.0, double(kWorkingSide) / std::max(size.width, size.height));
  return cv::Size(
      std::max(1, static_cast<int>(std::lround(size.width * reduce))),
      std::max(1, static_cast<int>(std::lround(size.height * reduce))));
}

void IntensityRows(const cv::Mat& rgb, Encoding encoding, int first,
                   FrameIntensity* intensity) {
  // Defocus spreads light, not its encoded values: in linear light a blur
  // moves no edge, whereas in gamma-encoded values bright areas grow and
  // dark ones shrink, which biases the estimates between frames focused
  // differently. So each channel is taken to linear light before the
  // channels are weighed (the grey of encoded values mixes colours
  // unevenly: edges between colours move as they blur).
  //
  // Encoded data is also kept as it is, linear data also encoded: a stack
  // may have been blurred in encoded values, or be linear data taken as
  // encoded.
  for (int y = 0; y < rgb.rows; ++y)
    IntensityRow(rgb.ptr<uint8_t>(y), rgb.cols, encoding,
                 intensity->linear.ptr<uint16_t>(first + y),
                 intensity->encoded.ptr<uint8_t>(first + y));
}

FramePyramid KeepFrameOfColour(const cv::Mat& rgb, const cv::Mat& valid,
                               Encoding encoding) {
  FrameIntensity intensity{cv::Mat(rgb.size(), CV_16UC1),
                           cv::Mat(rgb.size(), CV_8UC1), valid};
  IntensityRows(rgb, encoding, 0, &intensity);
  SpareBuffers spare(0);
  return KeepFrame(intensity, &spare);
}

FramePyramid KeepFrame(const FrameIntensity& frame, SpareBuffers* spare) {
  FramePyramid kept;
  const cv::Size size = frame.linear.size();
  const cv::Size working = WorkingSize(size);
  const cv::Mat& valid = frame.valid;
  // What is only worked in comes from `spare` and goes back to it; OpenCV
  // (and ReduceByArea) write into a buffer of the output's size and type as
  // it is.
  std::vector<cv::Mat> scratch;
  const auto take = [&](cv::Size of, int type) {
    scratch.push_back(spare->Take(of, type));
    return scratch.back();
  };
  // `level` starts as the frame's own buffer only when no reduction is
  // needed; every step after writes a new image, never into the frame's.
  cv::Mat level, encoded, mask;
  if (working == size) {
    level = frame.linear;
    encoded = frame.encoded;
  } else {
    encoded = take(working, CV_8UC1);
    level = take(working, CV_16UC1);
    ReduceByArea(frame.encoded, working, &encoded);
    ReduceByArea(frame.linear, working, &level);
  }
  kept.encoded = Smoothed(encoded);
  const bool masked = !valid.empty() &&
                      cv::countNonZero(valid) < static_cast<int>(valid.total());
  if (masked) {
    // A working pixel has data only if every pixel it covers has.
    cv::Mat v = take(size, CV_8UC1), f = take(size, CV_32FC1), covered;
    cv::compare(valid, 0, v, cv::CMP_NE);
    v.convertTo(f, CV_32F, 1.0 / 255);
    cv::resize(f, covered, working, 0, 0, cv::INTER_AREA);
    mask = covered >= 1.0 - 1e-6;
  }
  // Each level is kept smoothed, as registration uses it.
  kept.pyramid.push_back(Smoothed(level));
  if (masked) kept.valid.push_back(mask);
  cv::Scalar mean, spread;
  cv::meanStdDev(kept.pyramid[0], mean, spread, masked ? mask : cv::noArray());
  kept.flat = !(spread[0] >= kFlatSpread);
  while (std::max(level.cols, level.rows) > kCoarsestSide) {
    cv::Mat smaller;
    cv::pyrDown(level, smaller);
    level = smaller;
    kept.pyramid.push_back(Smoothed(level));
    if (masked) {
      cv::Mat m;
      cv::resize(mask, m, level.size(), 0, 0, cv::INTER_NEAREST);
      kept.valid.push_back(m);
    }
  }
  level.release();
  encoded.release();
  for (cv::Mat& buffer : scratch) spare->Give(std::move(buffer));
  return kept;
}

size_t KeepingBytes(cv::Size size, bool masked) {
  // At full size the intensity and the encoded grey, and for a mask its
  // nonzero pixels and their coverage as floats; at working size the two
  // reduced before smoothing, and the coverage reduced.
  const size_t full = size.area(), working = WorkingSize(size).area();
  return full * (sizeof(uint16_t) + 1 + (masked ? 1 + sizeof(float) : 0)) +
         working * (1 + sizeof(uint16_t) + (masked ? sizeof(float) : 0));
}

}  // namespace alignment

size_t Aligner::KeptBytes(cv::Size size, bool masked) {
  // As KeepFrame makes them: the finest level in the frame's own values, 16
  // bits a pixel at every level, and a byte a pixel of mask at every level.
  cv::Size level = alignment::WorkingSize(size);
  size_t bytes = level.area();
  for (;;) {
    bytes += level.area() * (sizeof(uint16_t) + (masked ? 1 : 0));
    if (std::max(level.width, level.height) <= alignment::kCoarsestSide) break;
    level = cv::Size((level.width + 1) / 2, (level.height + 1) / 2);
  }
  return bytes;
}

}  // namespace edof_stack
