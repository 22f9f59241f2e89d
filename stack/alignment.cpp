// SPDX-License-Identifier: Apache-2.0
// Registration of a stack's frames to its reference frame.
//
// Each frame leaves behind its intensity in linear light, reduced so that
// its long side is at most kWorkingSide pixels, and a small pyramid of it.
// As frames come, each is registered to its neighbour in the background
// (adjacent frames differ little in focus, so their detail matches); at
// finish the chain of neighbours is composed into an estimate for every
// frame against the reference. Frames far apart in focus are never compared:
// where one is sharp and the other blurred, an estimate takes the change of
// detail for motion, and by more the more their focus differs. Measured on
// moving sweeps over continuous depth (tilted planes, relief, 50 frames),
// refining the chain's estimates directly against the reference left them
// 0.17-0.23 px RMS from the truth at the corners, the chain alone 0.10-0.19;
// on layered scenes the two are within 0.02 px. A registration works coarse
// to fine on the pyramid from a shift that phase
// correlation finds, and maximises the correlation of the two frames
// (insensitive to gain and offset, so to the contrast lost with focus) by
// Gauss-Newton in the model asked for: a similarity, or affine. Measured
// against OpenCV's ECC (affine, projected to a similarity) on the same
// pyramids: as accurate on realistic stacks and about twice as fast; ECC warps
// with points rounded to 1/32 pixel, so its iterations never settle and run to
// their limit, where these converge in three or four.
#include "alignment.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <thread>

namespace edof_stack {

namespace {

// Long side of the intensity kept per frame for estimation.
constexpr int kWorkingSide = 2048;
// Pyramid levels are halved until the long side is at most this.
constexpr int kCoarsestSide = 100;
// Resampling is worth it only when some corner moves by more than this
// (pixels).
constexpr double kStillCornerMotion = 0.05;
// A stack whose neighbours all agree to within this (pixels, at every
// corner, in the pixels that estimation sees) is registered already. What
// registered stacks measure, at 800 x 600 and 320 x 240: up to 0.019 with
// defocus in linear light, 0.034 with a full well of 500 electrons and JPEG
// 70, 0.052 (in encoded values) with defocus applied to encoded values.
constexpr double kStillLinkMotion = 0.08;
// Links below this may be still: they are measured in both encodings, and
// for what their motion explains.
constexpr double kNearlyStillLinkMotion = 1.0;
// A link is motion only if the residual (after the best gain and offset) of
// the frames as they are is more than this many times the residual at the
// link, one level coarser than the finest: there the frames' differences in
// fine detail, which focus makes, weigh less against motion. Defocus biases
// the links of registered stacks by up to 0.2 pixels at 320 x 240, yet
// lowers their residual by a factor of at most 1.037; in moved stacks, down
// to jitter of a twentieth of a pixel, some link lowers it by 1.108 or more.
constexpr double kMotionResidualRatio = 1.07;
// Registration sums run in blocks of this many rows, each on a thread.
constexpr int kSumRows = 8;
// Frames are resampled in bands of this many rows, each on a thread.
// Pixels resampled one by one go to OpenCV in rows of this many.
constexpr int kPointsPerRow = 4096;
constexpr int kWarpRows = 16;
// Residuals this many times their RMS count half (see ResidualModel).
constexpr double kOutlierScale = 2.0;
// Correlation below which two frames are taken to share no detail.
constexpr double kMinCorrelation = 0.4;
// Both frames are smoothed by a Gaussian of this side before registration,
// at every level.
constexpr int kSmoothing = 5;
// Template pixels within this share of the level's long side of its border
// are left out: the pixels that a registration compares must not change as
// its estimate moves, or it moves the estimate towards the pixels whose
// leaving raises the correlation. On motionless sweeps, drift about 40 %
// smaller with 0.05 than with the whole template.
constexpr double kBorderShare = 0.05;
// The reference chosen by the engine is covered by the other frames over at
// least this share of the largest covered area that any frame has.
constexpr double kCoveredShare = 0.98;
// Gauss-Newton iterations at each level, at most; it stops earlier when an
// increment moves no corner by this many pixels.
constexpr int kIterations = 30;
constexpr double kConverged = 1e-2;

cv::Matx33d Homogeneous(const cv::Matx23d& m) {
  return cv::Matx33d(m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), 0, 0,
                     1);
}

cv::Matx23d Affine(const cv::Matx33d& m) {
  return cv::Matx23d(m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2));
}

// a after b: a(b(x)).
cv::Matx23d Compose(const cv::Matx23d& a, const cv::Matx23d& b) {
  return Affine(Homogeneous(a) * Homogeneous(b));
}

cv::Matx23d Invert(const cv::Matx23d& m) {
  return Affine(Homogeneous(m).inv());
}

cv::Point2d Apply(const cv::Matx23d& m, cv::Point2d p) {
  return {m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2),
          m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)};
}

// The corners' pixel centres of an image of `size`: top left, top right,
// bottom right, bottom left.
std::vector<cv::Point2d> Corners(cv::Size size) {
  const double r = size.width - 1, b = size.height - 1;
  return {{0, 0}, {r, 0}, {r, b}, {0, b}};
}

