// SPDX-License-Identifier: Apache-2.0
// The two passes of the Lanczos-4 resampler, one row of results at a time,
// in SIMD for every target that Highway compiles. Each result is
//   w[0] * p[0] + w[1] * p[1] + ... + w[7] * p[7]
// summed from the left, in float, a product and a sum rounded each (never a
// fused multiply-add), so that every target, and the scalar reference
// (LanczosSum), gives the same bits.
#ifndef EDOF_STACK_ALIGNMENT_LANCZOS_ROWS_H_
#define EDOF_STACK_ALIGNMENT_LANCZOS_ROWS_H_

#include <cstddef>
#include <cstdint>

namespace edof_stack {
namespace resampling {

// Lanczos-4 reaches four pixels either side: eight taps.
constexpr int kTaps = 8;
// Positions are rounded to 1/kFractions of a pixel; each fraction has its
// row of kTaps weights.
constexpr int kFractionBits = 9;
constexpr int kFractions = 1 << kFractionBits;
// Positions are fixed point with this many bits of fraction: sums of a
// column's part and a row's part are exact, in whatever order.
constexpr int kPositionBits = 32;
// Beyond this, pixels are clamped (far outside any frame).
constexpr int64_t kFarthestPixel = int64_t{1} << 30;

// A position rounded to the nearest 1/kFractions of a pixel.
struct Tap {
  int pixel;
  int fraction;  // 0 .. kFractions - 1
};

inline Tap Split(int64_t position) {
  constexpr int shift = kPositionBits - kFractionBits;
  const int64_t q = (position + (int64_t{1} << (shift - 1))) >> shift;
  const int64_t pixel = q >> kFractionBits;
  return {static_cast<int>(pixel < -kFarthestPixel  ? -kFarthestPixel
                           : pixel > kFarthestPixel ? kFarthestPixel
                                                    : pixel),
          static_cast<int>(q & (kFractions - 1))};
}

// The row functions take counts that are a multiple of this (padded), the
// most float lanes of any target.
constexpr int kLaneMultiple = 16;

// kFractions rows of kTaps weights, each row summing to one (as near as
// float allows): the weights of the taps at pixel - 3 .. pixel + 4 for a
// point at pixel + fraction / kFractions.
const float* LanczosWeights();
// The same table as pairs of consecutive weights, each pair's bytes as they
// lie in the table (the first weight in the low half on this little-endian
// target): row f, taps 2m and 2m + 1 at f * kTaps / 2 + m.
const uint64_t* LanczosWeightPairs();

// The scalar definition: the weighted sum of kTaps samples `stride` apart.
inline float LanczosSum(const float* weights, const float* p,
                        ptrdiff_t stride) {
  float sum = weights[0] * p[0];
  for (int k = 1; k < kTaps; ++k) sum = sum + weights[k] * p[k * stride];
  return sum;
}

// Along a row: out[c][i] = LanczosSum(weights row fraction[i], in[c] +
// first[i], 1) for each of `channels` planes; `count` a multiple of
// kLaneMultiple.
void LanczosAlongRow(const float* const* in, int channels, const int32_t* first,
                     const int32_t* fraction, int count, float* const* out);

// Down columns: out[c][i] = LanczosSum(weights row fraction[i],
// in[c] + first[i] * stride + i, stride).
void LanczosDownColumns(const float* const* in, int channels, ptrdiff_t stride,
                        const int32_t* first, const int32_t* fraction,
                        int count, float* const* out);

// The taps of positions column[i] + row (i < count): first[i] =
// Split(...).pixel - offset, fraction[i] its fraction.
void TapsOf(const int64_t* column, int64_t row, int offset, int count,
            int32_t* first, int32_t* fraction);

// `count` pixels of `channels` interleaved samples of `bytes` (1 or 2)
// each into float planes, and back: rounded to the nearest integer, halves
// up, saturated to the type's range.
void PlanesFromPixels(const void* pixels, int bytes, int channels, int count,
                      float* const* planes);
void PixelsFromPlanes(const float* const* planes, int bytes, int channels,
                      int count, void* pixels);

}  // namespace resampling
}  // namespace edof_stack

#endif  // EDOF_STACK_ALIGNMENT_LANCZOS_ROWS_H_
