// SPDX-License-Identifier: Apache-2.0
// Whole planes walked a row at a time: the intensity conversion, and the
// correlation through a rolling window of three padded copies of the
// source's rows.
#include "plane_functions.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "row_functions.h"

namespace edof_test {

namespace {

float* MatrixRow(const CvMat* m, ptrdiff_t row, int step) {
  return reinterpret_cast<float*>(m->data.ptr + row * step);
}

// Copies source row `row` into the padded row `padded` (elements 1..cols), or
// zeros when `row` lies outside the source. Elements 0 and cols + 1 are 0.
void LoadPaddedRow(const CvMat* src, int row, float* padded) {
  const int cols = src->cols;
  if (row < 0 || row >= src->rows) {
    std::fill(padded, padded + cols + 2, 0.0f);
    return;
  }
  const float* s = MatrixRow(src, row, src->step);
  padded[0] = 0.0f;
  std::copy(s, s + cols, padded + 1);
  padded[cols + 1] = 0.0f;
}

}  // namespace

void ConvertToIntensity(const IplImage* image, CvMat* intensity) {
  const auto* pixels = reinterpret_cast<const uint8_t*>(image->imageData);
  for (ptrdiff_t r = 0; r < image->height; ++r)
    edof::IntensityRow(
        pixels + r * image->widthStep,
        reinterpret_cast<float*>(intensity->data.ptr + r * intensity->step),
        image->width);
}

void ApplyKernel(const CvMat* src, CvMat* dst, const CvMat* kernel) {
  const int rows = src->rows;
  const int cols = src->cols;
  if (rows <= 0 || cols <= 0) return;

  // The terms in the kernel's row-major order: padded row k, shifted by m.
  std::vector<float> window(3 * (static_cast<size_t>(cols) + 2));
  float* padded[3];
  for (int k = 0; k < 3; ++k) padded[k] = window.data() + k * (cols + 2);
  const int krows = kernel->rows;
  const int kcols = kernel->cols;
  float weight[9];
  for (int k = 0; k < krows; ++k)
    for (int m = 0; m < kcols; ++m)
      weight[k * kcols + m] = MatrixRow(kernel, k, kernel->step)[m];

  LoadPaddedRow(src, -1, padded[0]);
  LoadPaddedRow(src, 0, padded[1]);
  LoadPaddedRow(src, 1, padded[2]);
  for (int s = 0; s < rows; ++s) {
    // The window holds source rows s - 1, s, s + 1, so writing destination
    // row s (which may be source row s) loses nothing still needed.
    const float* terms[9];
    for (int k = 0; k < krows; ++k)
      for (int m = 0; m < kcols; ++m) terms[k * kcols + m] = padded[k] + m;
    CorrelateRow(terms, weight, krows * kcols, MatrixRow(dst, s, src->step),
                 cols);
    std::rotate(padded, padded + 1, padded + 3);
    LoadPaddedRow(src, s + 2, padded[2]);
  }
}

}  // namespace edof_test
