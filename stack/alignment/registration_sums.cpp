// SPDX-License-Identifier: Apache-2.0
// Each row is taken to buffers of doubles (the template's values and
// gradients, the input's values at the points, whether each pixel counts)
// and summed as moments in SIMD (registration_moments.h); the moments and
// the row's v make the row's sums for the motion asked for.
#include "alignment/registration_sums.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "worker_pool.h"

namespace edof_stack {
namespace alignment {

namespace {

// Registration sums run in blocks of this many rows, each on a thread.
constexpr int kSumRows = 8;
// Template pixels within this share of the level's long side of its border
// are left out: the pixels that a registration compares must not change as
// its estimate moves, or it moves the estimate towards the pixels whose
// leaving raises the correlation. On motionless sweeps, drift about 40 %
// smaller with 0.05 than with the whole template.
constexpr double kBorderShare = 0.05;

// A part of a steepest-descent component: sign g u^u_power v^v_power, with
// g the gradient's x (0) or y (1) part.
struct Term {
  int gradient, u_power, v_power;
  double sign;
};
struct Component {
  int terms;
  Term term[2];
};
constexpr Component kSimilarity[4] = {
    {2, {{0, 1, 0, 1}, {1, 0, 1, 1}}},                   // gx u + gy v
    {2, {{1, 1, 0, 1}, {0, 0, 1, -1}}},                  // gy u - gx v
    {1, {{0, 0, 0, 1}}},                                 // gx
    {1, {{1, 0, 0, 1}}}};                                // gy
constexpr Component kAffine[6] = {{1, {{0, 1, 0, 1}}},   // gx u
                                  {1, {{0, 0, 1, 1}}},   // gx v
                                  {1, {{1, 1, 0, 1}}},   // gy u
                                  {1, {{1, 0, 1, 1}}},   // gy v
                                  {1, {{0, 0, 0, 1}}},   // gx
                                  {1, {{1, 0, 0, 1}}}};  // gy

template <int K>
const Component* Components() {
  return K == 4 ? kSimilarity : kAffine;
}

double Power(double v, int p) { return p == 0 ? 1 : p == 1 ? v : v * v; }

// sum c f sd over the row, f the factor `factor` of RowMoments::gradient.
double GradientSum(const Component& sd, const RowMoments& r, int factor,
                   double v) {
  double sum = 0;
  for (int k = 0; k < sd.terms; ++k) {
    const Term& t = sd.term[k];
    sum += t.sign * Power(v, t.v_power) *
           r.gradient[t.gradient][factor][t.u_power];
  }
  return sum;
}

// sum c sd_a sd_b over the row, from the moments `normal` (as
// RowMoments::normal).
double NormalSum(const Component& a, const Component& b,
                 const double (&normal)[3][3], double v) {
  double sum = 0;
  for (int i = 0; i < a.terms; ++i)
    for (int j = 0; j < b.terms; ++j) {
      const Term &s = a.term[i], &t = b.term[j];
      sum += s.sign * t.sign * Power(v, s.v_power + t.v_power) *
             normal[s.gradient + t.gradient][s.u_power + t.u_power];
    }
  return sum;
}

// A block's buffers for one row of the template's inner columns, padded to
// a multiple of kMomentLanes with pixels that do not count.
class RowBuffers {
 public:
  RowBuffers(int columns, const double* u)
      : padded_((columns + kMomentLanes - 1) / kMomentLanes * kMomentLanes),
        data_(4 * static_cast<size_t>(padded_), 0.0),
        w_(static_cast<size_t>(padded_), 0.0) {
    row_ = {data_.data(),
            data_.data() + padded_,
            data_.data() + 2 * padded_,
            data_.data() + 3 * padded_,
            u,
            w_.data(),
            padded_};
  }
  const MomentRow& row() const { return row_; }
  double* counts() { return data_.data(); }
  double* t() { return data_.data() + padded_; }
  double* gx() { return data_.data() + 2 * padded_; }
  double* gy() { return data_.data() + 3 * padded_; }
  double* w() { return w_.data(); }

