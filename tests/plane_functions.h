// SPDX-License-Identifier: Apache-2.0
// The library's row functions over whole images and matrices, for the tests:
// the intensity conversion and a correlation with any kernel up to 3x3,
// each row computed by the library's own code for the SIMD target that
// dispatch chooses (targets.h restricts it to one).
#ifndef EDOF_TESTS_PLANE_FUNCTIONS_H_
#define EDOF_TESTS_PLANE_FUNCTIONS_H_

#include <opencv2/core/core_c.h>

#include <cstddef>

namespace edof_test {

// Fills rows 0..height-1, columns 0..width-1 of `intensity` (CV_32FC1, its
// step and data are read) with the intensity of the image's pixels, 0 to 1,
// through the library's IntensityRow. Reads no byte after a row's last pixel.
void ConvertToIntensity(const IplImage* image, CvMat* intensity);

// Correlates `src` with `kernel` (at most 3x3, element (1, 1) weighs the
// element itself), values outside `src` counting as zero, through
// CorrelateRow. `dst` is addressed with the source's row stride and may be
// `src` itself.
void ApplyKernel(const CvMat* src, CvMat* dst, const CvMat* kernel);

// The library's correlation of rows, for each target: dst[j] = the sum over
// t of weight[t] * src[t][j], from 0, in order of t, rounded to single
// precision after each term. The library runs it inside its 3x3 rows
// (row_functions.cpp) and has no dispatch of its own for it; this is that
// dispatch (correlate_row.cpp).
void CorrelateRow(const float* const* src, const float* weight, int terms,
                  float* dst, ptrdiff_t width);

}  // namespace edof_test

#endif  // EDOF_TESTS_PLANE_FUNCTIONS_H_