double LargestCornerChange(const cv::Matx23d& a, const cv::Matx23d& b,
                           cv::Size size) {
  double largest = 0;
  for (const cv::Point2d& c : Corners(size))
    largest = std::max(largest, cv::norm(Apply(a, c) - Apply(b, c)));
  return largest;
}

// The similarity nearest to an affine map over an image of `size`: the one
// whose displacement differs least from the affine's, in the mean square
// over the image, with the two agreeing at its centre.
cv::Matx23d NearestSimilarity(const cv::Matx23d& m, cv::Size size) {
  const double wx = (double(size.width) * size.width - 1) / 12.0;
  const double wy = (double(size.height) * size.height - 1) / 12.0;
  const double p = (wx * m(0, 0) + wy * m(1, 1)) / (wx + wy);
  const double q = (wx * m(1, 0) - wy * m(0, 1)) / (wx + wy);
  const cv::Point2d c((size.width - 1) / 2.0, (size.height - 1) / 2.0);
  const cv::Point2d mc = Apply(m, c);
  return cv::Matx23d(p, -q, mc.x - (p * c.x - q * c.y), q, p,
                     mc.y - (q * c.x + p * c.y));
}

// A transform at a pyramid level from the one at the level above it
// (finer: pyrDown's pixel (x, y) is the finer level's (2x, 2y)).
cv::Matx23d ToFiner(const cv::Matx23d& m) {
  return cv::Matx23d(m(0, 0), m(0, 1), 2 * m(0, 2), m(1, 0), m(1, 1),
                     2 * m(1, 2));
}

cv::Matx23d ToCoarser(const cv::Matx23d& m) {
  return cv::Matx23d(m(0, 0), m(0, 1), m(0, 2) / 2, m(1, 0), m(1, 1),
                     m(1, 2) / 2);
}

// One frame as estimation keeps it.
struct Kept {
  std::vector<cv::Mat> pyramid;  // CV_16UC1 linear light, smoothed; finest
                                 // first
  std::vector<cv::Mat> valid;    // per level, empty if every pixel has data
  cv::Mat encoded;  // CV_8UC1, the finest level in the frame's own values
};

// What one registration found.
struct Registration {
  bool ok = false;
  double correlation = 0;
  cv::Matx23d to_input;  // template pixel -> input pixel, at working size
};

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

