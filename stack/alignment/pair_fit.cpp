// SPDX-License-Identifier: Apache-2.0
// Measured against OpenCV's ECC (affine, projected to a similarity) on the
// same pyramids: as accurate on realistic stacks and about twice as fast;
// ECC warps with points rounded to 1/32 pixel, so its iterations never
// settle and run to their limit, where these converge in three or four.
#include "alignment/pair_fit.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "alignment/geometry.h"
#include "worker_pool.h"

namespace edof_stack {
namespace alignment {

namespace {

// Registration sums run in blocks of this many rows, each on a thread.
constexpr int kSumRows = 8;
// Residuals this many times their RMS count half (see ResidualModel). With 1
// rather than 2, a part of the subject that sways by 4 px no longer moves
// the estimate of the rest (0.34 px at a corner before, none now) and the
// moved stacks in continuous depth came out 0.005-0.02 px closer.
constexpr double kOutlierScale = 1.0;
// Correlation below which two frames are taken to share no detail.
constexpr double kMinCorrelation = 0.4;
// Template pixels within this share of the level's long side of its border
// are left out: the pixels that a registration compares must not change as
// its estimate moves, or it moves the estimate towards the pixels whose
// leaving raises the correlation. On motionless sweeps, drift about 40 %
// smaller with 0.05 than with the whole template.
constexpr double kBorderShare = 0.05;
// A level's iterations stop once an increment moves no corner by this many
// pixels.
constexpr double kConverged = 1e-2;

// The derivatives of a pixel's template value with respect to the
// increment's parameters: x -> x + A (x - c) / L + d, with A a similarity
// (a, -b; b, a) or a general matrix, in coordinates (u, v) centred and
// scaled to [-1, 1] so that the normal matrix is well conditioned.
template <int K>
void SteepestDescent(double gx, double gy, double u, double v, double* sd) {
  if constexpr (K == 4) {
    sd[0] = gx * u + gy * v;
    sd[1] = gy * u - gx * v;
    sd[2] = gx;
    sd[3] = gy;
  } else {
    sd[0] = gx * u;
    sd[1] = gx * v;
    sd[2] = gy * u;
    sd[3] = gy * v;
    sd[4] = gx;
    sd[5] = gy;
  }
}

// Template pixels this far from its border are left out (at least 1: the
// gradient is one-sided on the edge).
int TemplateBorder(cv::Size size) {
  return std::max(1, static_cast<int>(std::lround(
                         kBorderShare * std::max(size.width, size.height))));
}

// The template pixels that count, row by row: with data, and off its border.
// Calls visit(x, value, sd) for each pixel of row y with its value and
// steepest-descent vector.
template <typename Pixel, int K, typename Visit>
void TemplateRow(const cv::Mat& t, const cv::Mat& t_valid, int y, double cx,
                 double v, double inverse_l, Visit&& visit) {
  const int border = TemplateBorder(t.size());
  if (y < border || y >= t.rows - border) return;
  const Pixel* up = t.ptr<Pixel>(y - 1);
  const Pixel* row = t.ptr<Pixel>(y);
  const Pixel* down = t.ptr<Pixel>(y + 1);
  const uchar* valid = t_valid.empty() ? nullptr : t_valid.ptr<uchar>(y);
  double sd[K];
  for (int x = border; x + border < t.cols; ++x) {
    if (valid && !valid[x]) continue;
    const double gx = 0.5 * (row[x + 1] - row[x - 1]);
    const double gy = 0.5 * (down[x] - up[x]);
    SteepestDescent<K>(gx, gy, (x - cx) * inverse_l, v, sd);
    visit(x, static_cast<double>(row[x]), sd);
  }
}

// What one Gauss-Newton iteration sums over the template's pixels whose
// point in the input is inside it and has data.
// Each sum is weighted by what the residual model gives the pixel.
template <int K>
struct IterationSums {
  double n = 0, st = 0, sw = 0, stt = 0, sww = 0, stw = 0;
  double sd_w[K] = {}, sd_t[K] = {}, sd_sum[K] = {};
  double normal[K][K] = {};  // upper triangle; only when weighted

  IterationSums& operator+=(const IterationSums& o) {
    for (int i = 0; i < K; ++i)
      for (int j = i; j < K; ++j) normal[i][j] += o.normal[i][j];
    n += o.n;
    st += o.st;
    sw += o.sw;
    stt += o.stt;
    sww += o.sww;
    stw += o.stw;
    for (int i = 0; i < K; ++i) {
      sd_w[i] += o.sd_w[i];
      sd_t[i] += o.sd_t[i];
      sd_sum[i] += o.sd_sum[i];
    }
    return *this;
  }
};

// How much a pixel counts, from its residual after the gain and offset of
// the iteration before: pixels that the frames disagree on far beyond the
// others (a part of the subject that moves on its own, a highlight that
// comes and goes) count little, so that they do not pull the estimate of
// the rest. Cauchy's weight, 1 / (1 + (e / (c s))^2), with s the residual's
// RMS; uniform in the first iteration.
struct ResidualModel {
  bool weighted = false;
  double gain = 1, mean_t = 0, mean_w = 0, inverse_spread = 0;

