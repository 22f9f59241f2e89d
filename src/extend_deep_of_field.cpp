// The exported entry point and the pipeline behind it: intensity, 3x3
// smoothing and 3x3 edge filtering, each with a zero border, streamed through
// a rolling window of padded rows so that no whole-image copy is made.
#include <algorithm>
#include <limits>

#include "edof.h"
#include "edof_internal.h"

namespace edof {

namespace {

// Columns per strip. Wide images are cut into vertical strips so that the
// window stays small (it fits in L2 cache); each strip recomputes the two
// columns of intensities and the column of smoothed values on each side that
// its neighbours also need, which gives the same values as one wide strip.
constexpr int kStripWidth = 8192;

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
  if (column) {
    for (int c = begin; c < end; ++c) {
      const uint8_t* p = pixels + static_cast<ptrdiff_t>(c) * image->widthStep;
      std::copy(p, p + 3, gathered + 3 * (c - begin));
    }
    part.imageData = reinterpret_cast<char*>(gathered);
  } else {
    part.imageData = image->imageData +
                     static_cast<ptrdiff_t>(row) * image->widthStep + 3 * begin;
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
  const int window_rows = column ? 7 : 6;  // the seventh holds gathered pixels
  CvMat* window = nullptr;
  try {
    window = cvCreateMatHeader(window_rows, row_floats, CV_32FC1);
    cvCreateData(window);
  } catch (...) {
    cvReleaseMat(&window);
    return false;
  }
  float* rows[7];
  for (int k = 0; k < window_rows; ++k)
    rows[k] = reinterpret_cast<float*>(
        window->data.ptr + static_cast<ptrdiff_t>(k) * window->step);
  auto* gathered = reinterpret_cast<uint8_t*>(rows[6]);

  for (int x0 = 0; x0 < width; x0 += strip) {
    const int x1 = std::min(x0 + strip, width);
    // Window element i holds column x0 - 2 + i. Map columns [x0, x1) need
    // smoothed columns [x0 - 1, x1 + 1) and those need intensities
    // [x0 - 2, x1 + 2); outside the image both stay zero.
    const int origin = x0 - 2;
    const int intensity_begin = std::max(x0 - 2, 0);
    const int intensity_end = std::min(x1 + 2, width);
    const int smooth_begin = std::max(x0 - 1, 0);
    const int smooth_end = std::min(x1 + 1, width);
    const int io = intensity_begin - origin;
    const int so = smooth_begin - origin;

    for (int k = 0; k < 6; ++k) ZeroFloats(rows[k], row_floats);
    float* intensity[3] = {rows[0], rows[1], rows[2]};  // rows r-2, r-1, r
    float* smoothed[3] = {rows[3], rows[4], rows[5]};   // rows r-3, r-2, r-1
    for (int r = 0; r <= height + 1; ++r) {
      std::rotate(intensity, intensity + 1, intensity + 3);
      if (r < height)
        ConvertColumns(image, column, r, intensity_begin, intensity_end,
                       gathered, intensity[2] + io);
      else
        ZeroFloats(intensity[2] + io, intensity_end - intensity_begin);

      const int s = r - 1;
      std::rotate(smoothed, smoothed + 1, smoothed + 3);
      if (s >= 0 && s < height)
        SmoothIntensityRow(intensity[0] + so, intensity[1] + so,
                           intensity[2] + so, smoothed[2] + so,
                           smooth_end - smooth_begin);
      else
        ZeroFloats(smoothed[2] + so, smooth_end - smooth_begin);

      const int e = r - 2;
      if (e >= 0)
        EdgeRow(smoothed[0] + 2, smoothed[1] + 2, smoothed[2] + 2,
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