// Runs row(y) for the template's inner rows 1 .. rows - 2 on all threads, in
// blocks of kSumRows, and adds the rows' sums in row order: the total does
// not depend on the threads.
template <typename Sums, typename Row>
Sums SumRows(int rows, const Row& row) {
  std::vector<Sums> sums(std::max(0, rows - 2));
  const int blocks = (static_cast<int>(sums.size()) + kSumRows - 1) / kSumRows;
  cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& range) {
    for (int b = range.start; b < range.end; ++b)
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

// Registers `input` to `templ` (levels as Kept holds them) on one pyramid
// level by Gauss-Newton on the squared difference after the best gain and
// offset (so, like ECC, on the correlation), inverse compositional: the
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

template <typename Pixel>
double RegisterLevel(const cv::Mat& t, const cv::Mat& t_valid,
                     const cv::Mat& in, const cv::Mat& in_valid, Motion motion,
                     cv::Matx23d* m, int iterations = kIterations) {
  return motion == Motion::kSimilarity
             ? RegisterLevelOf<Pixel, 4>(t, t_valid, in, in_valid, m,
                                         iterations)
             : RegisterLevelOf<Pixel, 6>(t, t_valid, in, in_valid, m,
                                         iterations);
}

// Registers `input` to `templ` from the level `first` (counted from the
// finest) down to the finest, starting from `start` (at working size).
Registration Register(const Kept& templ, const Kept& input,
                      const cv::Matx23d& start, int first, Motion motion) {
  Registration result;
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

// A start for registering two neighbours: the translation that phase
// correlation finds at the coarsest level.
cv::Matx23d CoarseShift(const Kept& templ, const Kept& input) {
  const int top = static_cast<int>(templ.pyramid.size()) - 1;
  cv::Mat a, b, window;
  templ.pyramid[top].convertTo(a, CV_64F);
  input.pyramid[top].convertTo(b, CV_64F);
  cv::createHanningWindow(window, a.size(), CV_64F);
  const cv::Point2d shift = cv::phaseCorrelate(a, b, window);
  const double scale = std::ldexp(1.0, top);
  return cv::Matx23d(1, 0, shift.x * scale, 0, 1, shift.y * scale);
}

// Frame a's working pixels mapped to frame b's, its neighbour: registered
// coarse to fine with a as the template, then again the other way round on
// the finest level, and the two met halfway. Each way leans towards the
// frame whose gradients it follows; on layered scenes whose frames breathe
// and shake, meeting halfway raised the composites by up to 0.08 dB.
Registration Link(const Kept& a, const Kept& b, int top, Motion motion) {
  Registration forward = Register(a, b, CoarseShift(a, b), top, motion);
  if (!forward.ok) return forward;
  const Registration backward =
      Register(b, a, Invert(forward.to_input), 0, motion);
  if (!backward.ok) return forward;
  const cv::Matx23d back = Invert(backward.to_input);
  forward.to_input = 0.5 * (forward.to_input + back);
  return forward;
}

// The chain from frame 0 one link further: `link` maps frame i to frame
// i + 1, `from_first` frame 0 to frame i.
cv::Matx23d ChainStep(const cv::Matx23d& from_first, const cv::Matx23d& link) {
  return Compose(link, from_first);
}

// The chain's estimates against frame r, from each frame's chain from frame
// 0 and the inverse of frame r's.
std::vector<cv::Matx23d> Relative(const std::vector<cv::Matx23d>& from_first,
                                  int r) {
  std::vector<cv::Matx23d> m(from_first.size());
  const cv::Matx23d back = Invert(from_first[r]);
  for (size_t i = 0; i < m.size(); ++i) m[i] = Compose(from_first[i], back);
  m[r] = cv::Matx23d(1, 0, 0, 0, 1, 0);
  return m;
}

std::string FrameMessage(int frame, const std::string& what) {
  return "frame " + std::to_string(frame) + ": " + what;
}

// Runs job(0 .. count-1) on up to `threads` threads; the first exception a
// job throws is thrown again once all have stopped.
template <typename Job>
void ParallelFor(int count, int threads, const Job& job) {
  const int workers = std::max(1, std::min(count, threads));
  std::atomic<int> next(0);
  std::mutex failed_mutex;
  std::exception_ptr failed;
  auto work = [&] {
    try {
      for (int i = next++; i < count; i = next++) job(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(failed_mutex);
      if (!failed) failed = std::current_exception();
      next = count;
    }
  };
  std::vector<std::thread> pool;
  try {
    for (int t = 1; t < workers; ++t) pool.emplace_back(work);
  } catch (...) {
    next = count;
    for (std::thread& t : pool) t.join();
    throw;
  }
  work();
  for (std::thread& t : pool) t.join();
  if (failed) std::rethrow_exception(failed);
}

// Per row of a result of `size`, the columns [first, last] whose image under
// every transform falls inside a frame of `frame` pixels (pixel centres 0 ..
// frame - 1): a convex region, so one interval per row (first > last if the
// row has none).
std::vector<cv::Vec2i> CoveredColumns(
    const std::vector<cv::Matx23d>& transforms, cv::Size frame, cv::Size size) {
  std::vector<cv::Vec2i> rows(size.height);
  const double tolerance = 1e-9;
  for (int y = 0; y < size.height; ++y) {
    double lo = 0, hi = size.width - 1;
    for (const cv::Matx23d& m : transforms)
      for (int k = 0; k < 2; ++k) {
        // 0 <= a x + b <= limit, with a = m(k, 0), b = m(k, 1) y + m(k, 2).
        const double a = m(k, 0), b = m(k, 1) * y + m(k, 2);
        const double limit = (k == 0 ? frame.width : frame.height) - 1;
        if (std::fabs(a) < 1e-12) {
          if (b < -tolerance || b > limit + tolerance) lo = 1, hi = 0;
          continue;
        }
        double x0 = (-tolerance - b) / a, x1 = (limit + tolerance - b) / a;
        if (x0 > x1) std::swap(x0, x1);
        lo = std::max(lo, x0);
        hi = std::min(hi, x1);
      }
    rows[y] = lo <= hi ? cv::Vec2i(static_cast<int>(std::ceil(lo)),
                                   static_cast<int>(std::floor(hi)))
                       : cv::Vec2i(1, 0);
  }
  return rows;
}

// Where warpAffine (with WARP_INVERSE_MAP) samples the frame for the result's
// pixel `p`, as remap's fixed-point map: the integer source pixel and the
// index of the 1/32-pixel fraction. The arithmetic is OpenCV's own: the
// column's part and the row's part rounded to 1/1024 pixel apart, summed,
// then reduced to 1/32 pixel.
struct FixedPoint {
  cv::Vec2s pixel;
  uint16_t fraction;
};

FixedPoint WarpAffineMapOf(const cv::Matx23d& m, cv::Point p) {
  constexpr int kAbBits = std::max(10, static_cast<int>(cv::INTER_BITS));
  constexpr int kAbScale = 1 << kAbBits;
  constexpr int kRoundDelta = kAbScale / cv::INTER_TAB_SIZE / 2;
  const int x0 = cv::saturate_cast<int>((m(0, 1) * p.y + m(0, 2)) * kAbScale) +
                 kRoundDelta;
  const int y0 = cv::saturate_cast<int>((m(1, 1) * p.y + m(1, 2)) * kAbScale) +
                 kRoundDelta;
  const int x = (x0 + cv::saturate_cast<int>(m(0, 0) * p.x * kAbScale)) >>
                (kAbBits - cv::INTER_BITS);
  const int y = (y0 + cv::saturate_cast<int>(m(1, 0) * p.x * kAbScale)) >>
                (kAbBits - cv::INTER_BITS);
  FixedPoint f;
  f.pixel = cv::Vec2s(cv::saturate_cast<short>(x >> cv::INTER_BITS),
                      cv::saturate_cast<short>(y >> cv::INTER_BITS));
  f.fraction = static_cast<uint16_t>((y & (cv::INTER_TAB_SIZE - 1)) *
                                         cv::INTER_TAB_SIZE +
                                     (x & (cv::INTER_TAB_SIZE - 1)));
  return f;
}

// The size at which estimation sees a frame of `size`: reduced so that its
// long side is at most kWorkingSide.
cv::Size WorkingSize(cv::Size size) {
  const double reduce =
      std::min(1.0, double(kWorkingSide) / std::max(size.width, size.height));
  return cv::Size(
      std::max(1, static_cast<int>(std::lround(size.width * reduce))),
      std::max(1, static_cast<int>(std::lround(size.height * reduce))));
}

// 8-bit samples in linear light, 16 bits: through the sRGB curve for
// encoded data, as they are (widened) for linear data.
const cv::Mat& LinearTable(Encoding encoding) {
  static const cv::Mat srgb = [] {
    cv::Mat lut(1, 256, CV_16U);
    for (int v = 0; v < 256; ++v) {
      const double e = v / 255.0;
      const double l =
          e <= 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4);
      lut.at<uint16_t>(v) = static_cast<uint16_t>(std::lround(l * 65535));
    }
    return lut;
  }();
  static const cv::Mat widened = [] {
    cv::Mat lut(1, 256, CV_16U);
    for (int v = 0; v < 256; ++v) lut.at<uint16_t>(v) = v * 257;
    return lut;
  }();
  return encoding == Encoding::kSrgb ? srgb : widened;
}

// What estimation keeps of a frame from its colour at full size: the
// intensity in linear light at the working size and its pyramid, each level
// smoothed as registration uses it, and the finest level in the other
// encoding.
Kept KeepFrame(const cv::Mat& rgb, const cv::Mat& valid, Encoding encoding) {
  Kept kept;
  const cv::Size working = WorkingSize(rgb.size());
  // Defocus spreads light, not its encoded values: in linear light a blur
  // moves no edge, whereas in gamma-encoded values bright areas grow and
  // dark ones shrink, which biases the estimates between frames focused
  // differently. So each channel is taken to linear light before the
  // channels are weighed (the grey of encoded values mixes colours
  // unevenly: edges between colours move as they blur).
  cv::Mat linear, level, encoded, mask;
  cv::LUT(rgb, LinearTable(encoding), linear);
  cv::transform(linear, level, cv::Matx13f(0.2126f, 0.7152f, 0.0722f));
  // Encoded data is also kept as it is, linear data also encoded: a stack
  // may have been blurred in encoded values, or be linear data taken as
  // encoded.
  if (encoding == Encoding::kSrgb) {
    cv::cvtColor(rgb, encoded, cv::COLOR_RGB2GRAY);
  } else {
    static const cv::Mat to_srgb = [] {
      cv::Mat lut(1, 256, CV_8U);
      for (int v = 0; v < 256; ++v) {
        const double l = v / 255.0;
        const double e =
            l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
        lut.at<uchar>(v) = cv::saturate_cast<uchar>(e * 255);
      }
      return lut;
    }();
    cv::Mat grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    cv::LUT(grey, to_srgb, encoded);
  }
  if (working == rgb.size()) {
    kept.encoded = encoded;
  } else {
    cv::resize(encoded, kept.encoded, working, 0, 0, cv::INTER_AREA);
    cv::resize(level, level, working, 0, 0, cv::INTER_AREA);
  }
  cv::GaussianBlur(kept.encoded, kept.encoded, cv::Size(kSmoothing, kSmoothing),
                   0);
  const bool masked = !valid.empty() &&
                      cv::countNonZero(valid) < static_cast<int>(valid.total());
  if (masked) {
    // A working pixel has data only if every pixel it covers has.
    cv::Mat v = valid != 0, f;
    v.convertTo(f, CV_32F, 1.0 / 255);
    cv::resize(f, f, working, 0, 0, cv::INTER_AREA);
    mask = f >= 1.0 - 1e-6;
  }
  // Each level is kept smoothed, as registration uses it.
  auto smoothed = [](const cv::Mat& m) {
    cv::Mat out;
    cv::GaussianBlur(m, out, cv::Size(kSmoothing, kSmoothing), 0);
    return out;
  };
  kept.pyramid.push_back(smoothed(level));
  if (masked) kept.valid.push_back(mask);
  while (std::max(level.cols, level.rows) > kCoarsestSide) {
    cv::pyrDown(level, level);
    kept.pyramid.push_back(smoothed(level));
    if (masked) {
      cv::Mat m;
      cv::resize(mask, m, level.size(), 0, 0, cv::INTER_NEAREST);
      kept.valid.push_back(m);
    }
  }
  return kept;
}

}  // namespace

// Frames' pyramids are made, and links between neighbours registered, in the
// background, one job per thread, as soon as a frame (for a link: both
// frames) is in, while the host decodes and the engine scores the frames
// that follow; the finish does only what is still missing.
struct Aligner::State {
  Motion motion;
  Encoding encoding;
  int threads;
  std::mutex mutex;  // guards what follows
  cv::Size size;     // full size of the frames, once the first is in
  std::vector<std::shared_ptr<const Kept>> frames;  // null until kept
  std::vector<char> added;
  // Frames added and not kept yet: their pyramids are made in the
  // background too, so that adding a frame costs the host's thread little.
  struct Unkept {
    int index;
    cv::Mat rgb, valid;
  };
  std::deque<Unkept> to_keep;
  std::vector<Unkept> not_kept;    // failed in the background, for the finish
  std::vector<Registration> link;  // link[i]: frame i to frame i + 1
  std::vector<char> link_state;    // kNotLinked, kQueued or kLinked
  std::deque<int> queue;           // links waiting for the linker
  bool stop = false;
  std::condition_variable changed;
  std::atomic<bool> moving{false};
  std::vector<std::thread> linkers;

  cv::Size working;  // the frames' working size, once the first is in

  // A transform at working size as a full-size one, with its corners'
  // motion. Working pixel centres sit at (x + 0.5) * reduce - 0.5.
  FrameTransform FullSize(cv::Matx23d m) const {
    if (motion == Motion::kSimilarity) m = NearestSimilarity(m, working);
    const double sx = double(working.width) / size.width;
    const double sy = double(working.height) / size.height;
    const cv::Matx23d to_working(sx, 0, 0.5 * sx - 0.5, 0, sy, 0.5 * sy - 0.5);
    FrameTransform t;
    t.to_frame = Compose(Invert(to_working), Compose(m, to_working));
    const std::vector<cv::Point2d> corners = Corners(size);
    for (int k = 0; k < 4; ++k)
      t.corner_motion[k] = cv::norm(Apply(t.to_frame, corners[k]) - corners[k]);
    return t;
  }

  static constexpr char kNotLinked = 0, kQueued = 1, kLinked = 2;

  // In a moving stack, a frame whose links are both in is needed no more:
  // the tests for a registered stack, which use the frames again, are for
  // stacks that do not move. Under the lock.
  void ReleaseIfLinked(int i) {
    if (!moving || i < 0 || static_cast<size_t>(i + 1) >= frames.size() ||
        !frames[i] || (i > 0 && link_state[i - 1] != kLinked) ||
        link_state[i] != kLinked)
      return;
    frames[i].reset();
  }

  // Queues link i if both its frames are in and it is not queued yet.
  void QueueLink(int i) {
    if (i < 0 || static_cast<size_t>(i + 1) >= frames.size() || !frames[i] ||
        !frames[i + 1] || link_state[i] != kNotLinked)
      return;
    link_state[i] = kQueued;
    queue.push_back(i);
    changed.notify_one();
  }

  // Keeps the frame of `unkept`, then queues its links; under the lock,
  // which it releases meanwhile.
  void KeepInBackground(std::unique_lock<std::mutex>& lock, Unkept unkept) {
    lock.unlock();
    std::shared_ptr<const Kept> kept;
    try {
      kept = std::make_shared<const Kept>(
          KeepFrame(unkept.rgb, unkept.valid, encoding));
    } catch (...) {
      // Left to the finish, which keeps it again and reports.
    }
    lock.lock();
    if (!kept) {
      not_kept.push_back(std::move(unkept));
      return;
    }
    frames[unkept.index] = std::move(kept);
    QueueLink(unkept.index - 1);
    QueueLink(unkept.index);
  }

  void LinkInBackground() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock,
                   [&] { return stop || !to_keep.empty() || !queue.empty(); });
      if (stop) return;
      if (!to_keep.empty()) {
        Unkept unkept = std::move(to_keep.front());
        to_keep.pop_front();
        KeepInBackground(lock, std::move(unkept));
        continue;
      }
      const int i = queue.front();
      queue.pop_front();
      const std::shared_ptr<const Kept> a = frames[i], b = frames[i + 1];
      lock.unlock();
      Registration found;
      bool linked = false;
      try {
        const int top = static_cast<int>(a->pyramid.size()) - 1;
        found = Link(*a, *b, top, motion);
        linked = true;
      } catch (...) {
        // Left to the finish, which registers it again and reports.
      }
      const bool shows_motion =
          linked && found.ok &&
          LargestCornerChange(
              NearestSimilarity(found.to_input, a->pyramid[0].size()),
              cv::Matx23d(1, 0, 0, 0, 1, 0),
              a->pyramid[0].size()) > kNearlyStillLinkMotion;
      lock.lock();
      const bool starts_moving = shows_motion && !moving;
      if (shows_motion) moving = true;
      if (linked) {
        link[i] = found;
        link_state[i] = kLinked;
        // Once the stack moves, every frame whose links are in; from then
        // on, the frames of each new link.
        if (starts_moving)
          for (size_t k = 0; k < frames.size(); ++k)
            ReleaseIfLinked(static_cast<int>(k));
        else
          for (int k : {i, i + 1}) ReleaseIfLinked(k);
      } else {
        link_state[i] = kNotLinked;
      }
    }
  }

  // Stops the linkers; the links they have not reached stay unlinked, the
  // frames they have not kept unkept.
  void StopLinker() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
      for (int i : queue) link_state[i] = kNotLinked;
      queue.clear();
    }
    changed.notify_all();
    for (std::thread& linker : linkers)
      if (linker.joinable()) linker.join();
  }
};

