// SPDX-License-Identifier: Apache-2.0
// Internal interface of the edof library: the plane functions, which walk
// images and matrices and leave the arithmetic to the row functions
// (row_functions.h), and the working storage they take from OpenCV.
#ifndef EDOF_INTERNAL_H_
#define EDOF_INTERNAL_H_

#include <opencv2/core/core_c.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace edof {

// Fills rows 0..height-1, columns 0..width-1 of `intensity` (CV_32FC1, its
// step and data are read) with the intensity of the image's pixels, 0 to 1.
// Reads no byte after a row's last pixel.
void ConvertToIntensity(const IplImage* image, CvMat* intensity);

// Correlates `src` with `kernel` (at most 3x3, element (1, 1) weighs the
// element itself), values outside `src` counting as zero. `dst` is addressed
// with the source's row stride and may be `src` itself. If the padded rows
// cannot be allocated, `dst` is filled with quiet NaNs.
void ApplyKernel(const CvMat* src, CvMat* dst, const CvMat* kernel);

// Columns per strip. Wide images are cut into vertical strips so that the
// window stays small (it fits in L2 cache); each strip recomputes the two
// columns of intensities and the column of smoothed values on each side that
// its neighbours also need, which gives the same values as one wide strip.
inline constexpr int kStripWidth = 8192;

// The focus map of an image of `height` rows of `width` pixels, row r at
// pixels + r * stride, into `map`: height rows of width floats, no padding.
// Works in vertical strips of at most `strip_width` columns. Reads no byte
// after a row's last pixel. Throws (cv::Exception) if its working storage
// cannot be had.
void ComputeFocusMap(const uint8_t* pixels, ptrdiff_t stride, int width,
                     int height, float* map, int strip_width);

// A working matrix from OpenCV's allocator, released with its owner.
struct ReleaseMatrix {
  void operator()(CvMat* matrix) const { cvReleaseMat(&matrix); }
};
using WorkingMatrix = std::unique_ptr<CvMat, ReleaseMatrix>;

// A rows x cols CV_32FC1 working matrix; throws (cv::Exception) if it cannot
// be had. The header and the data are created one after the other, so that
// the header is released when the data fails.
inline WorkingMatrix CreateWorkingMatrix(int rows, int cols) {
  WorkingMatrix matrix(cvCreateMatHeader(rows, cols, CV_32FC1));
  cvCreateData(matrix.get());
  return matrix;
}

}  // namespace edof

#endif  // EDOF_INTERNAL_H_
