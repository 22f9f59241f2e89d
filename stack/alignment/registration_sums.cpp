// SPDX-License-Identifier: Apache-2.0
// Each row is taken to buffers of doubles (the template's values and
// gradients, the input's values at the points, whether each pixel counts)
// and summed as moments in SIMD (registration_rows.h); the moments and the
// row's v make the row's sums for the motion asked for.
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

// Row buffers hold this many values for `columns` pixels: padded to a
// multiple of kMomentLanes with pixels that do not count.
int Padded(int columns) {
  return (columns + kMomentLanes - 1) / kMomentLanes * kMomentLanes;
}

// A block's buffers for one row of the template's inner columns.
class RowBuffers {
 public:
  RowBuffers(int columns, const double* u)
      : padded_(Padded(columns)), data_(5 * static_cast<size_t>(padded_)) {
    row_ = {counts(), t(), gx(), gy(), u, w(), padded_};
  }
  const MomentRow& row() const { return row_; }
  double* counts() { return data_.data(); }
  double* t() { return data_.data() + padded_; }
  double* gx() { return data_.data() + 2 * padded_; }
  double* gy() { return data_.data() + 3 * padded_; }
  double* w() { return data_.data() + 4 * padded_; }

 private:
  int padded_;
  std::vector<double> data_;  // zero: the padding never changes
  MomentRow row_;
};

// The columns that count, [border, cols - border), in coordinates u.
std::vector<double> ColumnsU(cv::Size size) {
  const TemplateFrame frame = TemplateFrameOf(size);
  const int border = TemplateBorder(size);
  const int columns = std::max(0, size.width - 2 * border);
  std::vector<double> u(Padded(columns));
  for (int i = 0; i < columns; ++i)
    u[i] = (border + i - frame.cx) * frame.inverse_l;
  return u;
}

// A level as the row passes read it.
LevelRows RowsOf(const cv::Mat& level, const cv::Mat& valid) {
  return {level.data,
          level.step,
          static_cast<int>(level.elemSize()),
          level.cols,
          level.rows,
          valid.empty() ? nullptr : valid.data,
          valid.empty() ? size_t{0} : valid.step};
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
    const int first = std::max(border, 1 + block * kSumRows);
    const int end =
        std::min({rows - 1, rows - border, 1 + (block + 1) * kSumRows});
    if (first >= end) return;
    RowBuffers buffers(columns, u.data());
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

template <int K>
NormalSums<K> SumNormal(const cv::Mat& t, const cv::Mat& t_valid) {
  const TemplateFrame frame = TemplateFrameOf(t.size());
  const LevelRows template_rows = RowsOf(t, t_valid);
  return SumRows<NormalSums<K>>(
      t, [&](int y, int border, int columns, RowBuffers* b) {
        NormalSums<K> r;
        r.any = TemplateRow(template_rows, y, border, columns, b->counts(),
                            b->t(), b->gx(), b->gy());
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

template <int K>
IterationSums<K> SumIteration(const cv::Mat& t, const cv::Mat& t_valid,
                              const cv::Mat& in, const cv::Mat& in_valid,
                              const cv::Matx23d& m,
                              const ResidualWeights& weights) {
  const TemplateFrame frame = TemplateFrameOf(t.size());
  const LevelRows template_rows = RowsOf(t, t_valid);
  const LevelRows input_rows = RowsOf(in, in_valid);
  const double map[6] = {m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2)};
  return SumRows<IterationSums<K>>(
      t, [&](int y, int border, int columns, RowBuffers* b) {
        IterationSums<K> r;
        if (!TemplateRow(template_rows, y, border, columns, b->counts(), b->t(),
                         b->gx(), b->gy()))
          return r;
        SampleRow(input_rows, map, y, border, columns, b->counts(), b->w());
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
template NormalSums<4> SumNormal<4>(const cv::Mat&, const cv::Mat&);
template NormalSums<6> SumNormal<6>(const cv::Mat&, const cv::Mat&);
template IterationSums<4> SumIteration<4>(const cv::Mat&, const cv::Mat&,
                                          const cv::Mat&, const cv::Mat&,
                                          const cv::Matx23d&,
                                          const ResidualWeights&);
template IterationSums<6> SumIteration<6>(const cv::Mat&, const cv::Mat&,
                                          const cv::Mat&, const cv::Mat&,
                                          const cv::Matx23d&,
                                          const ResidualWeights&);

}  // namespace alignment
}  // namespace edof_stack
