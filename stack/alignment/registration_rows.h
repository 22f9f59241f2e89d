// SPDX-License-Identifier: Apache-2.0
// The passes over one template row that a registration step makes, in
// SIMD for every target that Highway compiles: the template's values and
// gradients, the input sampled at the row's points, and the sums of the
// step. Each pixel's steepest-descent vector is a combination of its
// gradient (gx, gy) times 1, u and v (its centred column and row), and v is
// one number for the whole row: so a row is summed as moments of the
// gradient in u alone, which the caller turns into the step's sums with the
// row's v, whatever the motion.
//
// Values are computed as the scalar code would, each product and sum
// rounded (never a fused multiply-add). Pixel i of a row adds to lane
// i % kMomentLanes of each sum, and the lanes are added in order at the
// end: every target gives the same bits.
#ifndef EDOF_STACK_ALIGNMENT_REGISTRATION_ROWS_H_
#define EDOF_STACK_ALIGNMENT_REGISTRATION_ROWS_H_

#include <cstddef>
#include <cstdint>

namespace edof_stack {
namespace alignment {

// A level of 8 or 16 bits a pixel, with its valid mask (null if every
// pixel has data), as cv::Mat holds them.
struct LevelRows {
  const uint8_t* data;
  size_t step;  // bytes
  int bytes;    // of a pixel, 1 or 2
  int width, height;
  const uint8_t* valid;
  size_t valid_step;

  const uint8_t* Row(int y) const { return data + y * step; }
};

// Template row y's pixels x = first .. first + count - 1 (all with a
// neighbour either side, and y one above and below): counts[i] 1 where the
// pixel has data, else 0; t[i] its value; gx[i], gy[i] its central
// differences. Returns whether any has data.
bool TemplateRow(const LevelRows& t, int y, int first, int count,
                 double* counts, double* tv, double* gx, double* gy);

// The input bilinearly sampled at the points m (x, y) of the pixels
// x = first .. first + count - 1 of template row y, m a 2 x 3 map in row
// order, into w[i]: pixels whose counts[i] is 1 keep it if their point
// lies within the input and its four neighbours have data, and count no
// longer otherwise (counts[i] and w[i] 0).
void SampleRow(const LevelRows& in, const double* m, int y, int first,
               int count, double* counts, double* w);

// Lanes of every sum, the most doubles of any target's vector.
constexpr int kMomentLanes = 8;

// One template row beside the input's values at its pixels' points, `count`
// values each (a multiple of kMomentLanes: the row is padded with pixels
// that do not count).
struct MomentRow {
  const double* counts;  // 1 where the pixel counts, 0 elsewhere
  const double* t;       // template value
  const double* gx;      // template gradient, central differences
  const double* gy;
  const double* u;  // the column, centred and scaled
  const double* w;  // the input's value at the pixel's point; finite
  int count;
};

// How much a pixel counts, from its residual after the gain and offset of
// the step before: 1 / (1 + e^2 inverse_spread), with
// e = gain (w - mean_w) - (t - mean_t); every pixel 1 when not weighted.
struct ResidualWeights {
  bool weighted = false;
  double gain = 1, mean_t = 0, mean_w = 0, inverse_spread = 0;
};

// A row's sums, each pixel weighted by c (its count times its weight).
struct RowMoments {
  // sum c, c t, c w, c t t, c w w, c t w
  double n = 0, st = 0, sw = 0, stt = 0, sww = 0, stw = 0;
  // [gx, gy][times w, t, 1][times 1, u]: sum c g f u^p
  double gradient[2][3][2] = {};
  // [gx gx, gx gy, gy gy][times 1, u, u^2]; only when weighted
  double normal[3][3] = {};
};

// The sums of `row` weighted by `weights`.
void SumRowMoments(const MomentRow& row, const ResidualWeights& weights,
                   RowMoments* out);

// The unweighted normal moments alone (row.w unused): sum counts g g u^p.
void SumNormalMoments(const MomentRow& row, double normal[3][3]);

}  // namespace alignment
}  // namespace edof_stack

#endif  // EDOF_STACK_ALIGNMENT_REGISTRATION_ROWS_H_
