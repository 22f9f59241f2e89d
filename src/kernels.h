// SPDX-License-Identifier: Apache-2.0
// The focus map's two 3x3 kernels, and the facts about them that the fast
// code relies on, checked when it compiles.
#ifndef EDOF_KERNELS_H_
#define EDOF_KERNELS_H_

namespace edof {

// Row-major. The values are the decimals as written, not 1/9, 1/3 and -8/3:
// a flat region comes out of the smoothing at 0.9999 of its level and out of
// the edge filter slightly negative.
inline constexpr float kSmoothingKernel[9] = {0.1111f, 0.1111f, 0.1111f,
                                              0.1111f, 0.1111f, 0.1111f,
                                              0.1111f, 0.1111f, 0.1111f};
inline constexpr float kEdgeKernel[9] = {0.3333f, 0.3333f,  0.3333f,
                                         0.3333f, -2.6667f, 0.3333f,
                                         0.3333f, 0.3333f,  0.3333f};

// Element (1, 1), which weighs the element itself.
inline constexpr int kKernelCentre = 4;

// Whether every element but the centre equals element 0 (and, unless
// `centre_too` is false, the centre as well).
constexpr bool IsUniform(const float (&kernel)[9], bool centre_too = true) {
  for (int i = 0; i < 9; ++i)
    if (kernel[i] != kernel[0] && (centre_too || i != kKernelCentre))
      return false;
  return true;
}

// Whether element (r, c) equals element (c, r) for all r and c.
constexpr bool IsSymmetric(const float (&kernel)[9]) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (kernel[3 * r + c] != kernel[3 * c + r]) return false;
  return true;
}

// The SIMD smoothing row weighs all nine terms with one value.
static_assert(IsUniform(kSmoothingKernel));
// The SIMD edge row weighs the eight terms around the centre with one value.
static_assert(IsUniform(kEdgeKernel, /*centre_too=*/false));
// A one-column image is filtered as the one-row image of its column, which
// takes the same terms in the same order only if each kernel is its own
// transpose.
static_assert(IsSymmetric(kSmoothingKernel) && IsSymmetric(kEdgeKernel));

}  // namespace edof

#endif  // EDOF_KERNELS_H_
