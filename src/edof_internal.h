// SPDX-License-Identifier: Apache-2.0
// Internal interface of the edof library: the focus map behind the exported
// entry point, with the strip width as a parameter, so that the tests can
// cut images into narrow strips and compare them with one wide strip.
#ifndef EDOF_INTERNAL_H_
#define EDOF_INTERNAL_H_

#include <cstddef>
#include <cstdint>

namespace edof {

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

}  // namespace edof

#endif  // EDOF_INTERNAL_H_
