// SPDX-License-Identifier: Apache-2.0
// Row functions: the arithmetic of the focus map, one row at a time, in SIMD
// for every target that Highway compiles, chosen at run time by the CPU.
//
// Each correlation term is a <- RN32(RN64(a + p*k)) with p, k and a floats:
// p*k is exact in double, so the only rounding before the one to float is
// that of the sum. Targets without a fused multiply-add compute exactly that,
// in double lanes. Targets with one compute a <- fmaf(p, k, a) = RN32(a + p*k)
// in float lanes, which rounds once where the definition rounds twice; the
// two differ only if the exact sum has bits below double precision and
// RN64 lands on a midpoint between two floats. With M the 48-bit product of
// the significands of p and k, that needs either
//  (i)  a run of 28 equal bits in M with set bits below it, or
//  (ii) a != 0 and |a| < 2^-29 |a + p*k|.
// (i) never happens for the edge constants 0.3333f and -2.6667f (over all
// 2^23 significands) nor for 0.1111f over every intensity n / 255000; (ii)
// cannot happen in the smoothing (terms >= 0 within a range of 2^12) nor in
// the edge filter's first five terms, but can after the negative centre term
// cancels the sum, so EdgeRow watches those partial sums and recomputes the
// affected pixels in double. It watches for 0 < |a| < 2^-29, a bound on |a|
// alone, which is enough: (ii) makes a + p*k almost p*k, and every term after
// the centre is below 1/3 in magnitude (0.3333 times a smoothed value, at
// most 0.9999), so |a| < 2^-29 |a + p*k| <= 2^-29 (|a| + 1/3) gives
// |a| < 2^-29. The tests enumerate (i), bound (ii) and compare every target
// with a plain double reference.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "row_functions.cpp"
#include "row_functions.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "kernels.h"