Aligner::Aligner(Motion motion, Encoding encoding, int threads)
    : state_(new State) {
  state_->motion = motion;
  state_->encoding = encoding;
  state_->threads =
      threads > 0
          ? threads
          : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  try {
    for (int i = 0; i < state_->threads; ++i)
      state_->linkers.emplace_back([s = state_] { s->LinkInBackground(); });
  } catch (...) {
    state_->StopLinker();
    delete state_;
    throw;
  }
}

Aligner::~Aligner() {
  state_->StopLinker();
  delete state_;
}

bool Aligner::Moving() const { return state_->moving; }

bool Aligner::AddFrame(int index, const cv::Mat& rgb, const cv::Mat& valid,
                       std::string* error) {
  if (index < 0) {
    *error = FrameMessage(index, "negative index");
    return false;
  }
  if (rgb.empty() || rgb.type() != CV_8UC3 ||
      (!valid.empty() &&
       (valid.type() != CV_8UC1 || valid.size() != rgb.size()))) {
    *error = FrameMessage(index, "colour for alignment is not 8-bit RGB");
    return false;
  }
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->size.empty()) {
    state_->size = rgb.size();
    state_->working = WorkingSize(rgb.size());
  }
  if (rgb.size() != state_->size) {
    *error = FrameMessage(index, "size differs from the other frames");
    return false;
  }
  State& s = *state_;
  if (s.frames.size() <= static_cast<size_t>(index)) {
    s.frames.resize(index + 1);
    s.added.resize(index + 1, 0);
    s.link.resize(index + 1);
    s.link_state.resize(index + 1, State::kNotLinked);
  }
  s.added[index] = 1;
  s.to_keep.push_back({index, rgb, valid});
  s.changed.notify_one();
  return true;
}

