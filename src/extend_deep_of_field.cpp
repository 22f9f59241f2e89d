// SPDX-License-Identifier: Apache-2.0
// The exported entry point and the pipeline behind it: intensity, 3x3
// smoothing and 3x3 edge filtering, each with a zero border, streamed through
// a rolling window of padded rows so that no whole-image copy is made.
#include <opencv2/core/core_c.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "edof.h"
#include "edof_internal.h"
#include "row_functions.h"

namespace edof {

namespace {

// A map column needs the smoothed values of the columns beside it, and each
// of those the intensities of the columns beside that: map columns [x0, x1)
// need smoothed columns [x0 - 1, x1 + 1) and intensities
// [x0 - kHalo, x1 + kHalo).
constexpr int kHalo = 2;

// The pixels as the pipeline walks them: `rows` rows of `cols` pixels, pixel
// (r, c) at pixels + r * row_stride + c * pixel_stride.
struct PixelGrid {
  const uint8_t* pixels;
  ptrdiff_t row_stride;
  ptrdiff_t pixel_stride;
  int rows;
  int cols;
};

// An image of `height` rows of `width` pixels, row r at pixels + r * stride.
// A one-column image is walked as the one-row image of its column: each
// kernel is its own transpose (kernels.h), so the terms that lie inside the
// image are the same, in the same order; those that meet the border add
// exact zeros either way; and the map's layout (one float a row) is the
// same.
PixelGrid GridOf(const uint8_t* pixels, ptrdiff_t stride, int width,
                 int height) {
  if (width == 1 && height > 1) return {pixels, 0, stride, 1, height};
  return {pixels, stride, 3, height, width};
}

// One vertical strip: map columns [x0, x1), and the columns of intensities
// and of smoothed values that they need and that lie inside the image.
struct Strip {
  int x0, x1;
  int intensity_begin, intensity_end;
  int smoothed_begin, smoothed_end;
};

Strip StripAt(int x0, int strip_width, int cols) {
  Strip s;
  s.x0 = x0;
  s.x1 = x0 + std::min(strip_width, cols - x0);
  s.intensity_begin = std::max(x0 - kHalo, 0);
  s.intensity_end = s.x1 + std::min(kHalo, cols - s.x1);
  s.smoothed_begin = std::max(x0 - 1, 0);
  s.smoothed_end = s.x1 + std::min(1, cols - s.x1);
  return s;
}

// A working matrix from OpenCV's allocator, released with its owner.
struct ReleaseMatrix {
  void operator()(CvMat* matrix) const { cvReleaseMat(&matrix); }
};
using WorkingMatrix = std::unique_ptr<CvMat, ReleaseMatrix>;

// A rows x cols CV_32FC1 working matrix; throws (cv::Exception) if it cannot
// be had. The header and the data are created one after the other, so that
// the header is released when the data fails.
WorkingMatrix CreateWorkingMatrix(int rows, int cols) {
  WorkingMatrix matrix(cvCreateMatHeader(rows, cols, CV_32FC1));
  cvCreateData(matrix.get());
  return matrix;
}

// The rows of a call's working storage. Element i of a row holds column
// x0 - kHalo + i of the strip at hand. Three rings of the last three rows of
// intensities and of smoothed values, a row of zeros that stands for every
// row beyond the image, and where pixels do not lie contiguous a row to
// gather them into. The storage is a working matrix, released with the
// window; creating it throws if it cannot be had.
class Window {
 public:
  Window(int strip_width, bool gathers)
      // The strip and its halo, in a whole number of 64-byte lines.
      : row_floats_((strip_width + 2 * kHalo + 15) / 16 * 16),
        storage_(CreateWorkingMatrix(gathers ? kGatherRow + 1 : kZeroRow + 1,
                                     row_floats_)),
        gathered_(gathers ? reinterpret_cast<uint8_t*>(Row(kGatherRow))
                          : nullptr) {
    std::fill(Row(kZeroRow), Row(kZeroRow) + row_floats_, 0.0f);
  }

  float* Intensities(ptrdiff_t r) { return Row(kIntensityRing + r % 3); }
  float* Smoothed(ptrdiff_t s) { return Row(kSmoothedRing + s % 3); }
  const float* zeros() { return Row(kZeroRow); }
  // Room for the three bytes of each of a strip's pixels; null if the window
  // was made without it.
  uint8_t* gathered() { return gathered_; }

  // Zeros in every ring row around the columns that `strip` computes, which
  // are those outside the image or outside the strip.
  void ClearAround(const Strip& strip) {
    const int origin = strip.x0 - kHalo;
    for (int k = 0; k < 3; ++k) {
      ZeroOutside(Row(kIntensityRing + k), strip.intensity_begin - origin,
                  strip.intensity_end - origin);
      ZeroOutside(Row(kSmoothedRing + k), strip.smoothed_begin - origin,
                  strip.smoothed_end - origin);
    }
  }

