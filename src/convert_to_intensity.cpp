// SPDX-License-Identifier: Apache-2.0
// Conversion of an 8-bit three-channel image to a single-precision intensity
// matrix, one row at a time.
#include "edof_internal.h"
#include "row_functions.h"

namespace edof {

void ConvertToIntensity(const IplImage* image, CvMat* intensity) {
  const auto* pixels = reinterpret_cast<const uint8_t*>(image->imageData);
  for (ptrdiff_t r = 0; r < image->height; ++r)
    IntensityRow(
        pixels + r * image->widthStep,
        reinterpret_cast<float*>(intensity->data.ptr + r * intensity->step),
        image->width);
}

}  // namespace edof
