// SPDX-License-Identifier: Apache-2.0
// The resampler's two passes in SIMD. Lanes are results side by side; each
// lane reads its own taps, from consecutive pixels where the lanes' taps
// are consecutive (the common case: transforms near the identity), by a
// gather otherwise. The weights of a lane's fraction come by a gather.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "alignment/lanczos_rows.cpp"
#include "alignment/lanczos_rows.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace edof_stack {
namespace resampling {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Up to four channels, one accumulator each (vectors of scalable targets
// cannot be held in arrays). `Taps(k, c)` is tap k of channel c.
template <class D, class Taps>
void Accumulate(D d, const float* weights, hn::Vec<hn::RebindToSigned<D>> row,
                int channels, const Taps& taps, float* const* out, int i) {
  auto w = hn::GatherIndex(d, weights, row);
  auto a0 = hn::Mul(w, taps(0, 0));
  auto a1 = a0, a2 = a0, a3 = a0;
  if (channels > 1) a1 = hn::Mul(w, taps(0, 1));
  if (channels > 2) a2 = hn::Mul(w, taps(0, 2));
  if (channels > 3) a3 = hn::Mul(w, taps(0, 3));
  for (int k = 1; k < kTaps; ++k) {
    w = hn::GatherIndex(d, weights + k, row);
    a0 = hn::Add(a0, hn::Mul(w, taps(k, 0)));
    if (channels > 1) a1 = hn::Add(a1, hn::Mul(w, taps(k, 1)));
    if (channels > 2) a2 = hn::Add(a2, hn::Mul(w, taps(k, 2)));
    if (channels > 3) a3 = hn::Add(a3, hn::Mul(w, taps(k, 3)));
  }
  hn::StoreU(a0, d, out[0] + i);
  if (channels > 1) hn::StoreU(a1, d, out[1] + i);
  if (channels > 2) hn::StoreU(a2, d, out[2] + i);
  if (channels > 3) hn::StoreU(a3, d, out[3] + i);
}

void LanczosAlongRowImpl(const float* const* in, int channels,
                         const int32_t* first, const int32_t* fraction,
                         int count, float* const* out) {
  const hn::ScalableTag<float> d;
  const hn::RebindToSigned<decltype(d)> di;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const float* weights = LanczosWeights();
  for (int i = 0; i < count; i += lanes) {
    const auto start = hn::LoadU(di, first + i);
    const auto row = hn::ShiftLeft<3>(hn::LoadU(di, fraction + i));
    static_assert(kTaps == 8, "a weight row is fraction << 3");
    if (hn::AllTrue(di, hn::Eq(start, hn::Iota(di, first[i])))) {
      const int at = first[i];
      Accumulate(
          d, weights, row, channels,
          [&](int k, int c) { return hn::LoadU(d, in[c] + at + k); }, out, i);
    } else {
      Accumulate(
          d, weights, row, channels,
          [&](int k, int c) { return hn::GatherIndex(d, in[c] + k, start); },
          out, i);
    }
  }
}

void LanczosDownColumnsImpl(const float* const* in, int channels,
                            ptrdiff_t stride, const int32_t* first,
                            const int32_t* fraction, int count,
                            float* const* out) {
  const hn::ScalableTag<float> d;
  const hn::RebindToSigned<decltype(d)> di;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const float* weights = LanczosWeights();
  const auto step = hn::Set(di, static_cast<int32_t>(stride));
  for (int i = 0; i < count; i += lanes) {
    const auto start = hn::LoadU(di, first + i);
    const auto row = hn::ShiftLeft<3>(hn::LoadU(di, fraction + i));
    if (hn::AllTrue(di, hn::Eq(start, hn::Set(di, first[i])))) {
      const ptrdiff_t at = first[i] * stride + i;
      Accumulate(
          d, weights, row, channels,
          [&](int k, int c) { return hn::LoadU(d, in[c] + at + k * stride); },
          out, i);
    } else {
      const auto at = hn::Add(hn::Mul(start, step), hn::Iota(di, i));
      Accumulate(
          d, weights, row, channels,
          [&](int k, int c) {
            return hn::GatherIndex(d, in[c] + k * stride, at);
          },
          out, i);
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace resampling
}  // namespace edof_stack
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace edof_stack {
namespace resampling {

HWY_EXPORT(LanczosAlongRowImpl);
HWY_EXPORT(LanczosDownColumnsImpl);

void LanczosAlongRow(const float* const* in, int channels, const int32_t* first,
                     const int32_t* fraction, int count, float* const* out) {
  HWY_DYNAMIC_DISPATCH(LanczosAlongRowImpl)
  (in, channels, first, fraction, count, out);
}

void LanczosDownColumns(const float* const* in, int channels, ptrdiff_t stride,
                        const int32_t* first, const int32_t* fraction,
                        int count, float* const* out) {
  HWY_DYNAMIC_DISPATCH(LanczosDownColumnsImpl)
  (in, channels, stride, first, fraction, count, out);
}

}  // namespace resampling
}  // namespace edof_stack
#endif  // HWY_ONCE