 private:
  static constexpr int kIntensityRing = 0;  // rows 0, 1, 2
  static constexpr int kSmoothedRing = 3;   // rows 3, 4, 5
  static constexpr int kZeroRow = 6;
  static constexpr int kGatherRow = 7;  // 4 bytes a column hold 3 a pixel

  float* Row(int k) {
    return reinterpret_cast<float*>(storage_->data.ptr +
                                    static_cast<ptrdiff_t>(k) * storage_->step);
  }
  // Zeros in row elements [0, begin) and [end, row_floats_).
  void ZeroOutside(float* row, int begin, int end) {
    std::fill(row, row + begin, 0.0f);
    std::fill(row + end, row + row_floats_, 0.0f);
  }

  const int row_floats_;
  const WorkingMatrix storage_;
  uint8_t* const gathered_;
};

// Intensities of row r, columns [begin, end), into dst.
void ConvertPixels(const PixelGrid& grid, ptrdiff_t r, int begin, int end,
                   uint8_t* gathered, float* dst) {
  const uint8_t* src =
      grid.pixels + r * grid.row_stride + begin * grid.pixel_stride;
  if (grid.pixel_stride != 3) {
    // Three bytes a pixel: the bytes after a pixel are its row's padding,
    // which is not to be read (and need not even be mapped).
    for (int c = 0; c < end - begin; ++c)
      std::memcpy(gathered + 3 * c, src + c * grid.pixel_stride, 3);
    src = gathered;
  }
  IntensityRow(src, dst, end - begin);
}

// Map columns [strip.x0, strip.x1) of every row. The three stages go down
// the rows in step, each one row behind the one before it, so that the rings
// hold every row the next stage reads.
void FilterStrip(const PixelGrid& grid, const Strip& strip, Window& window,
                 float* map) {
  window.ClearAround(strip);
  const int origin = strip.x0 - kHalo;
  const int intensity_offset = strip.intensity_begin - origin;
  const int smoothed_offset = strip.smoothed_begin - origin;
  const int map_offset = strip.x0 - origin;
  // The rows the smoothing reads, at its first column, and those the edge
  // filter reads, at its: rows beyond the image are zeros.
  const auto intensities = [&](ptrdiff_t r) -> const float* {
    return r >= 0 && r < grid.rows ? window.Intensities(r) + smoothed_offset
                                   : window.zeros() + smoothed_offset;
  };
  const auto smoothed = [&](ptrdiff_t s) -> const float* {
    return s >= 0 && s < grid.rows ? window.Smoothed(s) + map_offset
                                   : window.zeros() + map_offset;
  };
  for (ptrdiff_t r = 0; r < grid.rows + ptrdiff_t{2}; ++r) {
    if (r < grid.rows)
      ConvertPixels(grid, r, strip.intensity_begin, strip.intensity_end,
                    window.gathered(),
                    window.Intensities(r) + intensity_offset);
    const ptrdiff_t s = r - 1;
    if (s >= 0 && s < grid.rows)
      SmoothIntensityRow(intensities(s - 1), intensities(s), intensities(s + 1),
                         window.Smoothed(s) + smoothed_offset,
                         strip.smoothed_end - strip.smoothed_begin);
    const ptrdiff_t e = r - 2;
    if (e >= 0)
      EdgeRow(smoothed(e - 1), smoothed(e), smoothed(e + 1),
              map + e * grid.cols + strip.x0, strip.x1 - strip.x0);
  }
}

}  // namespace

void ComputeFocusMap(const uint8_t* pixels, ptrdiff_t stride, int width,
                     int height, float* map, int strip_width) {
  const PixelGrid grid = GridOf(pixels, stride, width, height);
  const int strip_columns = std::min(grid.cols, strip_width);
  Window window(strip_columns, grid.pixel_stride != 3);
  for (int x0 = 0; x0 < grid.cols;) {
    const Strip strip = StripAt(x0, strip_columns, grid.cols);
    FilterStrip(grid, strip, window, map);
    x0 = strip.x1;
  }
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
    edof::ComputeFocusMap(reinterpret_cast<const uint8_t*>(image->imageData),
                          image->widthStep, image->width, image->height,
                          map->data.fl, edof::kStripWidth);
  } catch (...) {
    const size_t count = static_cast<size_t>(image->width) * image->height;
    std::fill(map->data.fl, map->data.fl + count,
              std::numeric_limits<float>::quiet_NaN());
  }
}