HWY_BEFORE_NAMESPACE();
namespace edof {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Fixed-width targets assemble pixels from 128-bit blocks; scalable ones
// (SVE, RVV) use the generic interleaved load alone.
#define EDOF_PIXEL_BLOCKS (HWY_TARGET != HWY_SCALAR && !HWY_HAVE_SCALABLE)

#if EDOF_PIXEL_BLOCKS
// The bytes of as many pixels as a float vector has lanes, four pixels to a
// 128-bit block (twelve bytes of sixteen used): reads four bytes past the
// last of those pixels.
template <class D8>
hn::Vec<D8> LoadPixelBlocks(D8 d8, const uint8_t* p) {
  const hn::Full128<uint8_t> d128;
#if HWY_CAP_GE512
  const hn::Full256<uint8_t> d256;
  return hn::Combine(
      d8, hn::Combine(d256, hn::LoadU(d128, p + 36), hn::LoadU(d128, p + 24)),
      hn::Combine(d256, hn::LoadU(d128, p + 12), hn::LoadU(d128, p)));
#elif HWY_CAP_GE256
  return hn::Combine(d8, hn::LoadU(d128, p + 12), hn::LoadU(d128, p));
#else
  (void)d8;
  return hn::LoadU(d128, p);
#endif
}

// Byte b of each of a block's four pixels, zero-extended into 32-bit lanes.
template <class D8>
hn::Vec<D8> PixelByteIndices(D8 d8, int b) {
  constexpr uint8_t Z = 0x80;
  alignas(16) const uint8_t table[3][16] = {
      {0, Z, Z, Z, 3, Z, Z, Z, 6, Z, Z, Z, 9, Z, Z, Z},
      {1, Z, Z, Z, 4, Z, Z, Z, 7, Z, Z, Z, 10, Z, Z, Z},
      {2, Z, Z, Z, 5, Z, Z, Z, 8, Z, Z, Z, 11, Z, Z, Z}};
  return hn::LoadDup128(d8, table[b]);
}
#endif

void IntensityRowImpl(const uint8_t* src, float* dst, ptrdiff_t width) {
  ptrdiff_t c = 0;
#if HWY_TARGET != HWY_SCALAR
  // (b0 * 0.299 + b1 * 0.587 + b2 * 0.114) / 255 in double, rounded to
  // float, equals the correctly rounded float quotient of the integer
  // n = 299 b0 + 587 b1 + 114 b2 by 255000 for all 2^24 byte triples. n is
  // formed in float lanes, exactly: every partial sum is an integer < 2^24.
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<uint8_t, decltype(df)> du8;
  const ptrdiff_t lanes = static_cast<ptrdiff_t>(hn::Lanes(df));
  const auto w0 = hn::Set(df, float{kIntensityWeightsPerMille[0]});
  const auto w1 = hn::Set(df, float{kIntensityWeightsPerMille[1]});
  const auto w2 = hn::Set(df, float{kIntensityWeightsPerMille[2]});
  const auto divisor = hn::Set(df, float{kIntensityScalePerMille});
#if HWY_NATIVE_FMA
  // Division by reciprocal and one correction step: q0 = n * (1 / 255000)
  // is within an ulp, so the remainder n - q0 * 255000 is exact in a fused
  // multiply-add, and q0 + remainder * (1 / 255000), in one more fused
  // multiply-add, rounds correctly for every n from 0 to 255000 (all
  // checked by the tests).
  const auto reciprocal = hn::Set(df, 1.0f / kIntensityScalePerMille);
  const auto quotient = [&](hn::Vec<decltype(df)> n) {
    const auto q0 = hn::Mul(n, reciprocal);
    return hn::MulAdd(hn::NegMulAdd(q0, divisor, n), reciprocal, q0);
  };
#else
  const auto quotient = [&](hn::Vec<decltype(df)> n) {
    return hn::Div(n, divisor);
  };
#endif
  const auto intensity = [&](auto i0, auto i1, auto i2) {
    auto n = hn::Mul(hn::ConvertTo(df, i0), w0);
    n = hn::MulAdd(hn::ConvertTo(df, i1), w1, n);
    n = hn::MulAdd(hn::ConvertTo(df, i2), w2, n);
    return quotient(n);
  };
#if EDOF_PIXEL_BLOCKS
  const hn::Repartition<uint8_t, decltype(df)> d8;
  const auto index0 = PixelByteIndices(d8, 0);
  const auto index1 = PixelByteIndices(d8, 1);
  const auto index2 = PixelByteIndices(d8, 2);
  // Rows are read no further than their last pixel: the block loads run
  // while the four bytes they over-read still belong to the row.
  for (; c + lanes + 2 <= width; c += lanes) {
    const auto bytes = LoadPixelBlocks(d8, src + 3 * c);
    hn::StoreU(
        intensity(hn::BitCast(di, hn::TableLookupBytesOr0(bytes, index0)),
                  hn::BitCast(di, hn::TableLookupBytesOr0(bytes, index1)),
                  hn::BitCast(di, hn::TableLookupBytesOr0(bytes, index2))),
        df, dst + c);
  }
#endif
  for (; c + lanes <= width; c += lanes) {
    hn::Vec<decltype(du8)> b0, b1, b2;
    hn::LoadInterleaved3(du8, src + 3 * c, b0, b1, b2);
    hn::StoreU(intensity(hn::PromoteTo(di, b0), hn::PromoteTo(di, b1),
                         hn::PromoteTo(di, b2)),
               df, dst + c);
  }
#endif
  for (; c < width; ++c)
    dst[c] = IntensityOf(src[3 * c], src[3 * c + 1], src[3 * c + 2]);
}

// Scalar terms for columns [begin, end): the definition itself.
void CorrelateColumns(const float* const* src, const float* weight, int terms,
                      float* dst, ptrdiff_t begin, ptrdiff_t end) {
  for (ptrdiff_t j = begin; j < end; ++j) {
    float sum = 0.0f;
    for (int t = 0; t < terms; ++t)
      sum = AccumulateTerm(sum, src[t][j], weight[t]);
    dst[j] = sum;
  }
}

// dst[j] = the sum over t of weight[t] * src[t][j], from 0, in order of t,
// rounded to single precision after each term. The 3x3 rows fall back on it;
// the tests reach it for each target through a dispatch of their own
// (tests/correlate_row.cpp), with any kernel up to 3x3.
void CorrelateRowImpl(const float* const* src, const float* weight, int terms,
                      float* dst, ptrdiff_t width) {
  ptrdiff_t j = 0;
#if HWY_HAVE_FLOAT64 && HWY_TARGET != HWY_SCALAR
  // Double lanes: promote, multiply-add (the product is exact, so fused or
  // not gives the same sum), round to float after every term.
  const hn::ScalableTag<double> dd;
  const hn::Rebind<float, decltype(dd)> df;
  const ptrdiff_t lanes = static_cast<ptrdiff_t>(hn::Lanes(dd));
  for (; j + lanes <= width; j += lanes) {
    auto sum = hn::Zero(df);
    for (int t = 0; t < terms; ++t) {
      const auto p = hn::PromoteTo(dd, hn::LoadU(df, src[t] + j));
      sum = hn::DemoteTo(
          df, hn::MulAdd(p, hn::Set(dd, weight[t]), hn::PromoteTo(dd, sum)));
    }
    hn::StoreU(sum, df, dst + j);
  }
#endif
  CorrelateColumns(src, weight, terms, dst, j, width);
}

void Correlate3x3RowExact(const float* above, const float* centre,
                          const float* below, const float* kernel, float* dst,
                          ptrdiff_t width) {
  const float* terms[9] = {above - 1,  above,     above + 1, centre - 1, centre,
                           centre + 1, below - 1, below,     below + 1};
  CorrelateRowImpl(terms, kernel, 9, dst, width);
}

#if HWY_NATIVE_FMA
// One vector of the smoothing at column j: nine fused multiply-adds in the
// kernel's order, all with the one weight of the kernel (kernels.h asserts
// that it is uniform).
template <class D>
hn::Vec<D> SmoothVector(D df, const float* above, const float* centre,
                        const float* below, ptrdiff_t j) {
  const auto k = hn::Set(df, kSmoothingKernel[0]);
  auto a = hn::Mul(hn::LoadU(df, above + j - 1), k);
  a = hn::MulAdd(hn::LoadU(df, above + j), k, a);
  a = hn::MulAdd(hn::LoadU(df, above + j + 1), k, a);
  a = hn::MulAdd(hn::LoadU(df, centre + j - 1), k, a);
  a = hn::MulAdd(hn::LoadU(df, centre + j), k, a);
  a = hn::MulAdd(hn::LoadU(df, centre + j + 1), k, a);
  a = hn::MulAdd(hn::LoadU(df, below + j - 1), k, a);
  a = hn::MulAdd(hn::LoadU(df, below + j), k, a);
  return hn::MulAdd(hn::LoadU(df, below + j + 1), k, a);
}

// One vector of the edge filter at column j, and whether any lane's partial
// sum after the centre term was suspect: 0 < |a| < 2^-29, where a + p*k may
// carry bits below double precision. The eight terms around the centre share
// one weight (kernels.h asserts it). `least` keeps, as an unsigned integer,
// the least bits(|a|) - 1 of the four partial sums that follow the centre.
template <class D>
hn::Vec<D> EdgeVector(D df, const float* above, const float* centre,
                      const float* below, ptrdiff_t j, bool* suspect) {
  const hn::RebindToUnsigned<D> du;
  const hn::RebindToSigned<D> di;
  const auto k = hn::Set(df, kEdgeKernel[0]);
  const auto one = hn::Set(du, 1u);
  auto a = hn::Mul(hn::LoadU(df, above + j - 1), k);
  a = hn::MulAdd(hn::LoadU(df, above + j), k, a);
  a = hn::MulAdd(hn::LoadU(df, above + j + 1), k, a);
  a = hn::MulAdd(hn::LoadU(df, centre + j - 1), k, a);
  a = hn::MulAdd(hn::LoadU(df, centre + j),
                 hn::Set(df, kEdgeKernel[kKernelCentre]), a);
  auto least = hn::Sub(hn::BitCast(du, hn::Abs(a)), one);
  a = hn::MulAdd(hn::LoadU(df, centre + j + 1), k, a);
  least = hn::Min(least, hn::Sub(hn::BitCast(du, hn::Abs(a)), one));
  a = hn::MulAdd(hn::LoadU(df, below + j - 1), k, a);
  least = hn::Min(least, hn::Sub(hn::BitCast(du, hn::Abs(a)), one));
  a = hn::MulAdd(hn::LoadU(df, below + j), k, a);
  least = hn::Min(least, hn::Sub(hn::BitCast(du, hn::Abs(a)), one));
  a = hn::MulAdd(hn::LoadU(df, below + j + 1), k, a);
  // bits(|a|) - 1 lies in [0, 2^31 - 1) for a != 0 (the sign bit of |a| is
  // clear) and is all ones for a = 0, so `least` is all ones only where
  // every partial sum was 0. Read as signed integers, those lanes are -1 and
  // the others keep their unsigned order: a lane is suspect exactly when its
  // value lies in [0, bits(2^-29) - 1).
  const auto as_signed = hn::BitCast(di, least);
  const auto bound = hn::Set(di, int32_t{kCancellationGuardBits - 1});
  *suspect = !hn::AllFalse(di, hn::And(hn::Lt(as_signed, bound),
                                       hn::Gt(as_signed, hn::Set(di, -1))));
  return a;
}
#endif

void SmoothIntensityRowImpl(const float* above, const float* centre,
                            const float* below, float* dst, ptrdiff_t width) {
  ptrdiff_t j = 0;
#if HWY_NATIVE_FMA
  // Two independent vectors a step, so that their chains of nine dependent
  // multiply-adds overlap.
  const hn::ScalableTag<float> df;
  const ptrdiff_t lanes = static_cast<ptrdiff_t>(hn::Lanes(df));
  for (; j + 2 * lanes <= width; j += 2 * lanes) {
    const auto first = SmoothVector(df, above, centre, below, j);
    const auto second = SmoothVector(df, above, centre, below, j + lanes);
    hn::StoreU(first, df, dst + j);
    hn::StoreU(second, df, dst + j + lanes);
  }
  for (; j + lanes <= width; j += lanes)
    hn::StoreU(SmoothVector(df, above, centre, below, j), df, dst + j);
#endif
  Correlate3x3RowExact(above + j, centre + j, below + j, kSmoothingKernel,
                       dst + j, width - j);
}

void EdgeRowImpl(const float* above, const float* centre, const float* below,
                 float* dst, ptrdiff_t width) {
  ptrdiff_t j = 0;
#if HWY_NATIVE_FMA
  const hn::ScalableTag<float> df;
  const ptrdiff_t lanes = static_cast<ptrdiff_t>(hn::Lanes(df));
  // A suspect vector is recomputed with the definition's double arithmetic.
  const auto edge = [&](ptrdiff_t at) {
    bool suspect;
    hn::StoreU(EdgeVector(df, above, centre, below, at, &suspect), df,
               dst + at);
    if (HWY_UNLIKELY(suspect))
      Correlate3x3RowExact(above + at, centre + at, below + at, kEdgeKernel,
                           dst + at, lanes);
  };
  for (; j + 2 * lanes <= width; j += 2 * lanes) {
    edge(j);
    edge(j + lanes);
  }
  for (; j + lanes <= width; j += lanes) edge(j);
#endif
  Correlate3x3RowExact(above + j, centre + j, below + j, kEdgeKernel, dst + j,
                       width - j);
}

}  // namespace HWY_NAMESPACE
}  // namespace edof
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace edof {

HWY_EXPORT(IntensityRowImpl);
HWY_EXPORT(SmoothIntensityRowImpl);
HWY_EXPORT(EdgeRowImpl);

void IntensityRow(const uint8_t* src, float* dst, ptrdiff_t width) {
  HWY_DYNAMIC_DISPATCH(IntensityRowImpl)(src, dst, width);
}

void SmoothIntensityRow(const float* above, const float* centre,
                        const float* below, float* dst, ptrdiff_t width) {
  HWY_DYNAMIC_DISPATCH(SmoothIntensityRowImpl)
  (above, centre, below, dst, width);
}

void EdgeRow(const float* above, const float* centre, const float* below,
             float* dst, ptrdiff_t width) {
  HWY_DYNAMIC_DISPATCH(EdgeRowImpl)(above, centre, below, dst, width);
}

}  // namespace edof
#endif  // HWY_ONCE
