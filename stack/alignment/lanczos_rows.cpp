// SPDX-License-Identifier: Apache-2.0
// The resampler's two passes in SIMD. Lanes are results side by side; each
// lane reads its own taps, from consecutive pixels where the lanes' taps
// are consecutive (the common case: transforms near the identity), by a
// gather otherwise. The weights of a lane's fraction come by a gather.
#undef HWY_TARGET_INCLUDE
// Turns fixed-point positions into first taps and weight rows, widens pixels to float planes,
// filters those planes along rows or down columns with eight taps, and rounds planes back to
// pixels. Highway includes the code again for each SIMD target, so the Impl functions exist once
// per target, while the wrappers under HWY_ONCE exist once and choose among them at run time. The
// two filter passes work in whole vectors only; the conversions and TapsOf finish the odd lanes
// one by one.
#define HWY_TARGET_INCLUDE "alignment/lanczos_rows.cpp"
#include "alignment/lanczos_rows.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <limits>

// Functions from here to HWY_AFTER_NAMESPACE are built for the current target's instruction set,
// which is why the standard headers are included before this point.
HWY_BEFORE_NAMESPACE();
namespace edof_stack {
namespace resampling {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Calls weight(k, w) for k = 0 .. kTaps - 1 in turn, w the weights of tap k
// of each lane's row of the table (`row`: its fraction times kTaps). Two
// taps' weights come at once, a 64-bit pair a lane: as many gathers as one
// a tap, of half as many elements each, and gathers cost by the element on
// some CPUs (about two thirds of the resampler's time, gathered a tap at a
// time).
template <class D, class Weight>
void ForEachTapWeight(D d, hn::Vec<hn::RebindToSigned<D>> row,
                      const Weight& weight) {
#if HWY_TARGET == HWY_SCALAR
  // The scalar target has one lane and no halves to split, so it gathers one tap at a time from
  // the plain float table.
  const float* weights = LanczosWeights();
  for (int k = 0; k < kTaps; ++k)
    weight(k, hn::GatherIndex(d, weights + k, row));
#else
  const hn::Half<hn::RebindToSigned<D>> dh;
  const hn::Repartition<uint64_t, D> dp;
  const hn::RebindToSigned<decltype(dp)> dpi;
  // A pair's index is the row's, in pairs.
  const auto half = hn::ShiftRight<1>(row);
  // The 64-bit gathers take 64-bit indices, and only half the lanes fit in one such vector, hence
  // a lower and an upper half. For fraction 3 the row is 24 and its pair index 12; m = 1 then
  // reads pair 13, which holds weights 26 and 27, taps 2 and 3 of that row.
  const auto lower = hn::PromoteTo(dpi, hn::LowerHalf(dh, half));
  const auto upper = hn::PromoteTo(dpi, hn::UpperHalf(dh, half));
  const uint64_t* pairs = LanczosWeightPairs();
  for (int m = 0; m < kTaps / 2; ++m) {
    const auto low = hn::BitCast(d, hn::GatherIndex(dp, pairs + m, lower));
    const auto high = hn::BitCast(d, hn::GatherIndex(dp, pairs + m, upper));
    // Each pair holds tap 2m in its even lane and tap 2m + 1 in its odd one. With four lanes, low
    // is a0 b0 a1 b1 and high a2 b2 a3 b3; the even lanes give a0 to a3 and the odd ones b0 to b3,
    // back in lane order.
    weight(2 * m, hn::ConcatEven(d, high, low));
    weight(2 * m + 1, hn::ConcatOdd(d, high, low));
  }
#endif
}

// Up to four channels, one accumulator each (vectors of scalable targets
// cannot be held in arrays). `Taps(k, c)` is tap k of channel c.
template <class D, class Taps>
void Accumulate(D d, hn::Vec<hn::RebindToSigned<D>> row, int channels,
                const Taps& taps, float* const* out, int i) {
  auto a0 = hn::Zero(d), a1 = a0, a2 = a0, a3 = a0;
  ForEachTapWeight(d, row, [&](int k, hn::Vec<D> w) {
    // Tap 0 starts the sums. This relies on ForEachTapWeight passing k = 0 first, since a later
    // call with 0 would discard what had been added.
    if (k == 0) {
      a0 = hn::Mul(w, taps(0, 0));
      if (channels > 1) a1 = hn::Mul(w, taps(0, 1));
      if (channels > 2) a2 = hn::Mul(w, taps(0, 2));
      if (channels > 3) a3 = hn::Mul(w, taps(0, 3));
      return;
    }
    // Product and sum are separate operations, each rounded. A fused MulAdd would round once and
    // could change the result's last bits.
    a0 = hn::Add(a0, hn::Mul(w, taps(k, 0)));
    if (channels > 1) a1 = hn::Add(a1, hn::Mul(w, taps(k, 1)));
    if (channels > 2) a2 = hn::Add(a2, hn::Mul(w, taps(k, 2)));
    if (channels > 3) a3 = hn::Add(a3, hn::Mul(w, taps(k, 3)));
  });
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
  // There is no scalar tail: the last step reads and writes a full vector. With 8 lanes and a
  // count of 10, entries up to 15 of first, fraction and out are touched, so these arrays need
  // room for the rounded-up count, and the extra entries of first must be usable as positions too.
  for (int i = 0; i < count; i += lanes) {
    const auto start = hn::LoadU(di, first + i);
    const auto row = hn::ShiftLeft<3>(hn::LoadU(di, fraction + i));
    static_assert(kTaps == 8, "a weight row is fraction << 3");
    // When first holds 5, 6, 7, 8, tap k of the four lanes is the run from 5 + k to 8 + k, and one
    // unaligned load replaces a gather.
    if (hn::AllTrue(di, hn::Eq(start, hn::Iota(di, first[i])))) {
      const int at = first[i];
      Accumulate(
          d, row, channels,
          [&](int k, int c) { return hn::LoadU(d, in[c] + at + k); }, out, i);
    } else {
      Accumulate(
          d, row, channels,
          [&](int k, int c) { return hn::GatherIndex(d, in[c] + k, start); },
          out, i);
    }
  }
}

// Result i stays in column i: its tap k is the sample at (first[i] + k) * stride + i, with stride
// counted in floats. As in the pass along rows, the last step handles a full vector, so the arrays
// need the same room.
void LanczosDownColumnsImpl(const float* const* in, int channels,
                            ptrdiff_t stride, const int32_t* first,
                            const int32_t* fraction, int count,
                            float* const* out) {
  const hn::ScalableTag<float> d;
  const hn::RebindToSigned<decltype(d)> di;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const auto step = hn::Set(di, static_cast<int32_t>(stride));
  for (int i = 0; i < count; i += lanes) {
    const auto start = hn::LoadU(di, first + i);
    const auto row = hn::ShiftLeft<3>(hn::LoadU(di, fraction + i));
    // If the lanes start in the same row, their taps lie side by side in it and a plain load
    // fetches them.
    if (hn::AllTrue(di, hn::Eq(start, hn::Set(di, first[i])))) {
      const ptrdiff_t at = first[i] * stride + i;
      Accumulate(
          d, row, channels,
          [&](int k, int c) { return hn::LoadU(d, in[c] + at + k * stride); },
          out, i);
    } else {
      // Gather offsets are 32-bit, so first * stride + i has to fit: row 500000 with stride 4096
      // gives 2048000000, just within range. The tap's own k * stride goes on the pointer instead
      // and takes nothing from that range.
      const auto at = hn::Add(hn::Mul(start, step), hn::Iota(di, i));
      Accumulate(
          d, row, channels,
          [&](int k, int c) {
            return hn::GatherIndex(d, in[c] + k * stride, at);
          },
          out, i);
    }
  }
}

// Pixels of kChannels interleaved samples to float planes, and back,
// rounded to the nearest integer (halves up) within [0, top]; the lanes
// left after the last whole vector one by one, with the same arithmetic.
template <typename T, int kChannels>
void PlanesFromPixelsOf(const T* pixels, int count, float* const* planes) {
  const hn::ScalableTag<float> d;
  const hn::Rebind<T, decltype(d)> dt;
  const hn::RebindToSigned<decltype(d)> di;
  const int lanes = static_cast<int>(hn::Lanes(d));
  // Going through 32-bit integers loses nothing, as a float holds every integer up to 2^24 exactly
  // and samples end at 65535.
  const auto to_float = [&](hn::Vec<decltype(dt)> v) {
    return hn::ConvertTo(d, hn::PromoteTo(di, v));
  };
  int i = 0;
  for (; i + lanes <= count; i += lanes) {
    const T* p = pixels + i * kChannels;
    if constexpr (kChannels == 1) {
      hn::StoreU(to_float(hn::LoadU(dt, p)), d, planes[0] + i);
    } else if constexpr (kChannels == 2) {
      hn::Vec<decltype(dt)> v0, v1;
      hn::LoadInterleaved2(dt, p, v0, v1);
      hn::StoreU(to_float(v0), d, planes[0] + i);
      hn::StoreU(to_float(v1), d, planes[1] + i);
    } else if constexpr (kChannels == 3) {
      hn::Vec<decltype(dt)> v0, v1, v2;
      hn::LoadInterleaved3(dt, p, v0, v1, v2);
      hn::StoreU(to_float(v0), d, planes[0] + i);
      hn::StoreU(to_float(v1), d, planes[1] + i);
      hn::StoreU(to_float(v2), d, planes[2] + i);
    } else {
      hn::Vec<decltype(dt)> v0, v1, v2, v3;
      hn::LoadInterleaved4(dt, p, v0, v1, v2, v3);
      hn::StoreU(to_float(v0), d, planes[0] + i);
      hn::StoreU(to_float(v1), d, planes[1] + i);
      hn::StoreU(to_float(v2), d, planes[2] + i);
      hn::StoreU(to_float(v3), d, planes[3] + i);
    }
  }
  for (; i < count; ++i)
    for (int c = 0; c < kChannels; ++c)
      planes[c][i] = static_cast<float>(pixels[i * kChannels + c]);
}

template <typename T, int kChannels>
void PixelsFromPlanesOf(const float* const* planes, int count, T* pixels) {
  const hn::ScalableTag<float> d;
  const hn::Rebind<T, decltype(d)> dt;
  const hn::RebindToSigned<decltype(d)> di;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const float top = static_cast<float>(std::numeric_limits<T>::max());
  // Weighted sums can overshoot the sample range, so the clamp comes before the half is added: for
  // 8 bits, -3.2 gives 0, 12.5 gives 13, and 255.7 is first cut to 255 and stays there.
  const auto round = [&](int c, int i) {
    const auto v = hn::Min(hn::Max(hn::LoadU(d, planes[c] + i), hn::Zero(d)),
                           hn::Set(d, top));
    return hn::DemoteTo(
        dt, hn::ConvertTo(di, hn::Floor(hn::Add(v, hn::Set(d, 0.5f)))));
  };
  int i = 0;
  for (; i + lanes <= count; i += lanes) {
    T* p = pixels + i * kChannels;
    if constexpr (kChannels == 1) {
      hn::StoreU(round(0, i), dt, p);
    } else if constexpr (kChannels == 2) {
      hn::StoreInterleaved2(round(0, i), round(1, i), dt, p);
    } else if constexpr (kChannels == 3) {
      hn::StoreInterleaved3(round(0, i), round(1, i), round(2, i), dt, p);
    } else {
      hn::StoreInterleaved4(round(0, i), round(1, i), round(2, i), round(3, i),
                            dt, p);
    }
  }
  // The clamp matters more here than in the vector lanes: a cast does not saturate as DemoteTo
  // does, so 256 would not fit an 8-bit sample.
  for (; i < count; ++i)
    for (int c = 0; c < kChannels; ++c)
      pixels[i * kChannels + c] = static_cast<T>(
          std::floor(std::min(std::max(planes[c][i], 0.f), top) + 0.5f));
}

template <typename T>
void PlanesFromPixelsOf(const T* pixels, int channels, int count,
                        float* const* planes) {
  // Turns the run-time channel count into a template argument, so the pixel loops carry no branch
  // on it. Counts other than 1 to 3 are handled as 4, and planes must then hold four pointers.
  switch (channels) {
    case 1:
      return PlanesFromPixelsOf<T, 1>(pixels, count, planes);
    case 2:
      return PlanesFromPixelsOf<T, 2>(pixels, count, planes);
    case 3:
      return PlanesFromPixelsOf<T, 3>(pixels, count, planes);
    default:
      return PlanesFromPixelsOf<T, 4>(pixels, count, planes);
  }
}

template <typename T>
void PixelsFromPlanesOf(const float* const* planes, int channels, int count,
                        T* pixels) {
  // Here too the default case stands for four channels, and it writes four samples per pixel.
  switch (channels) {
    case 1:
      return PixelsFromPlanesOf<T, 1>(planes, count, pixels);
    case 2:
      return PixelsFromPlanesOf<T, 2>(planes, count, pixels);
    case 3:
      return PixelsFromPlanesOf<T, 3>(planes, count, pixels);
    default:
      return PixelsFromPlanesOf<T, 4>(planes, count, pixels);
  }
}

// An untyped pointer with a sample size gives both sample types one plain function to dispatch to.
// A size other than 1 is read as 16 bits.
void PlanesFromPixelsImpl(const void* pixels, int bytes, int channels,
                          int count, float* const* planes) {
  if (bytes == 1)
    PlanesFromPixelsOf(static_cast<const uint8_t*>(pixels), channels, count,
                       planes);
  else
    PlanesFromPixelsOf(static_cast<const uint16_t*>(pixels), channels, count,
                       planes);
}

void PixelsFromPlanesImpl(const float* const* planes, int bytes, int channels,
                          int count, void* pixels) {
  if (bytes == 1)
    PixelsFromPlanesOf(planes, channels, count, static_cast<uint8_t*>(pixels));
  else
    PixelsFromPlanesOf(planes, channels, count, static_cast<uint16_t*>(pixels));
}

// A position is column[i] + row, with kPositionBits bits below the pixel. It is rounded to the
// nearest of kFractions steps and split into a whole pixel and a step, the step being the row of
// the weight table.
void TapsOfImpl(const int64_t* column, int64_t row, int offset, int count,
                int32_t* first, int32_t* fraction) {
  const hn::ScalableTag<int64_t> d;
  const hn::RebindToUnsigned<decltype(d)> du;
  const hn::Rebind<uint32_t, decltype(d)> d32;
  const hn::Rebind<int32_t, decltype(d)> di32;
  constexpr int shift = kPositionBits - kFractionBits;
  const int lanes = static_cast<int>(hn::Lanes(d));
  // Half a step is added once to the shared row term, so the shift below rounds to the nearest
  // step instead of downwards.
  const auto start = hn::Set(d, row + (int64_t{1} << (shift - 1)));
  const auto low = hn::Set(d, -kFarthestPixel);
  const auto high = hn::Set(d, kFarthestPixel);
  // Keeps the low 32 bits, which preserves the value, sign included, only if it fits in 32 bits.
  const auto narrow = [&](hn::Vec<decltype(d)> v) {
    return hn::BitCast(di32, hn::TruncateTo(d32, hn::BitCast(du, v)));
  };
  int i = 0;
  for (; i + lanes <= count; i += lanes) {
    // Rounding comes before the split, so a position just short of the next pixel carries into it
    // with fraction 0. The shifts are arithmetic: q = -1 becomes pixel -1 with fraction kFractions
    // - 1, which still adds up to the position.
    const auto q =
        hn::ShiftRight<shift>(hn::Add(hn::LoadU(d, column + i), start));
    // Clamped while still 64 bits wide; narrowed first, a position far outside could wrap round to
    // a pixel inside the image.
    const auto pixel =
        hn::Min(hn::Max(hn::ShiftRight<kFractionBits>(q), low), high);
    hn::StoreU(narrow(hn::Sub(pixel, hn::Set(d, offset))), di32, first + i);
    hn::StoreU(narrow(hn::And(q, hn::Set(d, kFractions - 1))), di32,
               fraction + i);
  }
  for (; i < count; ++i) {
    // Split has to agree exactly with the lanes above, or a result would depend on its place in
    // the row and on the vector length.
    const Tap tap = Split(column[i] + row);
    first[i] = tap.pixel - offset;
    fraction[i] = tap.fraction;
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace resampling
}  // namespace edof_stack
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace edof_stack {
namespace resampling {

// Each export builds the table of per-target functions that HWY_DYNAMIC_DISPATCH looks up, so it
// has to stand before the wrapper that uses it.
HWY_EXPORT(LanczosAlongRowImpl);
HWY_EXPORT(LanczosDownColumnsImpl);
HWY_EXPORT(PlanesFromPixelsImpl);
HWY_EXPORT(TapsOfImpl);

void TapsOf(const int64_t* column, int64_t row, int offset, int count,
            int32_t* first, int32_t* fraction) {
  // Picks the version for the best target that the running CPU supports.
  HWY_DYNAMIC_DISPATCH(TapsOfImpl)(column, row, offset, count, first, fraction);
}
HWY_EXPORT(PixelsFromPlanesImpl);

void PlanesFromPixels(const void* pixels, int bytes, int channels, int count,
                      float* const* planes) {
  HWY_DYNAMIC_DISPATCH(PlanesFromPixelsImpl)
  (pixels, bytes, channels, count, planes);
}

void PixelsFromPlanes(const float* const* planes, int bytes, int channels,
                      int count, void* pixels) {
  HWY_DYNAMIC_DISPATCH(PixelsFromPlanesImpl)
  (planes, bytes, channels, count, pixels);
}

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
