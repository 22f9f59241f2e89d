// Conversion of an 8-bit three-channel image to a single-precision intensity
// matrix, one row at a time.
#include "edof_internal.h"

namespace edof {

void ConvertToIntensity(const IplImage* image, CvMat* intensity) {
  const int width = image->width;
  const int height = image->height;
  const auto* pixels = reinterpret_cast<const uint8_t*>(image->imageData);
  for (int r = 0; r < height; ++r) {
    const uint8_t* src = pixels + static_cast<ptrdiff_t>(r) * image->widthStep;
    auto* dst = reinterpret_cast<float*>(
        intensity->data.ptr + static_cast<ptrdiff_t>(r) * intensity->step);
    IntensityRow(src, dst, width);
  }
}

}  // namespace edof
