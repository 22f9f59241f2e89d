// SPDX-License-Identifier: Apache-2.0
// Row functions: the focus map's arithmetic over one row at a time, on plain
// pointers and counts. No OpenCV here, so that the SIMD code behind these
// declarations (row_functions.cpp) builds for any architecture with Highway
// alone.
#ifndef EDOF_ROW_FUNCTIONS_H_
#define EDOF_ROW_FUNCTIONS_H_

#include <cstddef>
#include <cstdint>

namespace edof {

// The intensity of a pixel's bytes b0, b1, b2 is (b0 * 0.299 + b1 * 0.587 +
// b2 * 0.114) / 255, from 0 to 1. The same numbers in thousandths: the SIMD
// rows form the integer 299 b0 + 587 b1 + 114 b2 and divide it by 255000.
inline constexpr int kIntensityWeightsPerMille[3] = {299, 587, 114};
inline constexpr int kIntensityScalePerMille = 255000;

// Intensity of one pixel's three bytes: in double, in this order, rounded to
// single precision. (A double quotient n / 1000.0 is the double nearest the
// decimal, as the literal 0.299 is.)
inline float IntensityOf(uint8_t b0, uint8_t b1, uint8_t b2) {
  constexpr double w0 = kIntensityWeightsPerMille[0] / 1000.0;
  constexpr double w1 = kIntensityWeightsPerMille[1] / 1000.0;
  constexpr double w2 = kIntensityWeightsPerMille[2] / 1000.0;
  constexpr double scale = kIntensityScalePerMille / 1000.0;
  static_assert(w0 == 0.299 && w1 == 0.587 && w2 == 0.114 && scale == 255.0);
  double t = b0 * w0 + b1 * w1;
  t = t + b2 * w2;
  t = t / scale;
  return static_cast<float>(t);
}

// One term of a correlation: the product and the sum in double precision, the
// sum rounded to single precision.
inline float AccumulateTerm(float sum, float value, float weight) {
  return static_cast<float>(static_cast<double>(sum) +
                            static_cast<double>(value) *
                                static_cast<double>(weight));
}

// The edge row's fused multiply-adds are recomputed in double where a partial
// sum after the centre term is non-zero and below 2^kCancellationGuardExponent
// in magnitude (row_functions.cpp says why). The float 2^e has the biased
// exponent 127 + e and a zero significand: these are its bits.
inline constexpr int kCancellationGuardExponent = -29;
inline constexpr uint32_t kCancellationGuardBits =
    static_cast<uint32_t>(127 + kCancellationGuardExponent) << 23;

// dst[c] = intensity of the three bytes src[3c], src[3c + 1], src[3c + 2]
// for c from 0 to width - 1. Reads no byte after src[3 * width - 1].
void IntensityRow(const uint8_t* src, float* dst, ptrdiff_t width);

// The pipeline's two correlations over three rows (above, centre, below),
// whose elements -1 to width are read: dst[j] is the correlation at j, the
// kernel's nine terms taken in its row-major order with AccumulateTerm from
// 0. SmoothIntensityRow expects intensities (IntensityRow's values
// n / 255000), EdgeRow the output of SmoothIntensityRow; for those inputs
// both give exactly that, bit for bit.
void SmoothIntensityRow(const float* above, const float* centre,
                        const float* below, float* dst, ptrdiff_t width);
void EdgeRow(const float* above, const float* centre, const float* below,
             float* dst, ptrdiff_t width);

}  // namespace edof

#endif  // EDOF_ROW_FUNCTIONS_H_
