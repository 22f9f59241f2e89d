// SPDX-License-Identifier: Apache-2.0
// Lanes are pixels side by side. A target with fewer lanes than
// kMomentLanes takes a row in parts, part k summing the lanes k * lanes ..
// (k + 1) * lanes - 1 of the sums, so that each lane sums the same pixels in
// the same order on every target.
#undef HWY_TARGET_INCLUDE
// Highway's foreach_target.h includes this path again for each target it compiles, so the code
// between HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE is built once per instruction set, each in
// its own HWY_NAMESPACE. The path must keep naming this very file.
#define HWY_TARGET_INCLUDE "alignment/registration_moments.cpp"
#include "alignment/registration_moments.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace edof_stack {
namespace alignment {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::CappedTag<double, kMomentLanes>;

// The lanes of a sum added in order.
double LaneTotal(const double* lanes) {
  // Floating-point addition is not associative, so the lanes are added one by one from the first;
  // a horizontal sum by vector halves could round differently from target to target.
  double total = lanes[0];
  for (int k = 1; k < kMomentLanes; ++k) total = total + lanes[k];
  return total;
}

// Overwrites `out` with the moments of one row. The unweighted form leaves out the division per
// pixel and the nine gradient products, as RegisterLevelOf reads the normal sums only once its
// model is weighted. An empty row gives zeros.
template <bool kWeighted>
void SumRowMomentsOf(const MomentRow& row, const ResidualWeights& weights,
                     RowMoments* out) {
  const D d;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const auto one = hn::Set(d, 1.0);
  const auto gain = hn::Set(d, weights.gain);
  const auto mean_t = hn::Set(d, weights.mean_t);
  const auto mean_w = hn::Set(d, weights.mean_w);
  const auto inverse_spread = hn::Set(d, weights.inverse_spread);
  // The lanes of each sum, in the order of RowMoments.
  HWY_ALIGN double sums[27][kMomentLanes];
  // With two lanes, part 0 takes pixels 0 and 1, then kMomentLanes and kMomentLanes + 1, and so
  // on. Loads are of whole vectors, so a count that is no multiple of kMomentLanes needs readable
  // padding, with zero counts to keep it out of the sums.
  for (int part = 0; part < kMomentLanes; part += lanes) {
    auto n = hn::Zero(d), st = n, sw = n, stt = n, sww = n, stw = n;
    auto xw0 = n, xw1 = n, xt0 = n, xt1 = n, x10 = n, x11 = n;
    auto yw0 = n, yw1 = n, yt0 = n, yt1 = n, y10 = n, y11 = n;
    auto xx0 = n, xx1 = n, xx2 = n, xy0 = n, xy1 = n, xy2 = n;
    auto yy0 = n, yy1 = n, yy2 = n;
    for (int i = part; i < row.count; i += kMomentLanes) {
      const auto t = hn::LoadU(d, row.t + i), w = hn::LoadU(d, row.w + i);
      const auto u = hn::LoadU(d, row.u + i);
      const auto gx = hn::LoadU(d, row.gx + i), gy = hn::LoadU(d, row.gy + i);
      auto c = hn::LoadU(d, row.counts + i);
      // Cauchy's weight multiplies the count, so a pixel of count zero stays out. With gain 0.5, w
      // 20 above its mean and t 4 above its own, e is 6; an inverse_spread of 1/36 then halves the
      // count.
      if (kWeighted) {
        const auto e =
            hn::Sub(hn::Mul(gain, hn::Sub(w, mean_w)), hn::Sub(t, mean_t));
        c = hn::Mul(
            c,
            hn::Div(one, hn::Add(one, hn::Mul(hn::Mul(e, e), inverse_spread))));
      }
      // Products and sums are kept apart throughout: a fused multiply-add rounds once instead of
      // twice, and would change the last bits on targets that have it.
      const auto ct = hn::Mul(c, t), cw = hn::Mul(c, w);
      n = hn::Add(n, c);
      st = hn::Add(st, ct);
      sw = hn::Add(sw, cw);
      stt = hn::Add(stt, hn::Mul(ct, t));
      sww = hn::Add(sww, hn::Mul(cw, w));
      stw = hn::Add(stw, hn::Mul(ct, w));
      const auto cgx = hn::Mul(c, gx), cgy = hn::Mul(c, gy);
      // The last digit of each sum's name is the power of u in it; q carries the product from one
      // power to the next.
      auto q = hn::Mul(cgx, w);
      xw0 = hn::Add(xw0, q);
      xw1 = hn::Add(xw1, hn::Mul(q, u));
      q = hn::Mul(cgx, t);
      xt0 = hn::Add(xt0, q);
      xt1 = hn::Add(xt1, hn::Mul(q, u));
      x10 = hn::Add(x10, cgx);
      x11 = hn::Add(x11, hn::Mul(cgx, u));
      q = hn::Mul(cgy, w);
      yw0 = hn::Add(yw0, q);
      yw1 = hn::Add(yw1, hn::Mul(q, u));
      q = hn::Mul(cgy, t);
      yt0 = hn::Add(yt0, q);
      yt1 = hn::Add(yt1, hn::Mul(q, u));
      y10 = hn::Add(y10, cgy);
      y11 = hn::Add(y11, hn::Mul(cgy, u));
      // The weights change with each step, so the gradient products must be summed again with
      // them. Two factors at most linear in u make powers up to two.
      if (kWeighted) {
        q = hn::Mul(cgx, gx);
        xx0 = hn::Add(xx0, q);
        q = hn::Mul(q, u);
        xx1 = hn::Add(xx1, q);
        xx2 = hn::Add(xx2, hn::Mul(q, u));
        q = hn::Mul(cgx, gy);
        xy0 = hn::Add(xy0, q);
        q = hn::Mul(q, u);
        xy1 = hn::Add(xy1, q);
        xy2 = hn::Add(xy2, hn::Mul(q, u));
        q = hn::Mul(cgy, gy);
        yy0 = hn::Add(yy0, q);
        q = hn::Mul(q, u);
        yy1 = hn::Add(yy1, q);
        yy2 = hn::Add(yy2, hn::Mul(q, u));
      }
    }
    int k = 0;
    // The order of this list is what the index arithmetic below relies on. Store needs aligned
    // addresses, which hold because `sums` is aligned and `part` is a multiple of the lanes.
    for (const auto& sum :
         {n,   st,  sw,  stt, sww, stw, xw0, xw1, xt0, xt1, x10, x11, yw0, yw1,
          yt0, yt1, y10, y11, xx0, xx1, xx2, xy0, xy1, xy2, yy0, yy1, yy2})
      hn::Store(sum, d, sums[k++] + part);
  }
  out->n = LaneTotal(sums[0]);
  out->st = LaneTotal(sums[1]);
  out->sw = LaneTotal(sums[2]);
  out->stt = LaneTotal(sums[3]);
  out->sww = LaneTotal(sums[4]);
  out->stw = LaneTotal(sums[5]);
  // Indices are gradient (gx, gy), factor (w, t, one) and power of u: gradient[1][2][1] is
  // sums[17], y11.
  for (int g = 0; g < 2; ++g)
    for (int f = 0; f < 3; ++f)
      for (int p = 0; p < 2; ++p)
        out->gradient[g][f][p] = LaneTotal(sums[6 + 6 * g + 2 * f + p]);
  // Pairs are xx, xy, yy: normal[1][2] is sums[23], xy2. Unweighted, these entries are set to
  // zero, not left as they were.
  for (int pair = 0; pair < 3; ++pair)
    for (int p = 0; p < 3; ++p)
      out->normal[pair][p] = kWeighted ? LaneTotal(sums[18 + 3 * pair + p]) : 0;
}

void SumRowMomentsImpl(const MomentRow& row, const ResidualWeights& weights,
                       RowMoments* out) {
  if (weights.weighted)
    SumRowMomentsOf<true>(row, weights, out);
  else
    SumRowMomentsOf<false>(row, weights, out);
}

// The same nine products as in the weighted pass, but with the plain counts; t and w are not read.
// The result replaces what `normal` held, so adding up rows is left to the caller.
void SumNormalMomentsImpl(const MomentRow& row, double normal[3][3]) {
  const D d;
  const int lanes = static_cast<int>(hn::Lanes(d));
  HWY_ALIGN double sums[9][kMomentLanes];
  for (int part = 0; part < kMomentLanes; part += lanes) {
    auto xx0 = hn::Zero(d), xx1 = xx0, xx2 = xx0, xy0 = xx0, xy1 = xx0,
         xy2 = xx0, yy0 = xx0, yy1 = xx0, yy2 = xx0;
    for (int i = part; i < row.count; i += kMomentLanes) {
      const auto u = hn::LoadU(d, row.u + i);
      const auto gx = hn::LoadU(d, row.gx + i), gy = hn::LoadU(d, row.gy + i);
      const auto c = hn::LoadU(d, row.counts + i);
      const auto cgx = hn::Mul(c, gx), cgy = hn::Mul(c, gy);
      auto q = hn::Mul(cgx, gx);
      xx0 = hn::Add(xx0, q);
      q = hn::Mul(q, u);
      xx1 = hn::Add(xx1, q);
      xx2 = hn::Add(xx2, hn::Mul(q, u));
      q = hn::Mul(cgx, gy);
      xy0 = hn::Add(xy0, q);
      q = hn::Mul(q, u);
      xy1 = hn::Add(xy1, q);
      xy2 = hn::Add(xy2, hn::Mul(q, u));
      q = hn::Mul(cgy, gy);
      yy0 = hn::Add(yy0, q);
      q = hn::Mul(q, u);
      yy1 = hn::Add(yy1, q);
      yy2 = hn::Add(yy2, hn::Mul(q, u));
    }
    int k = 0;
    for (const auto& sum : {xx0, xx1, xx2, xy0, xy1, xy2, yy0, yy1, yy2})
      hn::Store(sum, d, sums[k++] + part);
  }
  for (int pair = 0; pair < 3; ++pair)
    for (int p = 0; p < 3; ++p) normal[pair][p] = LaneTotal(sums[3 * pair + p]);
}

}  // namespace HWY_NAMESPACE
}  // namespace alignment
}  // namespace edof_stack
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace edof_stack {
namespace alignment {

// The tables of per-target functions must be defined once, hence under HWY_ONCE; the dispatch
// picks the entry for the CPU at run time.
HWY_EXPORT(SumRowMomentsImpl);
HWY_EXPORT(SumNormalMomentsImpl);

void SumRowMoments(const MomentRow& row, const ResidualWeights& weights,
                   RowMoments* out) {
  HWY_DYNAMIC_DISPATCH(SumRowMomentsImpl)(row, weights, out);
}

void SumNormalMoments(const MomentRow& row, double normal[3][3]) {
  HWY_DYNAMIC_DISPATCH(SumNormalMomentsImpl)(row, normal);
}

}  // namespace alignment
}  // namespace edof_stack
#endif  // HWY_ONCE
