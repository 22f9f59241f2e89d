// SPDX-License-Identifier: Apache-2.0
// The two intensities that alignment registers a frame on, made from its
// 8-bit RGB pixels in one pass:
//  - in linear light, 16 bits: each channel taken to linear light (through
//    the sRGB curve for encoded data, widened as v * 257 for linear data)
//    and weighed as luminance, 0.2126 R + 0.7152 G + 0.0722 B, each product
//    and each sum rounded to float in that order, then to the nearest
//    integer (ties to even);
//  - in encoded values, 8 bits: the grey of the pixel as OpenCV's
//    COLOR_RGB2GRAY gives it, (9798 R + 19235 G + 3735 B + 2^14) >> 15, taken
//    through the sRGB curve for linear data.
// The same bits on every machine: OpenCV's cv::transform, which did the
// weighing before, fuses the multiplications and additions on CPUs with FMA
// and not on others.
#ifndef EDOF_STACK_ALIGNMENT_INTENSITY_ROWS_H_
#define EDOF_STACK_ALIGNMENT_INTENSITY_ROWS_H_

#include <cstdint>

#include "alignment.h"

namespace edof_stack {
namespace alignment {

// COLOR_RGB2GRAY's weights of encoded R, G and B, fixed point.
constexpr int kGreyShift = 15;
constexpr int kRedGrey = 9798, kGreenGrey = 19235, kBlueGrey = 3735;

// `count` pixels of RGB at `rgb` (three bytes each) to `linear` and
// `encoded`, for data in `encoding`.
void IntensityRow(const uint8_t* rgb, int count, Encoding encoding,
                  uint16_t* linear, uint8_t* encoded);

}  // namespace alignment
}  // namespace edof_stack

#endif  // EDOF_STACK_ALIGNMENT_INTENSITY_ROWS_H_
