// The exported entry point and the pipeline behind it: intensity, 3x3
// smoothing and 3x3 edge filtering, each with a zero border, streamed through
// a rolling window of padded rows so that no whole-image copy is made.
#include <algorithm>
#include <cstring>
#include <limits>

#include "edof.h"
#include "edof_internal.h"

namespace edof {

namespace {

// Zeros after each window row: vector loads may read past the last column.
constexpr int kRowSlack = 16;

void ZeroFloats(float* p, int n) { std::fill(p, p + n, 0.0f); }

// Intensities of image columns [begin, end) of `row` into dst. For a column
// image, `row` is always 0 and the "columns" are the image's rows, gathered
// into `gathered` first.
void ConvertColumns(const IplImage* image, bool column, int row, int begin,
                    int end, uint8_t* gathered, float* dst) {
  const auto* pixels = reinterpret_cast<const uint8_t*>(image->imageData);
  IplImage part = *image;
  part.width = end - begin;
  part.height = 1;
  if (column && image->widthStep == 3) {
    // Rows of one pixel with no padding: the column lies contiguous.
    part.imageData = image->imageData + 3 * static_cast<ptrdiff_t>(begin);
  } else if (column) {
    // Three bytes a pixel: the bytes after a pixel belong to its row's
    // padding, which may not be read (nor even be mapped).
    uint8_t* g = gathered;
    for (int c = begin; c < end; ++c, g += 3)
      std::memcpy(g, pixels + static_cast<ptrdiff_t>(c) * image->widthStep, 3);
    part.imageData = reinterpret_cast<char*>(gathered);
  } else {
    part.imageData = image->imageData +
                     static_cast<ptrdiff_t>(row) * image->widthStep +
                     3 * static_cast<ptrdiff_t>(begin);
  }
  CvMat row_matrix = cvMat(1, end - begin, CV_32FC1, dst);
  ConvertToIntensity(&part, &row_matrix);
}

}  // namespace

bool ComputeFocusMap(const IplImage* image, float* map, int strip_width) {
  int width = image->width;
  int height = image->height;
  // A one-column image is filtered as the one-row image of its column: both
  // kernels are symmetric, the terms that meet the border add exact zeros,
  // and the map's layout (one float per row) is the same.
  const bool column = width == 1 && height > 1;
  if (column) std::swap(width, height);

  const int strip = std::min(width, strip_width);
  const int row_floats = (strip + 4 + kRowSlack + 15) / 16 * 16;
  // Three intensity rows and three smoothed rows in rings, one row of zeros
  // that stands for every row beyond the image, and for a column image a
  // row of gathered pixels.
  const int window_rows = column ? 8 : 7;
  CvMat* window = nullptr;
  try {
    window = cvCreateMatHeader(window_rows, row_floats, CV_32FC1);
    cvCreateData(window);
  } catch (...) {
    cvReleaseMat(&window);
    return false;
  }
  float* rows[8] = {};
  for (int k = 0; k < window_rows; ++k)
    rows[k] = reinterpret_cast<float*>(
        window->data.ptr + static_cast<ptrdiff_t>(k) * window->step);
  float* const* intensity_ring = rows;
  float* const* smoothed_ring = rows + 3;
  const float* zeros = rows[6];
  ZeroFloats(rows[6], row_floats);
  // Only a column image has a row of gathered pixels.
  auto* gathered = column ? reinterpret_cast<uint8_t*>(rows[7]) : nullptr;
  const auto intensity = [&](int r) -> const float* {
    return r >= 0 && r < height ? intensity_ring[r % 3] : zeros;
  };
  const auto smoothed = [&](int s) -> const float* {
    return s >= 0 && s < height ? smoothed_ring[s % 3] : zeros;
  };

  for (int x0 = 0; x0 < width; x0 += strip) {
    const int x1 = std::min(x0 + strip, width);
    // Window element i holds column x0 - 2 + i. Map columns [x0, x1) need
    // smoothed columns [x0 - 1, x1 + 1) and those need intensities
    // [x0 - 2, x1 + 2); outside the image both are zero.
    const int origin = x0 - 2;
    const int intensity_begin = std::max(x0 - 2, 0);
    const int intensity_count = std::min(x1 + 2, width) - intensity_begin;
    const int smooth_begin = std::max(x0 - 1, 0);
    const int smooth_count = std::min(x1 + 1, width) - smooth_begin;
    const int io = intensity_begin - origin;
    const int so = smooth_begin - origin;
    for (int k = 0; k < 3; ++k) {
      ZeroFloats(intensity_ring[k], io);
      ZeroFloats(intensity_ring[k] + io + intensity_count,
                 row_floats - io - intensity_count);
      ZeroFloats(smoothed_ring[k], so);
      ZeroFloats(smoothed_ring[k] + so + smooth_count,
                 row_floats - so - smooth_count);
    }
    for (int r = 0; r <= height + 1; ++r) {
      if (r < height)
        ConvertColumns(image, column, r, intensity_begin,
                       intensity_begin + intensity_count, gathered,
                       intensity_ring[r % 3] + io);
      const int s = r - 1;
      if (s >= 0 && s < height)
        SmoothIntensityRow(intensity(s - 1) + so, intensity(s) + so,
                           intensity(s + 1) + so, smoothed_ring[s % 3] + so,
                           smooth_count);
      const int e = r - 2;
      if (e >= 0)
        EdgeRow(smoothed(e - 1) + 2, smoothed(e) + 2, smoothed(e + 1) + 2,
                map + static_cast<ptrdiff_t>(e) * width + x0, x1 - x0);
    }
  }
  cvReleaseMat(&window);
  return true;
}

}  // namespace edof

extern "C" EDOF_EXPORT void EDOF_CALL ExtendDeepOfField(const IplImage* image,
                                                        CvMat* map) {
  if (image == nullptr || map == nullptr || image->imageData == nullptr ||
      map->data.ptr == nullptr || image->width <= 0 || image->height <= 0)
    return;
  // No exception may cross this C frame. If the working storage cannot be
  // had, the whole map becomes NaN so that nothing stale passes for a result.
  try {
    if (edof::ComputeFocusMap(image, map->data.fl, edof::kStripWidth)) return;
  } catch (...) {
  }
  const size_t count = static_cast<size_t>(image->width) * image->height;
  std::fill(map->data.fl, map->data.fl + count,
            std::numeric_limits<float>::quiet_NaN());
}