bool Aligner::Estimate(int frames, int reference,
                       std::vector<FrameTransform>* out, int* chosen,
                       std::string* error) const {
  State& s = *state_;
  s.StopLinker();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (frames < 1 || static_cast<int>(s.added.size()) < frames) {
    *error = "alignment: not every frame was added";
    return false;
  }
  for (int i = 0; i < frames; ++i)
    if (!s.added[i]) {
      *error = FrameMessage(i, "was not added for alignment");
      return false;
    }
  // The frames the background has not kept are kept now.
  std::vector<State::Unkept> unkept(s.not_kept.begin(), s.not_kept.end());
  unkept.insert(unkept.end(), s.to_keep.begin(), s.to_keep.end());
  ParallelFor(static_cast<int>(unkept.size()), s.threads, [&](int k) {
    s.frames[unkept[k].index] = std::make_shared<const Kept>(
        KeepFrame(unkept[k].rgb, unkept[k].valid, s.encoding));
  });
  s.not_kept.clear();
  s.to_keep.clear();
  if (reference >= frames || reference < -1) {
    *error = "reference frame " + std::to_string(reference) +
             " is not in the stack of " + std::to_string(frames);
    return false;
  }
  // A moving stack lets go of each frame once both its links are in; the
  // last frame has no link after it, so it is kept whole.
  const auto kept = [&](int i) -> const Kept& { return *s.frames[i]; };
  const cv::Size working = s.working;
  const int top = static_cast<int>(kept(frames - 1).pyramid.size()) - 1;

  // Neighbours: link[i] maps frame i's working pixels to frame i+1's; the
  // links the background has not registered are registered now.
  std::vector<Registration> link(s.link.begin(), s.link.begin() + frames - 1);
  ParallelFor(frames - 1, s.threads, [&](int i) {
    if (s.link_state[i] == State::kLinked) return;
    link[i] = Link(kept(i), kept(i + 1), top, s.motion);
  });
  for (int i = 0; i + 1 < frames; ++i) {
    if (link[i].ok) continue;
    // A frame that fails with both of its neighbours, or the first or last
    // frame failing with its one neighbour, is the one at fault; a break in
    // the middle of the stack names the frame after it.
    int culprit = i + 1;
    if (i + 2 < frames && !link[i + 1].ok)
      culprit = i + 1;
    else if (i == 0 && frames > 2)
      culprit = 0;
    *error =
        FrameMessage(culprit, "shares no detail with frame " +
                                  std::to_string(culprit == i ? i + 1 : i) +
                                  ", cannot be aligned");
    return false;
  }
  if (s.motion == Motion::kSimilarity)
    for (Registration& l : link)
      l.to_input = NearestSimilarity(l.to_input, working);

  // A stack whose neighbours all agree to within kStillLinkMotion is
  // registered already (a microscope's z-stack, a tethered rig): what the
  // chain would add up to there is the estimates' own error, so every frame
  // keeps its pixels. Defocus moves no edge only in the encoding in which it
  // blurred: linear light for a camera, but a stack may have been blurred
  // in encoded values (or be linear data taken as encoded); the other
  // encoding shows registered frames moving by up to a tenth of a pixel.
  // So a stack is still if its links are in either encoding.
  // Measured on the links' similarities: an affine link's shear and
  // uneven scale carry more of the estimates' error than of any motion.
  auto largest = [&](const std::vector<cv::Matx23d>& links) {
    double most = 0;
    for (const cv::Matx23d& l : links)
      most = std::max(
          most, LargestCornerChange(NearestSimilarity(l, working),
                                    cv::Matx23d(1, 0, 0, 0, 1, 0), working));
    return most;
  };
  std::vector<cv::Matx23d> linear_links;
  for (const Registration& l : link) linear_links.push_back(l.to_input);
  const double linear_motion = largest(linear_links);
  bool still = linear_motion <= kStillLinkMotion;
  // A stack the background found moving has let go of what the tests below
  // use; its links say the same.
  const bool nearly_still =
      !still && linear_motion <= kNearlyStillLinkMotion && !s.moving;
  if (nearly_still) {
    std::vector<cv::Matx23d> encoded_links = linear_links;
    std::vector<bool> registered(frames - 1, false);
    ParallelFor(frames - 1, s.threads, [&](int i) {
      const cv::Mat none;
      const Kept &a = kept(i), &b = kept(i + 1);
      encoded_links[i] = NearestSimilarity(encoded_links[i], working);
      registered[i] = std::isfinite(
          RegisterLevel<uchar>(a.encoded, a.valid.empty() ? none : a.valid[0],
                               b.encoded, b.valid.empty() ? none : b.valid[0],
                               Motion::kSimilarity, &encoded_links[i]));
    });
    still = std::all_of(registered.begin(), registered.end(),
                        [](bool r) { return r; }) &&
            largest(encoded_links) <= kStillLinkMotion;
  }
  if (!still && nearly_still) {
    // Or if no link explains the differences between its frames better than
    // leaving them as they are: what defocus biases a link by is no motion.
    std::vector<bool> explains(frames - 1, true);
    ParallelFor(frames - 1, s.threads, [&](int i) {
      const cv::Mat none;
      const Kept &a = kept(i), &b = kept(i + 1);
      const int level = std::min(1, top);
      const cv::Mat &a_valid = a.valid.empty() ? none : a.valid[level],
                    &b_valid = b.valid.empty() ? none : b.valid[level];
      cv::Matx23d as_is(1, 0, 0, 0, 1, 0);
      cv::Matx23d moved = NearestSimilarity(link[i].to_input, working);
      if (level > 0) moved = ToCoarser(moved);
      const double r_as_is =
          RegisterLevel<uint16_t>(a.pyramid[level], a_valid, b.pyramid[level],
                                  b_valid, Motion::kSimilarity, &as_is, 1);
      const double r_moved =
          RegisterLevel<uint16_t>(a.pyramid[level], a_valid, b.pyramid[level],
                                  b_valid, Motion::kSimilarity, &moved, 1);
      // The residual after the best gain and offset is the template's
      // variance times 1 - r^2.
      explains[i] = !(std::isfinite(r_as_is) && std::isfinite(r_moved) &&
                      1 - r_as_is * r_as_is <=
                          kMotionResidualRatio * (1 - r_moved * r_moved));
    });
    still = std::none_of(explains.begin(), explains.end(),
                         [](bool e) { return e; });
  }
  // The chain from frame 0, then the reference.
  std::vector<cv::Matx23d> from_first{cv::Matx23d(1, 0, 0, 0, 1, 0)};
  for (const cv::Matx23d& l : linear_links)
    from_first.push_back(ChainStep(from_first.back(), l));
  auto relative = [&](int r) { return Relative(from_first, r); };
  int r = reference;
  if (r < 0 && still) r = 0;
  if (r < 0) {
    // Of the frames whose geometry the others cover nearly as much as the
    // best (with focus breathing, those of the narrowest field of view), the
    // one nearest the middle of the stack: its chains to the others are the
    // shortest, so the links' errors add up least.
    std::vector<long long> area(frames);
    for (int c = 0; c < frames; ++c) {
      std::vector<FrameTransform> t(frames);
      const std::vector<cv::Matx23d> m = relative(c);
      for (int i = 0; i < frames; ++i) t[i].to_frame = m[i];
      area[c] = Covered(t, working).area();
    }
    const long long best = *std::max_element(area.begin(), area.end());
    const double middle = (frames - 1) / 2.0;
    for (int c = 0; c < frames; ++c)
      if (area[c] >= kCoveredShare * best &&
          (r < 0 || std::fabs(c - middle) < std::fabs(r - middle)))
        r = c;
  }
  const std::vector<cv::Matx23d> to_frame = relative(r);
  out->assign(frames, FrameTransform());
  if (!still)
    for (int i = 0; i < frames; ++i)
      if (i != r) (*out)[i] = s.FullSize(to_frame[i]);
  *chosen = r;
  return true;
}

