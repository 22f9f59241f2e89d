// Correlation of a matrix with a small kernel and a zero border, through a
// rolling window of three padded copies of the source's rows.
#include <limits>

#include "edof_internal.h"

namespace edof {

namespace {

const float* MatrixRow(const CvMat* m, int row) {
  return reinterpret_cast<const float*>(m->data.ptr +
                                        static_cast<ptrdiff_t>(row) * m->step);
}

// Copies source row `row` into the padded row `padded` (elements 1..cols), or
// zeros when `row` lies outside the source. Elements 0 and cols + 1 stay 0.
void LoadPaddedRow(const CvMat* src, int row, float* padded) {
  const int cols = src->cols;
  if (row < 0 || row >= src->rows) {
    for (int j = 0; j <= cols + 1; ++j) padded[j] = 0.0f;
    return;
  }
  const float* s = MatrixRow(src, row);
  padded[0] = 0.0f;
  for (int j = 0; j < cols; ++j) padded[j + 1] = s[j];
  padded[cols + 1] = 0.0f;
}

}  // namespace

void ApplyKernel(const CvMat* src, CvMat* dst, const CvMat* kernel) {
  const int rows = src->rows;
  const int cols = src->cols;
  if (rows <= 0 || cols <= 0) return;

  CvMat* window = nullptr;
  try {
    window = cvCreateMatHeader(3, cols + 2, CV_32FC1);
    cvCreateData(window);
  } catch (...) {
    cvReleaseMat(&window);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int s = 0; s < rows; ++s) {
      auto* d = reinterpret_cast<float*>(dst->data.ptr +
                                         static_cast<ptrdiff_t>(s) * src->step);
      for (int j = 0; j < cols; ++j) d[j] = nan;
    }
    return;
  }

  // The terms in the kernel's row-major order: padded row k, shifted by m.
  float* padded[3];
  for (int k = 0; k < 3; ++k)
    padded[k] = reinterpret_cast<float*>(
        window->data.ptr + static_cast<ptrdiff_t>(k) * window->step);
  const int krows = kernel->rows;
  const int kcols = kernel->cols;
  float weight[9];
  for (int k = 0; k < krows; ++k)
    for (int m = 0; m < kcols; ++m)
      weight[k * kcols + m] = MatrixRow(kernel, k)[m];

  LoadPaddedRow(src, -1, padded[0]);
  LoadPaddedRow(src, 0, padded[1]);
  LoadPaddedRow(src, 1, padded[2]);
  for (int s = 0; s < rows; ++s) {
    // The window holds source rows s - 1, s, s + 1, so writing destination
    // row s (which may be source row s) loses nothing still needed.
    const float* terms[9];
    for (int k = 0; k < krows; ++k)
      for (int m = 0; m < kcols; ++m) terms[k * kcols + m] = padded[k] + m;
    auto* d = reinterpret_cast<float*>(dst->data.ptr +
                                       static_cast<ptrdiff_t>(s) * src->step);
    CorrelateRow(terms, weight, krows * kcols, d, cols);

    float* oldest = padded[0];
    padded[0] = padded[1];
    padded[1] = padded[2];
    padded[2] = oldest;
    LoadPaddedRow(src, s + 2, padded[2]);
  }
  cvReleaseMat(&window);
}

}  // namespace edof
