// Internal interface of the edof library: the plane functions that walk
// images and matrices, and the row functions that do the arithmetic.
#ifndef EDOF_INTERNAL_H_
#define EDOF_INTERNAL_H_

#include <opencv2/core/core_c.h>

#include <cstddef>
#include <cstdint>

namespace edof {

// The pipeline's two kernels, row-major. The values are the decimals as
// written, not 1/9, 1/3 and -8/3: a flat region comes out of the smoothing at
// 0.9999 of its level and out of the edge filter slightly negative.
inline constexpr float kSmoothingKernel[9] = {0.1111f, 0.1111f, 0.1111f,
                                              0.1111f, 0.1111f, 0.1111f,
                                              0.1111f, 0.1111f, 0.1111f};
inline constexpr float kEdgeKernel[9] = {0.3333f, 0.3333f,  0.3333f,
                                         0.3333f, -2.6667f, 0.3333f,
                                         0.3333f, 0.3333f,  0.3333f};

// One term of a correlation: the product and the sum in double precision, the
// sum rounded to single precision.
inline float AccumulateTerm(float sum, float value, float weight) {
  return static_cast<float>(static_cast<double>(sum) +
                            static_cast<double>(value) *
                                static_cast<double>(weight));
}

// Intensity of one pixel's three bytes, 0 to 1: in double, in this order,
// rounded to single precision.
inline float IntensityOf(uint8_t b0, uint8_t b1, uint8_t b2) {
  double t = b0 * 0.299 + b1 * 0.587;
  t = t + b2 * 0.114;
  t = t / 255.0;
  return static_cast<float>(t);
}

// Plane functions.

// Fills rows 0..height-1, columns 0..width-1 of `intensity` (CV_32FC1, its
// step and data are read) with the intensity of the image's pixels, 0 to 1.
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

// Computes the focus map of `image` into `map` (height rows of width floats,
// no padding), in vertical strips of at most `strip_width` columns. Returns
// false, having written nothing, if its working storage cannot be had.
bool ComputeFocusMap(const IplImage* image, float* map, int strip_width);

// Row functions.

// dst[c] = intensity of the three bytes src[3c], src[3c + 1], src[3c + 2].
void IntensityRow(const uint8_t* src, float* dst, ptrdiff_t width);

// dst[j] = the sum over t of weight[t] * src[t][j], from 0, in order of t,
// rounded to single precision after each term.
void CorrelateRow(const float* const* src, const float* weight, int terms,
                  float* dst, ptrdiff_t width);

// The pipeline's two correlations over three rows (above, centre, below)
// whose elements -1 and width are readable: dst[j] is the correlation at j.
// SmoothIntensityRow expects intensities (values n / 255000 of
// IntensityRow), EdgeRow the output of SmoothIntensityRow; for those inputs
// both equal CorrelateRow with the kernel's nine terms, bit for bit.
void SmoothIntensityRow(const float* above, const float* centre,
                        const float* below, float* dst, ptrdiff_t width);
void EdgeRow(const float* above, const float* centre, const float* below,
             float* dst, ptrdiff_t width);

}  // namespace edof

#endif  // EDOF_INTERNAL_H_
