// SPDX-License-Identifier: Apache-2.0
// A plain focus map written straight from the definition, as the library's
// yardstick: whole padded copies and one pass over the image per kernel
// element, every value computed in double and rounded to float when stored.
#ifndef EDOF_TESTS_REFERENCE_H_
#define EDOF_TESTS_REFERENCE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace reference {

// Intensity of one pixel, exactly as defined.
float Intensity(uint8_t b0, uint8_t b1, uint8_t b2);

// rows x cols intensities of an image whose row r starts at pixels + r *
// stride.
std::vector<float> Intensities(const uint8_t* pixels, int rows, int cols,
                               int stride);

// Correlation with a kernel of krows x kcols (at most 3 x 3) and a zero border.
std::vector<float> Correlate(const std::vector<float>& src, int rows, int cols,
                             const float* kernel, int krows, int kcols);

// The whole focus map of an image, with the library's two kernels.
std::vector<float> FocusMap(const uint8_t* pixels, int rows, int cols,
                            int stride);

}  // namespace reference

#endif  // EDOF_TESTS_REFERENCE_H_
