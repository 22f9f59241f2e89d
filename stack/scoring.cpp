// SPDX-License-Identifier: Apache-2.0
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

// Sums run over this many columns at a time, which stay in the first-level
// cache while each term is added to them.
constexpr int kChunk = 512;

// The sums vectorise over columns; on x86-64 they are also compiled for
// AVX2 and picked at load time. Additions of doubles round the same at any
// vector width, so every machine computes the same scores.
#if defined(__x86_64__) && defined(__GNUC__)
#define EDOF_STACK_VECTOR_CLONES \
  __attribute__((target_clones("avx2", "default")))
#else
#define EDOF_STACK_VECTOR_CLONES
#endif

// out[x] = the sum of values[Reflect(x + k)] for k = -half .. half, in that
// order, in double.
EDOF_STACK_VECTOR_CLONES
void RowSums(const float* values, int cols, int half, double* out) {
  const auto border = [&](int x) {
    double sum = 0;
    for (int k = -half; k <= half; ++k) sum += values[Reflect(x + k, cols)];
    out[x] = sum;
  };
  const int inner_begin = std::min(half, cols);
  const int inner_end = std::max(inner_begin, cols - half);
  for (int x = 0; x < inner_begin; ++x) border(x);
  // Inside, the same sums in the same order, a term at a time over a chunk.
  for (int x0 = inner_begin; x0 < inner_end; x0 += kChunk) {
    const int x1 = std::min(inner_end, x0 + kChunk);
    std::fill(out + x0, out + x1, 0.0);
    for (int k = -half; k <= half; ++k)
      for (int x = x0; x < x1; ++x) out[x] += values[x + k];
  }
  for (int x = inner_end; x < cols; ++x) border(x);
}

// score[x] = (the sum of rows[k][x] for k = 0 .. count-1, in that order, in
// double) / area, stored as float.
EDOF_STACK_VECTOR_CLONES
void BoxMeans(const double* const* rows, int count, int cols, double area,
              double* column, float* score) {
  for (int x0 = 0; x0 < cols; x0 += kChunk) {
    const int x1 = std::min(cols, x0 + kChunk);
    std::fill(column + x0, column + x1, 0.0);
    for (int k = 0; k < count; ++k) {
      const double* sums = rows[k];
      for (int x = x0; x < x1; ++x) column[x] += sums[x];
    }
    for (int x = x0; x < x1; ++x)
      score[x] = static_cast<float>(column[x] / area);
  }
}

// small[x] = the sum of rows[k][Reflect(x + j)] for k = 0 .. kSmallWindow-1
// and, within each k, j = -h .. h (h = kSmallWindow / 2), in that order, in
// double, stored as float.
void SmallSums(const float* const* rows, int cols, float* small) {
  constexpr int h = kSmallWindow / 2;
  const auto border = [&](int x) {
    double sum = 0;
    for (int k = 0; k < kSmallWindow; ++k)
      for (int j = -h; j <= h; ++j) sum += rows[k][Reflect(x + j, cols)];
    small[x] = static_cast<float>(sum);
  };
  const int inner_begin = std::min(h, cols);
  const int inner_end = std::max(inner_begin, cols - h);
  for (int x = 0; x < inner_begin; ++x) border(x);
  for (int x = inner_begin; x < inner_end; ++x) {
    double sum = 0;
    for (int k = 0; k < kSmallWindow; ++k)
      for (int j = -h; j <= h; ++j) sum += rows[k][x + j];
    small[x] = static_cast<float>(sum);
  }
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
      cols_(cols),
      reach_(std::max(half_, kSmallWindow / 2)) {}

RowRange FocusScorer::InputRows(int begin, int end) const {
  return {std::max(0, begin - reach_ - kMapHalo),
          std::min(rows_, end + reach_ + kMapHalo)};
}

size_t FocusScorer::BufferBytes(int band_rows) const {
  const size_t input_rows =
      static_cast<size_t>(band_rows) + 2 * reach_ + 2 * kMapHalo;
  return static_cast<size_t>(cols_) *
         (input_rows * (3 + sizeof(float)) + window_ * sizeof(double) +
          sizeof(double) + 2 * sizeof(float));
}

void FocusScorer::ScoreRows(
    int begin, int end, ScoreBuffers* buffers,
    const std::function<void(int row, float* score, float* small)>& emit)
    const {
  const RowRange in = InputRows(begin, end);
  const size_t cols = static_cast<size_t>(cols_);
  buffers->map.resize(cols * (in.end - in.begin));
  buffers->row_sums.resize(cols * window_);
  buffers->column.resize(cols);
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
  float* score = buffers->score.data();
  std::vector<const double*>& box = buffers->box_rows;
  box.resize(window_);
  int next = std::max(0, begin - half_);
  const float* small_rows[kSmallWindow];
  for (int y = begin; y < end; ++y) {
    for (; next <= std::min(rows_ - 1, y + half_); ++next)
      RowSums(map_row(next), cols_, half_, ring_row(next));
    for (int k = -half_; k <= half_; ++k)
      box[k + half_] = ring_row(Reflect(y + k, rows_));
    BoxMeans(box.data(), window_, cols_, area, buffers->column.data(), score);
    for (int k = 0; k < kSmallWindow; ++k)
      small_rows[k] = map_row(Reflect(y + k - kSmallWindow / 2, rows_));
    SmallSums(small_rows, cols_, buffers->small.data());
    emit(y, score, buffers->small.data());
  }
}

}  // namespace edof_stack
