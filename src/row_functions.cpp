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
// affected pixels in double. The tests enumerate (i), bound (ii) and compare
// every target with a plain double reference.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "row_functions.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "edof_internal.h"

HWY_BEFORE_NAMESPACE();
namespace edof {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void IntensityRowImpl(const uint8_t* src, float* dst, int width) {
  int c = 0;
#if HWY_TARGET != HWY_SCALAR
  // (b0 * 0.299 + b1 * 0.587 + b2 * 0.114) / 255 in double, rounded to
  // float, equals the correctly rounded float quotient of the integer
  // 299 b0 + 587 b1 + 114 b2 by 255000 for all 2^24 byte triples.
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<uint8_t, decltype(df)> du8;
  const int lanes = static_cast<int>(hn::Lanes(df));
  const auto w0 = hn::Set(di, 299);
  const auto w1 = hn::Set(di, 587);
  const auto w2 = hn::Set(di, 114);
  const auto divisor = hn::Set(df, 255000.0f);
  for (; c + lanes <= width; c += lanes) {
    hn::Vec<decltype(du8)> b0, b1, b2;
    hn::LoadInterleaved3(du8, src + 3 * c, b0, b1, b2);
    const auto n = hn::Add(hn::Add(hn::Mul(hn::PromoteTo(di, b0), w0),
                                   hn::Mul(hn::PromoteTo(di, b1), w1)),
                           hn::Mul(hn::PromoteTo(di, b2), w2));
    hn::StoreU(hn::Div(hn::ConvertTo(df, n), divisor), df, dst + c);
  }
#endif
  for (; c < width; ++c)
    dst[c] = IntensityOf(src[3 * c], src[3 * c + 1], src[3 * c + 2]);
}

// Scalar terms for columns [begin, end): the definition itself.
void CorrelateColumns(const float* const* src, const float* weight, int terms,
                      float* dst, int begin, int end) {
  for (int j = begin; j < end; ++j) {
    float sum = 0.0f;
    for (int t = 0; t < terms; ++t)
      sum = AccumulateTerm(sum, src[t][j], weight[t]);
    dst[j] = sum;
  }
}

void CorrelateRowImpl(const float* const* src, const float* weight, int terms,
                      float* dst, int width) {
  int j = 0;
#if HWY_HAVE_FLOAT64 && HWY_TARGET != HWY_SCALAR
  // Double lanes: promote, multiply-add (the product is exact, so fused or
  // not gives the same sum), round to float after every term.
  const hn::ScalableTag<double> dd;
  const hn::Rebind<float, decltype(dd)> df;
  const int lanes = static_cast<int>(hn::Lanes(dd));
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
                          int width) {
  const float* terms[9] = {above - 1,  above,     above + 1,
                           centre - 1, centre,    centre + 1,
                           below - 1,  below,     below + 1};
  CorrelateRowImpl(terms, kernel, 9, dst, width);
}

void SmoothIntensityRowImpl(const float* above, const float* centre,
                            const float* below, float* dst, int width) {
#if HWY_NATIVE_FMA
  const hn::ScalableTag<float> df;
  const int lanes = static_cast<int>(hn::Lanes(df));
  const auto k = hn::Set(df, kSmoothingKernel[0]);
  int j = 0;
  for (; j + lanes <= width; j += lanes) {
    auto a = hn::Mul(hn::LoadU(df, above + j - 1), k);
    a = hn::MulAdd(hn::LoadU(df, above + j), k, a);
    a = hn::MulAdd(hn::LoadU(df, above + j + 1), k, a);
    a = hn::MulAdd(hn::LoadU(df, centre + j - 1), k, a);
    a = hn::MulAdd(hn::LoadU(df, centre + j), k, a);
    a = hn::MulAdd(hn::LoadU(df, centre + j + 1), k, a);
    a = hn::MulAdd(hn::LoadU(df, below + j - 1), k, a);
    a = hn::MulAdd(hn::LoadU(df, below + j), k, a);
    a = hn::MulAdd(hn::LoadU(df, below + j + 1), k, a);
    hn::StoreU(a, df, dst + j);
  }
  Correlate3x3RowExact(above + j, centre + j, below + j, kSmoothingKernel,
                       dst + j, width - j);
#else
  Correlate3x3RowExact(above, centre, below, kSmoothingKernel, dst, width);
#endif
}

void EdgeRowImpl(const float* above, const float* centre, const float* below,
                 float* dst, int width) {
#if HWY_NATIVE_FMA
  const hn::ScalableTag<float> df;
  const hn::RebindToUnsigned<decltype(df)> du;
  const hn::RebindToSigned<decltype(df)> di;
  const int lanes = static_cast<int>(hn::Lanes(df));
  const auto k = hn::Set(df, kEdgeKernel[0]);
  const auto centre_k = hn::Set(df, kEdgeKernel[4]);
  const auto one = hn::Set(du, 1u);
  // A partial sum a is suspect when 0 < |a| < 2^-29: then a + p*k may carry
  // bits below double precision. As unsigned integers, bits(|a|) - 1 is
  // below bits(2^-29) - 1 exactly then (a = 0 wraps to the top).
  const auto suspect_below = hn::Set(di, 0x31000000 - 1);
  int j = 0;
  for (; j + lanes <= width; j += lanes) {
    auto a = hn::Mul(hn::LoadU(df, above + j - 1), k);
    a = hn::MulAdd(hn::LoadU(df, above + j), k, a);
    a = hn::MulAdd(hn::LoadU(df, above + j + 1), k, a);
    a = hn::MulAdd(hn::LoadU(df, centre + j - 1), k, a);
    a = hn::MulAdd(hn::LoadU(df, centre + j), centre_k, a);
    auto least = hn::Sub(hn::BitCast(du, hn::Abs(a)), one);
    a = hn::MulAdd(hn::LoadU(df, centre + j + 1), k, a);
    least = hn::Min(least, hn::Sub(hn::BitCast(du, hn::Abs(a)), one));
    a = hn::MulAdd(hn::LoadU(df, below + j - 1), k, a);
    least = hn::Min(least, hn::Sub(hn::BitCast(du, hn::Abs(a)), one));
    a = hn::MulAdd(hn::LoadU(df, below + j), k, a);
    least = hn::Min(least, hn::Sub(hn::BitCast(du, hn::Abs(a)), one));
    a = hn::MulAdd(hn::LoadU(df, below + j + 1), k, a);
    hn::StoreU(a, df, dst + j);
    // `least` < 2^31 as signed means a genuine small value, not a wrapped 0.
    const auto as_signed = hn::BitCast(di, least);
    const auto suspect = hn::And(hn::Lt(as_signed, suspect_below),
                                 hn::Gt(as_signed, hn::Set(di, -1)));
    if (HWY_UNLIKELY(!hn::AllFalse(di, suspect)))
      Correlate3x3RowExact(above + j, centre + j, below + j, kEdgeKernel,
                           dst + j, lanes);
  }
  Correlate3x3RowExact(above + j, centre + j, below + j, kEdgeKernel, dst + j,
                       width - j);
#else
  Correlate3x3RowExact(above, centre, below, kEdgeKernel, dst, width);
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace edof
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace edof {

HWY_EXPORT(IntensityRowImpl);
HWY_EXPORT(CorrelateRowImpl);
HWY_EXPORT(SmoothIntensityRowImpl);
HWY_EXPORT(EdgeRowImpl);

void IntensityRow(const uint8_t* src, float* dst, int width) {
  HWY_DYNAMIC_DISPATCH(IntensityRowImpl)(src, dst, width);
}

void CorrelateRow(const float* const* src, const float* weight, int terms,
                  float* dst, int width) {
  HWY_DYNAMIC_DISPATCH(CorrelateRowImpl)(src, weight, terms, dst, width);
}

void SmoothIntensityRow(const float* above, const float* centre,
                        const float* below, float* dst, int width) {
  HWY_DYNAMIC_DISPATCH(SmoothIntensityRowImpl)(above, centre, below, dst, width);
}

void EdgeRow(const float* above, const float* centre, const float* below,
             float* dst, int width) {
  HWY_DYNAMIC_DISPATCH(EdgeRowImpl)(above, centre, below, dst, width);
}

}  // namespace edof
#endif  // HWY_ONCE
