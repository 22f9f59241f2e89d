// SPDX-License-Identifier: Apache-2.0
// Measured against OpenCV's ECC (affine, projected to a similarity) on the
// same pyramids: as accurate on realistic stacks and about twice as fast;
// ECC warps with points rounded to 1/32 pixel, so its iterations never
// settle and run to their limit, where these converge in three or four.
#include "alignment/pair_fit.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "alignment/geometry.h"
#include "alignment/registration_sums.h"

namespace edof_stack {
namespace alignment {

namespace {

// Residuals this many times their RMS count half (see ResidualWeights).
// With 1 rather than 2, a part of the subject that sways by 4 px no longer
// moves the estimate of the rest (0.34 px at a corner before, none now) and
// the moved stacks in continuous depth came out 0.005-0.02 px closer.
constexpr double kOutlierScale = 1.0;
// Correlation below which two frames are taken to share no detail.
constexpr double kMinCorrelation = 0.4;
// A level's iterations stop once an increment moves no corner by this many
// pixels.
constexpr double kConverged = 1e-2;

// Registers `input` to `templ` (levels as FramePyramid holds them) on one
// pyramid level by Gauss-Newton on the squared difference after the best gain
// and offset (so, like ECC, on the correlation), inverse compositional: the
// normal matrix of the template's steepest-descent images is summed once
// for the unweighted first step, then with each step's weights, and each
// iteration is one pass that samples the input bilinearly at the exact
// point (OpenCV's warps round it to 1/32 pixel, too coarse for the
// iteration to settle below) and sums what the step needs. `m` maps
// template pixels to input pixels and is refined in place. Returns the
// correlation reached (with one iteration, the correlation at `m` as given),
// or NaN if the frames share no detail.
template <int K>
double RegisterLevelOf(const cv::Mat& t, const cv::Mat& t_valid,
                       const cv::Mat& in, const cv::Mat& in_valid,
                       cv::Matx23d* m, int iterations) {
  const TemplateFrame frame = TemplateFrameOf(t.size());
  const double cx = frame.cx, cy = frame.cy, inverse_l = frame.inverse_l;
  const NormalSums<K> normal_sums = SumNormal<K>(t, t_valid);
  if (!normal_sums.any) return std::nan("");
  const auto inverse = [](const double(&upper)[K][K], cv::Mat* out) {
    cv::Mat normal(K, K, CV_64F);
    for (int i = 0; i < K; ++i)
      for (int j = 0; j < K; ++j)
        normal.at<double>(i, j) = upper[std::min(i, j)][std::max(i, j)];
    return cv::invert(normal, *out, cv::DECOMP_CHOLESKY) != 0;
  };
  cv::Mat normal_inverse;
  if (!inverse(normal_sums.upper, &normal_inverse))
    return std::nan("");  // no gradient to register on

  double correlation = std::nan("");
  // Pixels that the frames disagree on far beyond the others (a part of the
  // subject that moves on its own, a highlight that comes and goes) count
  // little, so that they do not pull the estimate of the rest: each step
  // weighs the pixels by Cauchy's weight of their residual after the gain
  // and offset of the step before, 1 / (1 + (e / (c s))^2), with s the
  // residual's RMS; uniform in the first step.
  ResidualWeights model;
  for (int iteration = 0; iteration < iterations; ++iteration) {
    const IterationSums<K> s =
        SumIteration<K>(t, t_valid, in, in_valid, *m, model);
    if (s.n < 16) return std::nan("");
    const double mean_t = s.st / s.n, mean_w = s.sw / s.n;
    const double var_t = s.stt / s.n - mean_t * mean_t;
    const double var_w = s.sww / s.n - mean_w * mean_w;
    const double covariance = s.stw / s.n - mean_t * mean_w;
    if (!(var_t > 1e-6 && var_w > 1e-6)) return std::nan("");
    correlation = covariance / std::sqrt(var_t * var_w);
    if (model.weighted && !inverse(s.normal, &normal_inverse))
      return std::nan("");
    // The error gain (w - mean_w) - (t - mean_t), projected on each
    // steepest-descent image.
    const double gain = covariance / var_w;
    cv::Mat b(K, 1, CV_64F);
    for (int i = 0; i < K; ++i)
      b.at<double>(i) = gain * (s.sd_w[i] - mean_w * s.sd_sum[i]) -
                        (s.sd_t[i] - mean_t * s.sd_sum[i]);
    // The residual's mean square after the best gain and offset.
    const double spread = var_t - covariance * gain;
    model.weighted = spread > 0;
    model.gain = gain;
    model.mean_t = mean_t;
    model.mean_w = mean_w;
    model.inverse_spread =
        model.weighted ? 1 / (kOutlierScale * kOutlierScale * spread) : 0;
    const cv::Mat step = normal_inverse * b;
    const double* p = step.ptr<double>();
    cv::Matx22d a;
    cv::Vec2d d;
    if constexpr (K == 4) {
      a = cv::Matx22d(p[0], -p[1], p[1], p[0]) * inverse_l;
      d = cv::Vec2d(p[2], p[3]);
    } else {
      a = cv::Matx22d(p[0], p[1], p[2], p[3]) * inverse_l;
      d = cv::Vec2d(p[4], p[5]);
    }
    // The increment as a pixel map, then m <- m o increment^-1.
    const cv::Vec2d shift = d - a * cv::Vec2d(cx, cy);
    const cv::Matx23d increment(1 + a(0, 0), a(0, 1), shift[0], a(1, 0),
                                1 + a(1, 1), shift[1]);
    *m = Compose(*m, Invert(increment));
    if (LargestCornerChange(increment, cv::Matx23d(1, 0, 0, 0, 1, 0),
                            t.size()) < kConverged)
      break;
  }
  return correlation;
}

}  // namespace

template <typename Pixel>
double RegisterLevel(const cv::Mat& t, const cv::Mat& t_valid,
                     const cv::Mat& in, const cv::Mat& in_valid, Motion motion,
                     cv::Matx23d* m, int iterations) {
  return motion == Motion::kSimilarity
             ? RegisterLevelOf<4>(t, t_valid, in, in_valid, m, iterations)
             : RegisterLevelOf<6>(t, t_valid, in, in_valid, m, iterations);
}

template double RegisterLevel<uchar>(const cv::Mat&, const cv::Mat&,
                                     const cv::Mat&, const cv::Mat&, Motion,
                                     cv::Matx23d*, int);
template double RegisterLevel<uint16_t>(const cv::Mat&, const cv::Mat&,
                                        const cv::Mat&, const cv::Mat&, Motion,
                                        cv::Matx23d*, int);

PairFit Register(const FramePyramid& templ, const FramePyramid& input,
                 const cv::Matx23d& start, int first, Motion motion) {
  PairFit result;
  cv::Matx23d m = start;
  for (int level = 0; level < first; ++level) m = ToCoarser(m);
  for (int level = first; level >= 0; --level) {
    result.correlation = RegisterLevel<uint16_t>(
        templ.pyramid[level],
        templ.valid.empty() ? cv::Mat() : templ.valid[level],
        input.pyramid[level],
        input.valid.empty() ? cv::Mat() : input.valid[level], motion, &m);
    if (!std::isfinite(result.correlation)) return result;
    if (level > 0) m = ToFiner(m);
  }
  result.ok = result.correlation >= kMinCorrelation;
  result.to_input = m;
  return result;
}

cv::Matx23d CoarseShift(const FramePyramid& templ, const FramePyramid& input) {
  const int top = static_cast<int>(templ.pyramid.size()) - 1;
  cv::Mat a, b, window;
  templ.pyramid[top].convertTo(a, CV_64F);
  input.pyramid[top].convertTo(b, CV_64F);
  cv::createHanningWindow(window, a.size(), CV_64F);
  const cv::Point2d shift = cv::phaseCorrelate(a, b, window);
  const double scale = std::ldexp(1.0, top);
  return cv::Matx23d(1, 0, shift.x * scale, 0, 1, shift.y * scale);
}

// Each way leans towards the frame whose gradients it follows; on layered
// scenes whose frames breathe and shake, meeting halfway raised the
// composites by up to 0.08 dB.
PairFit Link(const FramePyramid& a, const FramePyramid& b, int top,
             Motion motion) {
  PairFit forward = Register(a, b, CoarseShift(a, b), top, motion);
  if (!forward.ok) return forward;
  const PairFit backward = Register(b, a, Invert(forward.to_input), 0, motion);
  if (!backward.ok) return forward;
  const cv::Matx23d back = Invert(backward.to_input);
  forward.to_input = 0.5 * (forward.to_input + back);
  return forward;
}

}  // namespace alignment
}  // namespace edof_stack
