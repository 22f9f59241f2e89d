// SPDX-License-Identifier: Apache-2.0
// The quantised power in SIMD for every target that Highway compiles, chosen
// at run time by the CPU; the steps are those of scoring_power.h, each a
// correctly rounded float operation, so every target gives the same bits.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "scoring_power.cpp"
#include "scoring_power.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "scoring.h"

#ifndef EDOF_STACK_SCORING_POWER_ONCE_
#define EDOF_STACK_SCORING_POWER_ONCE_
namespace edof_stack {
namespace power_constants {
// kFocusPower split so that e * kHigh is exact for |e| < 2^11.
constexpr float kHigh = static_cast<int>(kFocusPower * 4096) / 4096.0f;
constexpr float kLow = kFocusPower - kHigh;
constexpr float kSqrt2 = 1.41421356f;
constexpr float kTiny = 8.8817842e-16f;  // 2^-50
constexpr float kLn2 = 0.693147181f;
// log2(1 + u) / u on [sqrt(1/2) - 1, sqrt(2) - 1], lowest degree first: a
// Chebyshev fit, within 1e-8 of log2(1 + u) once times u.
constexpr float kLog2[10] = {
    1.442695022e+00f, -7.213473320e-01f, 4.808985293e-01f, -3.606965542e-01f,
    2.885525525e-01f, -2.396081239e-01f, 2.048576474e-01f, -1.913883835e-01f,
    1.847603321e-01f, -1.074978933e-01f};
// 1 / k!, k = 0 .. 7.
constexpr float kExp[8] = {1.0f,      1.0f,       1.0f / 2,   1.0f / 6,
                           1.0f / 24, 1.0f / 120, 1.0f / 720, 1.0f / 5040};
}  // namespace power_constants
}  // namespace edof_stack
#endif

HWY_BEFORE_NAMESPACE();
namespace edof_stack {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

template <class DF>
HWY_INLINE void PowerLanes(DF df, const float* map, int fraction_bits,
                           float* out) {
  namespace c = power_constants;
  const hn::RebindToSigned<DF> di;
  using VF = hn::Vec<DF>;
  const auto k = [&](float value) { return hn::Set(df, value); };
  VF a = hn::Abs(hn::LoadU(df, map));
  a = hn::IfThenElse(hn::Le(a, k(kMapLimit)), a, k(kMapLimit));
  const auto tiny = hn::Lt(a, k(c::kTiny));

  // a = m * 2^e, m in [sqrt(1/2), sqrt(2)).
  const auto bits = hn::BitCast(di, a);
  auto e = hn::Sub(hn::ShiftRight<23>(bits), hn::Set(di, 127));
  VF m = hn::BitCast(df, hn::Or(hn::And(bits, hn::Set(di, 0x7FFFFF)),
                                hn::Set(di, 0x3F800000)));
  const auto high = hn::Gt(m, k(c::kSqrt2));
  m = hn::IfThenElse(high, hn::Mul(m, k(0.5f)), m);
  e = hn::IfThenElse(hn::RebindMask(di, high), hn::Add(e, hn::Set(di, 1)), e);
  const VF ef = hn::ConvertTo(df, e);

  // log2 m = u h(u), u = m - 1 (exact), h of degree 9 by Estrin's scheme:
  // pairs c_k + c_k+1 u, joined by u^2, u^4 and u^8, which keeps the chain
  // of dependent operations short.
  const VF u = hn::Sub(m, k(1.0f));
  const VF u2 = hn::Mul(u, u);
  const VF u4 = hn::Mul(u2, u2);
  const VF u8 = hn::Mul(u4, u4);
  const auto pair = [&](int i) {
    return hn::Add(k(c::kLog2[i]), hn::Mul(k(c::kLog2[i + 1]), u));
  };
  const VF h03 = hn::Add(pair(0), hn::Mul(pair(2), u2));
  const VF h47 = hn::Add(pair(4), hn::Mul(pair(6), u2));
  const VF h = hn::Add(hn::Add(h03, hn::Mul(h47, u4)), hn::Mul(pair(8), u8));
  const VF log2m = hn::Mul(h, u);

  // 2^(p log2 a) = 2^f * 2^n.
  const VF ye = hn::Mul(ef, k(c::kHigh));
  const VF yr =
      hn::Add(hn::Mul(ef, k(c::kLow)), hn::Mul(log2m, k(kFocusPower)));
  const VF n = hn::Round(hn::Add(ye, yr));
  const VF x = hn::Mul(hn::Add(hn::Sub(ye, n), yr), k(c::kLn2));
  // 2^f = e^x by its Taylor series to x^7, by Estrin's scheme.
  const VF x2 = hn::Mul(x, x);
  const VF x4 = hn::Mul(x2, x2);
  const auto exp_pair = [&](int i) {
    return hn::Add(k(c::kExp[i]), hn::Mul(k(c::kExp[i + 1]), x));
  };
  const VF e03 = hn::Add(exp_pair(0), hn::Mul(exp_pair(2), x2));
  const VF e47 = hn::Add(exp_pair(4), hn::Mul(exp_pair(6), x2));
  const VF power = hn::Add(e03, hn::Mul(e47, x4));
  const auto exponent =
      hn::Add(hn::ConvertTo(di, n), hn::Set(di, 127 + fraction_bits));
  const VF scale = hn::BitCast(df, hn::ShiftLeft<23>(exponent));
  const auto q = hn::ConvertTo(di, hn::Add(hn::Mul(power, scale), k(0.5f)));
  hn::StoreU(hn::BitCast(df, hn::IfThenZeroElse(hn::RebindMask(di, tiny), q)),
             df, out);
}

void QuantisedPowerRowImpl(const float* map, int cols, int fraction_bits,
                           float* out) {
  const hn::ScalableTag<float> df;
  const int lanes = static_cast<int>(hn::Lanes(df));
  int x = 0;
  for (; x + lanes <= cols; x += lanes)
    PowerLanes(df, map + x, fraction_bits, out + x);
  const hn::CappedTag<float, 1> d1;
  for (; x < cols; ++x) PowerLanes(d1, map + x, fraction_bits, out + x);
}

}  // namespace HWY_NAMESPACE
}  // namespace edof_stack
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <algorithm>
#include <cstring>

namespace edof_stack {

HWY_EXPORT(QuantisedPowerRowImpl);

int ScoreFractionBits(int window) {
  const double area = std::max(static_cast<double>(window) * window,
                               double{kSmallWindow * kSmallWindow});
  int bits = 0;
  while (kPowerBound * area * static_cast<double>(int64_t{1} << (bits + 1)) <
         2147483648.0)
    ++bits;
  return bits;
}

void QuantisedPowerRow(const float* map, int cols, int fraction_bits,
                       float* out) {
  HWY_DYNAMIC_DISPATCH(QuantisedPowerRowImpl)(map, cols, fraction_bits, out);
}

uint32_t QuantisedAt(const float* row, int x) {
  uint32_t value;
  std::memcpy(&value, row + x, sizeof value);
  return value;
}

}  // namespace edof_stack
#endif  // HWY_ONCE
