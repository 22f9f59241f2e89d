#include "scoring.h"

#include <math.h>
#include <opencv2/core/core_c.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace edof_stack {

namespace {

// The map reaches two rows away: its smoothing and its edge kernel are 3x3.
constexpr int kMapHalo = 2;

// out[x] = the sum of values[Reflect(x + k)] for k = -half .. half, in that
// order, in double.
void RowSums(const float* values, int cols, int half, double* out) {
  const auto border = [&](int x) {
    double sum = 0;
    for (int k = -half; k <= half; ++k) sum += values[Reflect(x + k, cols)];
    out[x] = sum;
  };
  const int inner_begin = std::min(half, cols);
  const int inner_end = std::max(inner_begin, cols - half);
  for (int x = 0; x < inner_begin; ++x) border(x);
  // Inside, the same sums in the same order, a term at a time over the row.
  std::fill(out + inner_begin, out + inner_end, 0.0);
  for (int k = -half; k <= half; ++k)
    for (int x = inner_begin; x < inner_end; ++x) out[x] += values[x + k];
  for (int x = inner_end; x < cols; ++x) border(x);
}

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
      cols_(cols) {}

RowRange FocusScorer::InputRows(int begin, int end) const {
  return {std::max(0, begin - half_ - kMapHalo),
          std::min(rows_, end + half_ + kMapHalo)};
}

size_t FocusScorer::BufferBytes(int band_rows) const {
  const size_t input_rows =
      static_cast<size_t>(band_rows) + 2 * half_ + 2 * kMapHalo;
  return static_cast<size_t>(cols_) *
         (input_rows * (3 + sizeof(float)) + window_ * sizeof(double) +
          sizeof(double) + sizeof(float));
}

void FocusScorer::ScoreRows(
    int begin, int end, ScoreBuffers* buffers,
    const std::function<void(int row, float* score)>& emit) const {
  const RowRange in = InputRows(begin, end);
  const size_t cols = static_cast<size_t>(cols_);
  buffers->map.resize(cols * (in.end - in.begin));
  buffers->row_sums.resize(cols * window_);
  buffers->column.resize(cols);
  buffers->score.resize(cols);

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
  // the box needs, whose map is exact, are used.
  const auto map_row = [&](int r) {
    return buffers->map.data() + cols * (r - in.begin);
  };
  const int exact_begin = std::max(0, begin - half_);
  const int exact_end = std::min(rows_, end + half_);
  for (int r = exact_begin; r < exact_end; ++r) {
    float* v = map_row(r);
    for (size_t x = 0; x < cols; ++x) v[x] = powf(fabsf(v[x]), kFocusPower);
  }

  // Row sums are made as rows come into the box and kept in a ring of
  // `window` rows: the rows one output row reads, reflected or not, lie
  // within [row - half, row + half] clipped to the image.
  const auto ring_row = [&](int r) {
    return buffers->row_sums.data() + cols * (r % window_);
  };
  const double area = static_cast<double>(window_) * window_;
  double* column = buffers->column.data();
  float* score = buffers->score.data();
  int next = exact_begin;
  for (int y = begin; y < end; ++y) {
    for (; next <= std::min(rows_ - 1, y + half_); ++next)
      RowSums(map_row(next), cols_, half_, ring_row(next));
    std::fill(column, column + cols, 0.0);
    for (int k = -half_; k <= half_; ++k) {
      const double* sums = ring_row(Reflect(y + k, rows_));
      for (size_t x = 0; x < cols; ++x) column[x] += sums[x];
    }
    for (size_t x = 0; x < cols; ++x)
      score[x] = static_cast<float>(column[x] / area);
    emit(y, score);
  }
}

}  // namespace edof_stack