size_t Aligner::KeptBytes(cv::Size size, bool masked) {
  // As KeepFrame makes them: the finest level in the frame's own values, 16
  // bits a pixel at every level, and a byte a pixel of mask at every level.
  cv::Size level = WorkingSize(size);
  size_t bytes = level.area();
  for (;;) {
    bytes += level.area() * (sizeof(uint16_t) + (masked ? 1 : 0));
    if (std::max(level.width, level.height) <= kCoarsestSide) break;
    level = cv::Size((level.width + 1) / 2, (level.height + 1) / 2);
  }
  return bytes;
}

bool Aligner::IsStill(const FrameTransform& transform) {
  for (double motion : transform.corner_motion)
    if (!(motion <= kStillCornerMotion)) return false;
  return true;
}

void Aligner::Warp(const cv::Mat& frame, const FrameTransform& transform,
                   cv::Size size, cv::Mat* warped, cv::Mat* valid) {
  warped->create(size, frame.type());
  valid->create(size, CV_8UC1);
  // What warpAffine computes, but in bands of kWarpRows rows on every
  // thread: warpAffine spreads a frame of a few megapixels over only a few.
  const FrameWarp warp(frame, transform, size);
  const int bands = (size.height + kWarpRows - 1) / kWarpRows;
  cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
    for (int band = range.start; band < range.end; ++band) {
      const int top = band * kWarpRows;
      const int bottom = std::min(size.height, top + kWarpRows);
      cv::Mat rows = warped->rowRange(top, bottom);
      cv::Mat rows_valid = valid->rowRange(top, bottom);
      warp.Rows(top, bottom, &rows, &rows_valid);
    }
  });
}