  double Weight(double tv, double wv) const {
    if (!weighted) return 1;
    const double e = gain * (wv - mean_w) - (tv - mean_t);
    return 1 / (1 + e * e * inverse_spread);
  }
};

// The sums of template row y at the map `m` (template pixel -> input
// pixel), the input sampled bilinearly at the exact point. Summed per row,
// so that the accumulators stay in registers.
template <typename Pixel, int K>
IterationSums<K> SumRow(const cv::Mat& t, const cv::Mat& t_valid,
                        const cv::Mat& in, const cv::Mat& in_valid,
                        const cv::Matx23d& m, const ResidualModel& model, int y,
                        double cx, double cy, double inverse_l) {
  IterationSums<K> r;
  const int w = in.cols, h = in.rows;
  const double bx = m(0, 1) * y + m(0, 2), by = m(1, 1) * y + m(1, 2);
  TemplateRow<Pixel, K>(
      t, t_valid, y, cx, (y - cy) * inverse_l, inverse_l,
      [&](int x, double tv, const double* sd) {
        const double px = m(0, 0) * x + bx;
        const double py = m(1, 0) * x + by;
        if (!(px >= 0 && py >= 0 && px <= w - 1 && py <= h - 1)) return;
        // Truncation is the floor here: the point is not negative.
        const int ix = static_cast<int>(px), iy = static_cast<int>(py);
        // A point on the last row or column takes it with weight one.
        const int jx = std::min(ix + 1, w - 1), jy = std::min(iy + 1, h - 1);
        if (!in_valid.empty() &&
            !(in_valid.at<uchar>(iy, ix) && in_valid.at<uchar>(iy, jx) &&
              in_valid.at<uchar>(jy, ix) && in_valid.at<uchar>(jy, jx)))
          return;
        const double ax = px - ix, ay = py - iy;
        const Pixel* r0 = in.ptr<Pixel>(iy);
        const Pixel* r1 = in.ptr<Pixel>(jy);
        const double top = r0[ix] + ax * (r0[jx] - r0[ix]);
        const double bottom = r1[ix] + ax * (r1[jx] - r1[ix]);
        const double wv = top + ay * (bottom - top);
        const double weight = model.Weight(tv, wv);
        r.n += weight;
        r.st += weight * tv;
        r.sw += weight * wv;
        r.stt += weight * tv * tv;
        r.sww += weight * wv * wv;
        r.stw += weight * tv * wv;
        for (int i = 0; i < K; ++i) {
          const double wsd = weight * sd[i];
          r.sd_w[i] += wsd * wv;
          r.sd_t[i] += wsd * tv;
          r.sd_sum[i] += wsd;
          if (model.weighted)
            for (int j = i; j < K; ++j) r.normal[i][j] += wsd * sd[j];
        }
      });
  return r;
}

// Runs row(y) for the template's inner rows 1 .. rows - 2 in blocks of
// kSumRows, on the pool that runs the registration (RunOnCallersPool), and
// adds the rows' sums in row order: the total does not depend on the
// threads.
template <typename Sums, typename Row>
Sums SumRows(int rows, const Row& row) {
  std::vector<Sums> sums(std::max(0, rows - 2));
  const int blocks = (static_cast<int>(sums.size()) + kSumRows - 1) / kSumRows;
  RunOnCallersPool(blocks, [&](int b) {
    for (int y = 1 + b * kSumRows;
         y < std::min(rows - 1, 1 + (b + 1) * kSumRows); ++y)
      sums[y - 1] = row(y);
  });
  Sums total{};
  for (const Sums& s : sums) total += s;
  return total;
}

// The normal matrix's upper triangle, summed like an iteration.
template <int K>
struct NormalSums {
  double upper[K][K] = {};
  bool any = false;

  NormalSums& operator+=(const NormalSums& o) {
    for (int i = 0; i < K; ++i)
      for (int j = i; j < K; ++j) upper[i][j] += o.upper[i][j];
    any = any || o.any;
    return *this;
  }
};

// Registers `input` to `templ` (levels as FramePyramid holds them) on one
// pyramid level by Gauss-Newton on the squared difference after the best gain
// and offset (so, like ECC, on the correlation), inverse compositional: the
// template's gradients and the normal matrix are computed once, and each
// iteration is one pass that samples the input bilinearly at the exact
// point (OpenCV's warps round it to 1/32 pixel, too coarse for the
// iteration to settle below) and sums what the step needs. `m` maps
// template pixels to input pixels and is refined in place. Returns the
// correlation reached (with one iteration, the correlation at `m` as given),
// or NaN if the frames share no detail.
template <typename Pixel, int K>
double RegisterLevelOf(const cv::Mat& t, const cv::Mat& t_valid,
                       const cv::Mat& in, const cv::Mat& in_valid,
                       cv::Matx23d* m, int iterations) {
  const double cx = (t.cols - 1) / 2.0, cy = (t.rows - 1) / 2.0;
  const double l = std::max(1.0, std::max(cx, cy));
  const double inverse_l = 1 / l;
  const NormalSums<K> normal_sums = SumRows<NormalSums<K>>(t.rows, [&](int y) {
    NormalSums<K> r;
    TemplateRow<Pixel, K>(t, t_valid, y, cx, (y - cy) * inverse_l, inverse_l,
                          [&](int, double, const double* sd) {
                            r.any = true;
                            for (int i = 0; i < K; ++i)
                              for (int j = i; j < K; ++j)
                                r.upper[i][j] += sd[i] * sd[j];
                          });
    return r;
  });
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
  ResidualModel model;
  for (int iteration = 0; iteration < iterations; ++iteration) {
    const cv::Matx23d map = *m;
    const IterationSums<K> s = SumRows<IterationSums<K>>(t.rows, [&](int y) {
      return SumRow<Pixel, K>(t, t_valid, in, in_valid, map, model, y, cx, cy,
                              inverse_l);
    });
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
             ? RegisterLevelOf<Pixel, 4>(t, t_valid, in, in_valid, m,
                                         iterations)
             : RegisterLevelOf<Pixel, 6>(t, t_valid, in, in_valid, m,
                                         iterations);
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
