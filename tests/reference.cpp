// SPDX-License-Identifier: Apache-2.0
#include "reference.h"

#include <cstddef>

#include "kernels.h"

namespace reference {

float Intensity(uint8_t b0, uint8_t b1, uint8_t b2) {
  // The sum runs left to right in double and is divided once at the end; another grouping could
  // change the last bit, which bit-exact comparisons would notice.
  double t = b0 * 0.299 + b1 * 0.587;
  t = t + b2 * 0.114;
  t = t / 255.0;
  return static_cast<float>(t);
}

std::vector<float> Intensities(const uint8_t* pixels, int rows, int cols,
                               int stride) {
  std::vector<float> out(static_cast<size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const uint8_t* p = pixels + static_cast<size_t>(r) * stride + 3 * c;
      out[static_cast<size_t>(r) * cols + c] = Intensity(p[0], p[1], p[2]);
    }
  return out;
}

std::vector<float> Correlate(const std::vector<float>& src, int rows, int cols,
                             const float* kernel, int krows, int kcols) {
  // One zero element on each side turns the border into plain data: source (s, j) sits at padded
  // (s + 1, j + 1), so kernel element (1, 1) weighs the element itself.
  const size_t pcols = static_cast<size_t>(cols) + 2;
  std::vector<float> padded((static_cast<size_t>(rows) + 2) * pcols, 0.0f);
  for (int s = 0; s < rows; ++s)
    for (int j = 0; j < cols; ++j)
      padded[(s + 1) * pcols + j + 1] = src[static_cast<size_t>(s) * cols + j];
  std::vector<float> dst(static_cast<size_t>(rows) * cols, 0.0f);
  // The kernel loops are outermost, yet each destination element still gets its terms in row-major
  // kernel order, which matters because every partial sum is rounded.
  for (int k = 0; k < krows; ++k)
    for (int m = 0; m < kcols; ++m)
      for (int s = 0; s < rows; ++s)
        for (int j = 0; j < cols; ++j) {
          float& d = dst[static_cast<size_t>(s) * cols + j];
          // The product of two floats is exact in double; rounding happens in the addition and in
          // the store to float.
          d = static_cast<float>(
              static_cast<double>(padded[(s + k) * pcols + j + m]) *
                  static_cast<double>(kernel[k * kcols + m]) +
              static_cast<double>(d));
        }
  return dst;
}

std::vector<float> FocusMap(const uint8_t* pixels, int rows, int cols,
                            int stride) {
  const std::vector<float> intensity = Intensities(pixels, rows, cols, stride);
  const std::vector<float> smoothed =
      Correlate(intensity, rows, cols, edof::kSmoothingKernel, 3, 3);
  // Smoothed values spilling past the image are not kept: this pass sees zeros there again.
  return Correlate(smoothed, rows, cols, edof::kEdgeKernel, 3, 3);
}

}  // namespace reference