FrameWarp::FrameWarp(const cv::Mat& frame, const FrameTransform& transform,
                     cv::Size size)
    : frame_(frame),
      to_frame_(transform.to_frame),
      size_(size),
      columns_(CoveredColumns({transform.to_frame}, frame.size(), size)) {
  if (frame.channels() == 4) {
    // Transparent where any of the four source pixels nearest the point is.
    std::vector<cv::Mat> planes;
    cv::split(frame, planes);
    opaque_ = planes[3] != 0;
  }
}

bool FrameWarp::Covered(cv::Point p) const {
  // Where the source point lies within the frame's pixel centres.
  return p.x >= columns_[p.y][0] && p.x <= columns_[p.y][1];
}

void FrameWarp::Remap(const cv::Mat& map, const cv::Mat& fraction,
                      cv::Mat* resampled, cv::Mat* opaque) const {
  // warpAffine remaps blocks of the result through such maps, and remap's
  // value at a point depends on its map entry alone.
  cv::remap(frame_, *resampled, map, fraction, cv::INTER_LANCZOS4,
            cv::BORDER_REPLICATE);
  if (opaque_.empty()) {
    opaque->release();
    return;
  }
  cv::Mat warped_opaque;
  cv::remap(opaque_, warped_opaque, map, fraction, cv::INTER_LINEAR,
            cv::BORDER_CONSTANT, cv::Scalar(0));
  *opaque = warped_opaque == 255;
}