 private:
  int padded_;
  std::vector<double> data_, w_;
  MomentRow row_;
};

// The columns that count, [border, cols - border), in coordinates u.
std::vector<double> ColumnsU(cv::Size size) {
  const TemplateFrame frame = TemplateFrameOf(size);
  const int border = TemplateBorder(size);
  const int columns = std::max(0, size.width - 2 * border);
  std::vector<double> u(
      (columns + kMomentLanes - 1) / kMomentLanes * kMomentLanes, 0.0);
  for (int i = 0; i < columns; ++i)
    u[i] = (border + i - frame.cx) * frame.inverse_l;
  return u;
}

// Template row y's values, gradients and data into `b`; whether any of its
// pixels counts.
template <typename Pixel>
bool TemplateRow(const cv::Mat& t, const cv::Mat& t_valid, int y, int border,
                 RowBuffers* b) {
  const Pixel* up = t.ptr<Pixel>(y - 1);
  const Pixel* row = t.ptr<Pixel>(y);
  const Pixel* down = t.ptr<Pixel>(y + 1);
  const uchar* valid = t_valid.empty() ? nullptr : t_valid.ptr<uchar>(y);
  double *counts = b->counts(), *tv = b->t(), *gx = b->gx(), *gy = b->gy();
  bool any = false;
  for (int x = border, i = 0; x + border < t.cols; ++x, ++i) {
    const bool counts_here = !valid || valid[x];
    any = any || counts_here;
    counts[i] = counts_here ? 1 : 0;
    tv[i] = static_cast<double>(row[x]);
    gx[i] = 0.5 * (row[x + 1] - row[x - 1]);
    gy[i] = 0.5 * (down[x] - up[x]);
  }
  return any;
}

// The input at the points of template row y under `m` into b->w(); the
// pixels whose point is outside the input or lacks data no longer count.
template <typename Pixel>
void SampleRow(const cv::Mat& in, const cv::Mat& in_valid, const cv::Matx23d& m,
               int y, int border, int columns, RowBuffers* b) {
  const int w = in.cols, h = in.rows;
  const double bx = m(0, 1) * y + m(0, 2), by = m(1, 1) * y + m(1, 2);
  double *counts = b->counts(), *wv = b->w();
  for (int i = 0; i < columns; ++i) {
    wv[i] = 0;
    if (!counts[i]) continue;
    const int x = border + i;
    const double px = m(0, 0) * x + bx;
    const double py = m(1, 0) * x + by;
    counts[i] = 0;
    if (!(px >= 0 && py >= 0 && px <= w - 1 && py <= h - 1)) continue;
    // Truncation is the floor here: the point is not negative.
    const int ix = static_cast<int>(px), iy = static_cast<int>(py);
    // A point on the last row or column takes it with weight one.
    const int jx = std::min(ix + 1, w - 1), jy = std::min(iy + 1, h - 1);
    if (!in_valid.empty() &&
        !(in_valid.at<uchar>(iy, ix) && in_valid.at<uchar>(iy, jx) &&
          in_valid.at<uchar>(jy, ix) && in_valid.at<uchar>(jy, jx)))
      continue;
    const double ax = px - ix, ay = py - iy;
    const Pixel* r0 = in.ptr<Pixel>(iy);
    const Pixel* r1 = in.ptr<Pixel>(jy);
    const double top = r0[ix] + ax * (r0[jx] - r0[ix]);
    const double bottom = r1[ix] + ax * (r1[jx] - r1[ix]);
    wv[i] = top + ay * (bottom - top);
    counts[i] = 1;
  }
}

// Runs row(y, buffers) for the template's inner rows 1 .. rows - 2 in
// blocks of kSumRows, on the pool that runs the registration
// (RunOnCallersPool), and adds the rows' sums in row order: the total does
// not depend on the threads. Rows within the border add nothing.
template <typename Sums, typename Row>
Sums SumRows(const cv::Mat& t, const Row& row) {
  const int rows = t.rows, border = TemplateBorder(t.size());
  const int columns = std::max(0, t.cols - 2 * border);
  const std::vector<double> u = ColumnsU(t.size());
  std::vector<Sums> sums(std::max(0, rows - 2));
  const int blocks = (static_cast<int>(sums.size()) + kSumRows - 1) / kSumRows;
  RunOnCallersPool(blocks, [&](int block) {
    RowBuffers buffers(columns, u.data());
    const int first = std::max(border, 1 + block * kSumRows);
    const int end =
        std::min({rows - 1, rows - border, 1 + (block + 1) * kSumRows});
    for (int y = first; y < end; ++y)
      sums[y - 1] = row(y, border, columns, &buffers);
  });
  Sums total{};
  for (const Sums& s : sums) total += s;
  return total;
}

}  // namespace

TemplateFrame TemplateFrameOf(cv::Size size) {
  const double cx = (size.width - 1) / 2.0, cy = (size.height - 1) / 2.0;
  const double l = std::max(1.0, std::max(cx, cy));
  return {cx, cy, 1 / l};
}

int TemplateBorder(cv::Size size) {
  return std::max(1, static_cast<int>(std::lround(
                         kBorderShare * std::max(size.width, size.height))));
}

template <int K>
IterationSums<K>& IterationSums<K>::operator+=(const IterationSums& o) {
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

template <int K>
NormalSums<K>& NormalSums<K>::operator+=(const NormalSums& o) {
  for (int i = 0; i < K; ++i)
    for (int j = i; j < K; ++j) upper[i][j] += o.upper[i][j];
  any = any || o.any;
  return *this;
}

template <typename Pixel, int K>
NormalSums<K> SumNormal(const cv::Mat& t, const cv::Mat& t_valid) {
  const TemplateFrame frame = TemplateFrameOf(t.size());
  return SumRows<NormalSums<K>>(t, [&](int y, int border, int, RowBuffers* b) {
    NormalSums<K> r;
    r.any = TemplateRow<Pixel>(t, t_valid, y, border, b);
    if (!r.any) return r;
    double normal[3][3];
    SumNormalMoments(b->row(), normal);
    const double v = (y - frame.cy) * frame.inverse_l;
    const Component* sd = Components<K>();
    for (int i = 0; i < K; ++i)
      for (int j = i; j < K; ++j)
        r.upper[i][j] = NormalSum(sd[i], sd[j], normal, v);
    return r;
  });
}

template <typename Pixel, int K>
IterationSums<K> SumIteration(const cv::Mat& t, const cv::Mat& t_valid,
                              const cv::Mat& in, const cv::Mat& in_valid,
                              const cv::Matx23d& m,
                              const ResidualWeights& weights) {
  const TemplateFrame frame = TemplateFrameOf(t.size());
  return SumRows<IterationSums<K>>(
      t, [&](int y, int border, int columns, RowBuffers* b) {
        IterationSums<K> r;
        if (!TemplateRow<Pixel>(t, t_valid, y, border, b)) return r;
        SampleRow<Pixel>(in, in_valid, m, y, border, columns, b);
        RowMoments moments;
        SumRowMoments(b->row(), weights, &moments);
        r.n = moments.n;
        r.st = moments.st;
        r.sw = moments.sw;
        r.stt = moments.stt;
        r.sww = moments.sww;
        r.stw = moments.stw;
        const double v = (y - frame.cy) * frame.inverse_l;
        const Component* sd = Components<K>();
        for (int i = 0; i < K; ++i) {
          r.sd_w[i] = GradientSum(sd[i], moments, 0, v);
          r.sd_t[i] = GradientSum(sd[i], moments, 1, v);
          r.sd_sum[i] = GradientSum(sd[i], moments, 2, v);
          if (weights.weighted)
            for (int j = i; j < K; ++j)
              r.normal[i][j] = NormalSum(sd[i], sd[j], moments.normal, v);
        }
        return r;
      });
}

template struct IterationSums<4>;
template struct IterationSums<6>;
template struct NormalSums<4>;
template struct NormalSums<6>;
template NormalSums<4> SumNormal<uchar, 4>(const cv::Mat&, const cv::Mat&);
template NormalSums<6> SumNormal<uchar, 6>(const cv::Mat&, const cv::Mat&);
template NormalSums<4> SumNormal<uint16_t, 4>(const cv::Mat&, const cv::Mat&);
template NormalSums<6> SumNormal<uint16_t, 6>(const cv::Mat&, const cv::Mat&);
#define EDOF_SUM_ITERATION(Pixel, K)                                  \
  template IterationSums<K> SumIteration<Pixel, K>(                   \
      const cv::Mat&, const cv::Mat&, const cv::Mat&, const cv::Mat&, \
      const cv::Matx23d&, const ResidualWeights&);
EDOF_SUM_ITERATION(uchar, 4)
EDOF_SUM_ITERATION(uchar, 6)
EDOF_SUM_ITERATION(uint16_t, 4)
EDOF_SUM_ITERATION(uint16_t, 6)
#undef EDOF_SUM_ITERATION

}  // namespace alignment
}  // namespace edof_stack
