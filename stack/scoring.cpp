// SPDX-License-Identifier: Apache-2.0
#include "scoring.h"

#include <opencv2/core/core_c.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "scoring_power.h"
#include "scoring_sums.h"

namespace edof_stack {

namespace {

// The map reaches two rows away: its smoothing and its edge kernel are 3x3.
constexpr int kMapHalo = 2;

}  // namespace

int Reflect(int p, int len) {
  if (len == 1) return 0;
  while (p < 0 || p >= len) p = p < 0 ? -p - 1 : 2 * len - p - 1;
  return p;
}

FocusScorer::FocusScorer(ExtendDeepOfFieldFunction focus_map, int window,
                         int rows, int cols)
    : focus_map_(focus_map),
      window_(window),
      half_((window - 1) / 2),
      rows_(rows),
      cols_(cols),
      reach_(std::max(half_, kSmallWindow / 2)),
      fraction_bits_(ScoreFractionBits(window)),
      score_scale_(static_cast<float>(
          1.0 / (std::ldexp(1.0, fraction_bits_) * window * window))),
      small_scale_(std::ldexp(1.0f, -fraction_bits_)) {}

RowRange FocusScorer::InputRows(int begin, int end) const {
  return {std::max(0, begin - reach_ - kMapHalo),
          std::min(rows_, end + reach_ + kMapHalo)};
}

size_t FocusScorer::BufferBytes(int band_rows) const {
  const size_t input_rows =
      static_cast<size_t>(band_rows) + 2 * reach_ + 2 * kMapHalo;
  return static_cast<size_t>(cols_) *
             (input_rows * (3 + sizeof(float)) + 3 * sizeof(uint32_t) +
              2 * sizeof(float)) +
         (2 * half_ + 1) * sizeof(uint32_t) + window_ * sizeof(float*);
}

void FocusScorer::ScoreRows(
    int begin, int end, ScoreBuffers* buffers,
    const std::function<void(int row, float* score, float* small)>& emit)
    const {
  const RowRange in = InputRows(begin, end);
  const size_t cols = static_cast<size_t>(cols_);
  buffers->map.resize(cols * (in.end - in.begin));
  buffers->column.resize(cols);
  buffers->prefix.resize(cols + 2 * half_ + 1);
  buffers->small_column.resize(cols);
  buffers->score.resize(cols);
  buffers->small.resize(cols);

  IplImage image = cvIplImage();
  image.nChannels = 3;
  image.depth = IPL_DEPTH_8U;
  image.width = cols_;
  image.height = in.end - in.begin;
  image.widthStep = 3 * cols_;
  image.imageSize = image.widthStep * image.height;
  image.imageData = reinterpret_cast<char*>(buffers->input.data());
  image.imageDataOrigin = image.imageData;
  CvMat map = cvMat(image.height, cols_, CV_32FC1, buffers->map.data());
  focus_map_(&image, &map);
  // A map that could not get its storage is NaN throughout; no real map
  // holds a NaN.
  if (std::isnan(buffers->map[0])) throw std::bad_alloc();

  // Map rows within two rows of a cut are not the image's: only the rows
  // the boxes need, whose map is exact, are used.
  const auto map_row = [&](int r) {
    return buffers->map.data() + cols * (r - in.begin);
  };
  const int exact_begin = std::max(0, begin - reach_);
  const int exact_end = std::min(rows_, end + reach_);
  for (int r = exact_begin; r < exact_end; ++r)
    QuantisedPowerRow(map_row(r), cols_, fraction_bits_, map_row(r));

  // The window's column sums start afresh at the band's first row and slide
  // down; the rows a box reads, reflected or not, lie within
  // [row - half, row + half] clipped to the image.
  std::vector<const float*>& box = buffers->box_rows;
  box.resize(window_);
  for (int k = -half_; k <= half_; ++k)
    box[k + half_] = map_row(Reflect(begin + k, rows_));
  uint32_t* column = buffers->column.data();
  ColumnSums(box.data(), window_, cols_, column);
  static_assert(kSmallWindow == 3, "SmallBoxRow sums 3 x 3 boxes");
  const float* small_rows[kSmallWindow];
  for (int y = begin; y < end; ++y) {
    if (y > begin)
      SlideColumnSums(map_row(Reflect(y + half_, rows_)),
                      map_row(Reflect(y - half_ - 1, rows_)), cols_, column);
    BoxRow(column, cols_, half_, score_scale_, buffers->prefix.data(),
           buffers->score.data());
    for (int k = 0; k < kSmallWindow; ++k)
      small_rows[k] = map_row(Reflect(y + k - kSmallWindow / 2, rows_));
    SmallBoxRow(small_rows, cols_, small_scale_, buffers->small_column.data(),
                buffers->small.data());
    emit(y, buffers->score.data(), buffers->small.data());
  }
}

}  // namespace edof_stack