void FrameWarp::Rows(int first, int last, cv::Mat* warped,
                     cv::Mat* valid) const {
  cv::Mat map(last - first, size_.width, CV_16SC2);
  cv::Mat fraction(last - first, size_.width, CV_16UC1);
  valid->create(last - first, size_.width, CV_8UC1);
  for (int y = first; y < last; ++y) {
    cv::Vec2s* pixel = map.ptr<cv::Vec2s>(y - first);
    uint16_t* part = fraction.ptr<uint16_t>(y - first);
    uchar* row = valid->ptr<uchar>(y - first);
    for (int x = 0; x < size_.width; ++x) {
      const FixedPoint f = WarpAffineMapOf(to_frame_, {x, y});
      pixel[x] = f.pixel;
      part[x] = f.fraction;
      row[x] = Covered({x, y}) ? 255 : 0;
    }
  }
  cv::Mat opaque;
  Remap(map, fraction, warped, &opaque);
  if (!opaque.empty()) *valid &= opaque;
}

void FrameWarp::Sample(const std::vector<cv::Point>& points, cv::Mat* samples,
                       std::vector<char>* valid) const {
  const int count = static_cast<int>(points.size());
  valid->assign(count, 0);
  if (count == 0) {
    samples->release();
    return;
  }
  // remap takes maps of fewer than 2^15 columns: the points go in rows of
  // kPointsPerRow.
  const int rows = (count + kPointsPerRow - 1) / kPointsPerRow;
  cv::Mat map(rows, kPointsPerRow, CV_16SC2, cv::Scalar::all(0));
  cv::Mat fraction(rows, kPointsPerRow, CV_16UC1, cv::Scalar(0));
  for (int k = 0; k < count; ++k) {
    const FixedPoint f = WarpAffineMapOf(to_frame_, points[k]);
    map.at<cv::Vec2s>(k / kPointsPerRow, k % kPointsPerRow) = f.pixel;
    fraction.at<uint16_t>(k / kPointsPerRow, k % kPointsPerRow) = f.fraction;
  }
  cv::Mat resampled, opaque;
  Remap(map, fraction, &resampled, &opaque);
  // One sample a row.
  *samples = resampled.reshape(frame_.channels(), rows * kPointsPerRow)
                 .rowRange(0, count)
                 .clone();
  if (!opaque.empty()) opaque = opaque.reshape(1, rows * kPointsPerRow);
  for (int k = 0; k < count; ++k)
    (*valid)[k] =
        Covered(points[k]) && (opaque.empty() || opaque.at<uchar>(k) != 0);
}

cv::Rect Aligner::Covered(const std::vector<FrameTransform>& transforms,
                          cv::Size size) {
  std::vector<cv::Matx23d> maps;
  for (const FrameTransform& t : transforms) maps.push_back(t.to_frame);
  const std::vector<cv::Vec2i> rows = CoveredColumns(maps, size, size);
  // The covered region is convex: for each first row, widen downwards while
  // the shared interval stays non-empty.
  cv::Rect best;
  long long best_area = 0;
  for (int y0 = 0; y0 < size.height; ++y0) {
    int lo = rows[y0][0], hi = rows[y0][1];
    for (int y1 = y0; y1 < size.height && lo <= hi; ++y1) {
      lo = std::max(lo, rows[y1][0]);
      hi = std::min(hi, rows[y1][1]);
      if (lo > hi) break;
      const long long area = (hi - lo + 1LL) * (y1 - y0 + 1);
      if (area > best_area) {
        best_area = area;
        best = cv::Rect(lo, y0, hi - lo + 1, y1 - y0 + 1);
      }
    }
  }
  return best;
}

}  // namespace edof_stack
