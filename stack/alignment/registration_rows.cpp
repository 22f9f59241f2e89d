// SPDX-License-Identifier: Apache-2.0
// Lanes are pixels side by side. The input is read as vectors where the
// lanes' points fall on consecutive pixels of one row (transforms near the
// identity, the common case); otherwise each lane's four neighbours are
// read one by one, and interpolated in SIMD alike. A target with fewer lanes
// than kMomentLanes takes a row's sums in parts, part k summing the lanes k *
// lanes .. (k + 1) * lanes - 1, so that each lane sums the same pixels in the
// same order on every target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "alignment/registration_rows.cpp"
#include "alignment/registration_rows.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>

// foreach_target.h includes this file again for each target, so the code from here to
// HWY_AFTER_NAMESPACE is compiled once per target, each time in that target's own HWY_NAMESPACE.
HWY_BEFORE_NAMESPACE();
namespace edof_stack {
namespace alignment {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DFull = hn::ScalableTag<double>;
// The most lanes of any target's vectors.
constexpr int kMaxLanes = HWY_MAX_BYTES / sizeof(double);

// Lanes(DFull) pixels from p on, as doubles.
template <typename Pixel>
hn::Vec<DFull> LoadPixels(const Pixel* p) {
  // The Rebind tags have as many lanes as d, so only Lanes(d) pixels are read, not a full vector
  // of them. Both widenings are exact for 8 and 16 bit pixels.
  const DFull d;
  const hn::Rebind<int32_t, DFull> di;
  const hn::Rebind<Pixel, DFull> dp;
  return hn::PromoteTo(d, hn::PromoteTo(di, hn::LoadU(dp, p)));
}

// Whole vectors first, then the rest pixel by pixel with the same formulas. Values and gradients
// are written for masked pixels too: only counts leaves them out of the sums.
template <typename Pixel>
bool TemplateRowOf(const LevelRows& t, int y, int first, int count,
                   double* counts, double* tv, double* gx, double* gy) {
  const DFull d;
  const int lanes = static_cast<int>(hn::Lanes(d));
  // Rows y - 1 and y + 1 are read without a check, so y must lie in 1 .. height - 2. SumRows keeps
  // to this, as TemplateBorder is at least 1.
  const Pixel* up = reinterpret_cast<const Pixel*>(t.Row(y - 1));
  const Pixel* row = reinterpret_cast<const Pixel*>(t.Row(y));
  const Pixel* down = reinterpret_cast<const Pixel*>(t.Row(y + 1));
  const uint8_t* valid = t.valid ? t.valid + y * t.valid_step : nullptr;
  const auto zero = hn::Zero(d), one = hn::Set(d, 1.0), half = hn::Set(d, 0.5);
  auto any = zero;
  int i = 0;
  // Only whole vectors, so nothing is stored past count: 13 pixels with 4 lanes take vectors at 0,
  // 4 and 8, and pixel 12 falls to the scalar loop.
  for (; i + lanes <= count; i += lanes) {
    const int x = first + i;
    hn::StoreU(LoadPixels(row + x), d, tv + i);
    // The right neighbours of the last vector can reach column first + count, which must still be
    // inside the row.
    hn::StoreU(hn::Mul(half, hn::Sub(LoadPixels(row + x + 1),
                                     LoadPixels(row + x - 1))),
               d, gx + i);
    hn::StoreU(hn::Mul(half, hn::Sub(LoadPixels(down + x), LoadPixels(up + x))),
               d, gy + i);
    // The mask may hold any non-zero byte for data. It becomes exactly 1 here because counts is
    // later multiplied into the sums as a weight.
    const auto c =
        valid ? hn::IfThenElseZero(hn::Ne(LoadPixels(valid + x), zero), one)
              : one;
    // Gathers the lanes of all vectors, so that one test after the loop tells whether any pixel
    // had data.
    any = hn::Max(any, c);
    hn::StoreU(c, d, counts + i);
  }
  bool found = !hn::AllTrue(d, hn::Eq(any, zero));
  for (; i < count; ++i) {
    const int x = first + i;
    const bool counts_here = !valid || valid[x];
    found = found || counts_here;
    counts[i] = counts_here ? 1 : 0;
    tv[i] = static_cast<double>(row[x]);
    // The unsigned pixels are promoted to int before the subtraction, so a difference can be
    // negative: 10 right and 250 left give -120.
    gx[i] = 0.5 * (row[x + 1] - row[x - 1]);
    gy[i] = 0.5 * (down[x] - up[x]);
  }
  return found;
}

bool TemplateRowImpl(const LevelRows& t, int y, int first, int count,
                     double* counts, double* tv, double* gx, double* gy) {
  return t.bytes == 1
             ? TemplateRowOf<uint8_t>(t, y, first, count, counts, tv, gx, gy)
             : TemplateRowOf<uint16_t>(t, y, first, count, counts, tv, gx, gy);
}

// One pixel of SampleRow, its point (px, py) given.
template <typename Pixel>
void SamplePixel(const LevelRows& in, double px, double py, double* counts,
                 double* w) {
  const int width = in.width, height = in.height;
  *w = 0;
  // *w is already 0 here. *counts is then cleared before the tests below and set again only at the
  // end, so each early return leaves both at 0.
  if (!*counts) return;
  *counts = 0;
  // Written as a negated conjunction so that a NaN coordinate, for which every comparison is
  // false, is rejected before the conversion to int. With a width of 10, px = 9 passes and 9.2
  // does not.
  if (!(px >= 0 && py >= 0 && px <= width - 1 && py <= height - 1)) return;
  // Truncation is the floor here: the point is not negative.
  const int ix = static_cast<int>(px), iy = static_cast<int>(py);
  // A point on the last row or column takes it with weight one.
  const int jx = std::min(ix + 1, width - 1);
  const int jy = std::min(iy + 1, height - 1);
  if (in.valid) {
    const uint8_t* v0 = in.valid + iy * in.valid_step;
    const uint8_t* v1 = in.valid + jy * in.valid_step;
    // A neighbour without data rejects the point even where its weight is 0: px = 3 exactly still
    // needs column 4.
    if (!(v0[ix] && v0[jx] && v1[ix] && v1[jx])) return;
  }
  const double ax = px - ix, ay = py - iy;
  const Pixel* r0 = reinterpret_cast<const Pixel*>(in.Row(iy));
  const Pixel* r1 = reinterpret_cast<const Pixel*>(in.Row(jy));
  // Along x in both rows, then along y: with 100 and 120 above and ax = 0.25, top is 105; with a
  // bottom of 113 and ay = 0.5 the value is 109.
  const double top = r0[ix] + ax * (r0[jx] - r0[ix]);
  const double bottom = r1[ix] + ax * (r1[jx] - r1[ix]);
  *w = top + ay * (bottom - top);
  *counts = 1;
}

// counts is both input and output: it comes in as TemplateRow left it and is only ever lowered. A
// vector of points is tested together, its neighbours are fetched by one of two routes, and the
// interpolation is common to both.
template <typename Pixel>
void SampleRowOf(const LevelRows& in, const double* m, int y, int first,
                 int count, double* counts, double* w) {
  const DFull d;
  const hn::Rebind<int32_t, DFull> di;
  const int lanes = static_cast<int>(hn::Lanes(d));
  // The part of the map that is constant along the row. Vector and scalar code both add it to m[0]
  // x or m[3] x in this grouping, so the rounding of a point does not depend on which loop takes
  // it.
  const double bx = m[1] * y + m[2], by = m[4] * y + m[5];
  const auto point = [&](int x, double* px, double* py) {
    *px = m[0] * x + bx;
    *py = m[3] * x + by;
  };
  const auto zero = hn::Zero(d), one = hn::Set(d, 1.0);
  const auto right = hn::Set(d, in.width - 1.0);
  const auto bottom_row = hn::Set(d, in.height - 1.0);
  int i = 0;
  for (; i + lanes <= count; i += lanes) {
    const auto x =
        hn::Add(hn::Set(d, static_cast<double>(first + i)), hn::Iota(d, 0.0));
    const auto px = hn::Add(hn::Mul(hn::Set(d, m[0]), x), hn::Set(d, bx));
    const auto py = hn::Add(hn::Mul(hn::Set(d, m[3]), x), hn::Set(d, by));
    // The same test as in SamplePixel, lane by lane. Ordered comparisons are false for NaN, so
    // such lanes count as outside.
    const auto inside =
        hn::And(hn::And(hn::Gt(hn::LoadU(d, counts + i), zero),
                        hn::And(hn::Ge(px, zero), hn::Ge(py, zero))),
                hn::And(hn::Le(px, right), hn::Le(py, bottom_row)));
    // No pixel needs reading, but both outputs must still be cleared, as counts may hold ones from
    // the template.
    if (hn::AllFalse(d, inside)) {
      hn::StoreU(zero, d, counts + i);
      hn::StoreU(zero, d, w + i);
      continue;
    }
    // Lanes outside read the first pixel, and are left out below.
    const auto pxs = hn::IfThenElse(inside, px, zero);
    const auto pys = hn::IfThenElse(inside, py, zero);
    // DemoteTo truncates towards zero, which is the floor since outside lanes were set to 0 and
    // the others are not negative.
    const auto ixs = hn::DemoteTo(di, pxs), iys = hn::DemoteTo(di, pys);
    const auto ax = hn::Sub(pxs, hn::PromoteTo(d, ixs));
    const auto ay = hn::Sub(pys, hn::PromoteTo(d, iys));
    const int ix = hn::GetLane(ixs), iy = hn::GetLane(iys);
    const int jy = std::min(iy + 1, in.height - 1);
    // The four neighbours of each lane's point, and whether all have data.
    hn::Vec<DFull> a0, a1, b0, b1, data = one;
    // The loads from r0 + 1 and r1 + 1 reach column ix + lanes, hence the bound: with a width of
    // 10 and 4 lanes, ix = 5 reads columns 5 .. 9, while ix = 6 takes the other branch.
    if (hn::AllTrue(d, inside) && ix + lanes <= in.width - 1 &&
        hn::AllTrue(di, hn::Eq(ixs, hn::Iota(di, ix))) &&
        hn::AllTrue(di, hn::Eq(iys, hn::Set(di, iy)))) {
      const Pixel* r0 = reinterpret_cast<const Pixel*>(in.Row(iy)) + ix;
      const Pixel* r1 = reinterpret_cast<const Pixel*>(in.Row(jy)) + ix;
      a0 = LoadPixels(r0);
      a1 = LoadPixels(r0 + 1);
      b0 = LoadPixels(r1);
      b1 = LoadPixels(r1 + 1);
      if (in.valid) {
        const uint8_t* v0 = in.valid + iy * in.valid_step + ix;
        const uint8_t* v1 = in.valid + jy * in.valid_step + ix;
        // The minimum is 0 as soon as one neighbour has no data. Otherwise it is some positive
        // mask value, which is why it is compared with zero below and not with one.
        data = hn::Min(hn::Min(LoadPixels(v0), LoadPixels(v0 + 1)),
                       hn::Min(LoadPixels(v1), LoadPixels(v1 + 1)));
      }
    } else {
      // Sized for the widest vector, as the number of lanes may be known only at run time; aligned
      // for the Store and Load calls.
      HWY_ALIGN int32_t at_x[kMaxLanes], at_y[kMaxLanes];
      HWY_ALIGN double n[4][kMaxLanes], has[kMaxLanes];
      hn::Store(ixs, di, at_x);
      hn::Store(iys, di, at_y);
      for (int k = 0; k < lanes; ++k) {
        const int x0 = at_x[k], y0 = at_y[k];
        // A point on the last row or column takes it with weight one.
        const int x1 = std::min(x0 + 1, in.width - 1);
        const int y1 = std::min(y0 + 1, in.height - 1);
        const Pixel* r0 = reinterpret_cast<const Pixel*>(in.Row(y0));
        const Pixel* r1 = reinterpret_cast<const Pixel*>(in.Row(y1));
        n[0][k] = r0[x0];
        n[1][k] = r0[x1];
        n[2][k] = r1[x0];
        n[3][k] = r1[x1];
        has[k] = 1;
        if (in.valid) {
          const uint8_t* v0 = in.valid + y0 * in.valid_step;
          const uint8_t* v1 = in.valid + y1 * in.valid_step;
          has[k] = v0[x0] && v0[x1] && v1[x0] && v1[x1];
        }
      }
      a0 = hn::Load(d, n[0]);
      a1 = hn::Load(d, n[1]);
      b0 = hn::Load(d, n[2]);
      b1 = hn::Load(d, n[3]);
      data = hn::Load(d, has);
    }
    // The same steps in the same order as SamplePixel. A fused multiply-add would round once
    // instead of twice and could change the last bits.
    const auto top = hn::Add(a0, hn::Mul(ax, hn::Sub(a1, a0)));
    const auto bottom = hn::Add(b0, hn::Mul(ax, hn::Sub(b1, b0)));
    // Drops the lanes that were outside but read pixel (0, 0) in their place, and those with a
    // neighbour lacking data.
    const auto counted = hn::And(inside, hn::Gt(data, zero));
    const auto value = hn::IfThenElseZero(
        counted, hn::Add(top, hn::Mul(ay, hn::Sub(bottom, top))));
    const auto c = hn::IfThenElseZero(counted, one);
    hn::StoreU(c, d, counts + i);
    hn::StoreU(value, d, w + i);
  }
  // The last count % lanes pixels. How many there are depends on the target, so SamplePixel must
  // agree with the vector code.
  for (; i < count; ++i) {
    double px, py;
    point(first + i, &px, &py);
    SamplePixel<Pixel>(in, px, py, counts + i, w + i);
  }
}

void SampleRowImpl(const LevelRows& in, const double* m, int y, int first,
                   int count, double* counts, double* w) {
  if (in.bytes == 1)
    SampleRowOf<uint8_t>(in, m, y, first, count, counts, w);
  else
    SampleRowOf<uint16_t>(in, m, y, first, count, counts, w);
}

using D = hn::CappedTag<double, kMomentLanes>;

// The lanes of a sum added in order.
double LaneTotal(const double* lanes) {
  // Floating-point addition is not associative, so the order is fixed here; a vector reduction may
  // pair the lanes differently from target to target.
  double total = lanes[0];
  for (int k = 1; k < kMomentLanes; ++k) total = total + lanes[k];
  return total;
}

// p, p u and p u u added to m0, m1 and m2, in that order.
template <class V>
HWY_INLINE void AddMomentsInU(V p, V u, V& m0, V& m1, V& m2) {
  // p is a copy, raised by one power of u at a time: p = 2 and u = 3 add 2, 6 and 18.
  m0 = hn::Add(m0, p);
  p = hn::Mul(p, u);
  m1 = hn::Add(m1, p);
  m2 = hn::Add(m2, hn::Mul(p, u));
}

// The normal matrix's moments in u of a pixel of weight c (cgx = c gx,
// cgy = c gy), of the products gx gx, gx gy and gy gy.
template <class V>
HWY_INLINE void AddNormalMoments(V cgx, V cgy, V gx, V gy, V u, V& xx0, V& xx1,
                                 V& xx2, V& xy0, V& xy1, V& xy2, V& yy0, V& yy1,
                                 V& yy2) {
  // The weight c enters each product once, through cgx or cgy; using cgx with cgy would square it.
  AddMomentsInU(hn::Mul(cgx, gx), u, xx0, xx1, xx2);
  AddMomentsInU(hn::Mul(cgx, gy), u, xy0, xy1, xy2);
  AddMomentsInU(hn::Mul(cgy, gy), u, yy0, yy1, yy2);
}

// Each of `sum` into sums[k] + part, k = 0, 1, ... in turn (vectors of
// scalable targets go in no array, nor in a list).
template <class Vec, class... Vecs>
HWY_INLINE void StoreEach(D d, double (*sums)[kMomentLanes], int part,
                          Vec first, Vecs... rest) {
  hn::Store(first, d, sums[0] + part);
  // The recursion stops at the last vector. The position of an argument is the row of sums it
  // lands in.
  if constexpr (sizeof...(rest) > 0) StoreEach(d, sums + 1, part, rest...);
}

// kWeighted is a template argument so that the residual weights and the normal moments drop out of
// the unweighted loop altogether.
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
  // With 4 lanes, part 0 sums pixels 0 .. 3, 8 .. 11 and so on, and part 4 sums 4 .. 7, 12 .. 15;
  // with 8 lanes there is one part. The accumulators start afresh for each part.
  for (int part = 0; part < kMomentLanes; part += lanes) {
    auto n = hn::Zero(d), st = n, sw = n, stt = n, sww = n, stw = n;
    auto xw0 = n, xw1 = n, xt0 = n, xt1 = n, x10 = n, x11 = n;
    auto yw0 = n, yw1 = n, yt0 = n, yt1 = n, y10 = n, y11 = n;
    auto xx0 = n, xx1 = n, xx2 = n, xy0 = n, xy1 = n, xy2 = n;
    auto yy0 = n, yy1 = n, yy2 = n;
    // The step is kMomentLanes whatever the vector's size. There is no scalar tail: row.count must
    // be a multiple of kMomentLanes, or the last loads would run past the buffers.
    for (int i = part; i < row.count; i += kMomentLanes) {
      const auto t = hn::LoadU(d, row.t + i), w = hn::LoadU(d, row.w + i);
      const auto u = hn::LoadU(d, row.u + i);
      const auto gx = hn::LoadU(d, row.gx + i), gy = hn::LoadU(d, row.gy + i);
      auto c = hn::LoadU(d, row.counts + i);
      if (kWeighted) {
        // With gain 2, w - mean_w = 5 and t - mean_t = 8, e is 2; an inverse_spread of 0.25 then
        // gives the weight 1 / (1 + 4 * 0.25) = 0.5.
        const auto e =
            hn::Sub(hn::Mul(gain, hn::Sub(w, mean_w)), hn::Sub(t, mean_t));
        // Multiplied into c rather than replacing it, so pixels that do not count, padding
        // included, stay at 0.
        c = hn::Mul(
            c,
            hn::Div(one, hn::Add(one, hn::Mul(hn::Mul(e, e), inverse_spread))));
      }
      const auto ct = hn::Mul(c, t), cw = hn::Mul(c, w);
      n = hn::Add(n, c);
      st = hn::Add(st, ct);
      sw = hn::Add(sw, cw);
      stt = hn::Add(stt, hn::Mul(ct, t));
      sww = hn::Add(sww, hn::Mul(cw, w));
      stw = hn::Add(stw, hn::Mul(ct, w));
      const auto cgx = hn::Mul(c, gx), cgy = hn::Mul(c, gy);
      // q holds c g f for one factor f at a time: it is added as it is for the power 0 of u, and
      // times u for the power 1.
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
      if (kWeighted) {
        AddNormalMoments(cgx, cgy, gx, gy, u, xx0, xx1, xx2, xy0, xy1, xy2, yy0,
                         yy1, yy2);
      }
    }
    // This order is what the indices below rely on: rows 0 .. 5 are the plain sums, 6 .. 17 the
    // gradient moments, 18 .. 26 the normal moments, which are stored as zeros when not weighted.
    StoreEach(d, sums, part, n, st, sw, stt, sww, stw, xw0, xw1, xt0, xt1, x10,
              x11, yw0, yw1, yt0, yt1, y10, y11, xx0, xx1, xx2, xy0, xy1, xy2,
              yy0, yy1, yy2);
  }
  out->n = LaneTotal(sums[0]);
  out->st = LaneTotal(sums[1]);
  out->sw = LaneTotal(sums[2]);
  out->stt = LaneTotal(sums[3]);
  out->sww = LaneTotal(sums[4]);
  out->stw = LaneTotal(sums[5]);
  // For example g = 1, f = 2, p = 1 reads row 6 + 6 + 4 + 1 = 17, which is y11.
  for (int g = 0; g < 2; ++g)
    for (int f = 0; f < 3; ++f)
      for (int p = 0; p < 2; ++p)
        out->gradient[g][f][p] = LaneTotal(sums[6 + 6 * g + 2 * f + p]);
  // pair is the sum of the two gradient indices (x 0, y 1), as NormalSum looks it up. pair = 1, p
  // = 2 reads row 23, xy2.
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

// The same split into lanes and parts as SumRowMomentsOf, with counts alone as the weight. It
// needs only what TemplateRow fills in and u, so SumNormal can call it without sampling an input.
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
      AddNormalMoments(cgx, cgy, gx, gy, u, xx0, xx1, xx2, xy0, xy1, xy2, yy0,
                       yy1, yy2);
    }
    StoreEach(d, sums, part, xx0, xx1, xx2, xy0, xy1, xy2, yy0, yy1, yy2);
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

// Each HWY_EXPORT defines a table of the function's per-target versions, so it must be compiled
// once, after all targets, under HWY_ONCE. The dispatch below picks the entry for the running CPU.
HWY_EXPORT(TemplateRowImpl);
HWY_EXPORT(SampleRowImpl);
HWY_EXPORT(SumRowMomentsImpl);
HWY_EXPORT(SumNormalMomentsImpl);

bool TemplateRow(const LevelRows& t, int y, int first, int count,
                 double* counts, double* tv, double* gx, double* gy) {
  return HWY_DYNAMIC_DISPATCH(TemplateRowImpl)(t, y, first, count, counts, tv,
                                               gx, gy);
}

// Call it after TemplateRow with the same first, count and counts buffer: it clears counts but
// never sets one that was 0.
void SampleRow(const LevelRows& in, const double* m, int y, int first,
               int count, double* counts, double* w) {
  HWY_DYNAMIC_DISPATCH(SampleRowImpl)(in, m, y, first, count, counts, w);
}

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
