// SPDX-License-Identifier: Apache-2.0
#include "alignment/resampler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "alignment/lanczos_rows.h"

namespace edof_stack {
namespace resampling {

namespace {

// The two passes run over tiles of up to this many result rows and columns.
constexpr int kTileRows = 32;
constexpr int kTileColumns = 128;

// Rounds to the nearest multiple of 2^-kPositionBits. A position is a rounded column part plus a
// rounded row part, added exactly as integers, so Rows and Pixel get the same one.
int64_t Fixed(double position) {
  constexpr double kOne = static_cast<double>(int64_t{1} << kPositionBits);
  return std::llround(position * kOne);
}

// The product sinc(t) sinc(t / 4), with a = pi t. At 0 it would be 0 / 0, so its limit 1 is
// returned. Nothing cuts it off beyond |t| = 4: LanczosWeights only asks within that range.
double Lanczos4(double t) {
  if (t == 0) return 1;
  const double a = CV_PI * t;
  return 4 * std::sin(a) * std::sin(a / 4) / (a * a);
}

int RoundUp(int n, int multiple) {
  return (n + multiple - 1) / multiple * multiple;
}

// A tile's working rows, one buffer per worker thread.
struct Scratch {
  std::vector<float> source, filtered, result;
  std::vector<int32_t> first, fraction;
};

// The frame's columns from..from+count-1 of row y (both clamped to the
// frame) as float planes.
void ConvertRow(const cv::Mat& frame, int y, int from, int count,
                float* const* planes) {
  const int channels = frame.channels();
  const int bytes = static_cast<int>(frame.elemSize1());
  const uchar* row = frame.ptr(std::clamp(y, 0, frame.rows - 1));
  const int last = frame.cols - 1;
  // Splits the run into [0, begin) left of the frame, [begin, end) inside it and [end, count)
  // right of it. With 100 columns, from = -2 and count = 10 give 2 and 10; from = 105 and count =
  // 5 give 0 and 0, all of it the edge pixel.
  const int begin = std::clamp(-from, 0, count);
  const int end = std::clamp(last + 1 - from, begin, count);
  const size_t pixel = frame.elemSize();
  float* at[4];
  const auto edge = [&](int i, int x) {
    for (int c = 0; c < channels; ++c) at[c] = planes[c] + i;
    PlanesFromPixels(row + pixel * x, bytes, channels, 1, at);
  };
  for (int i = 0; i < begin; ++i) edge(i, 0);
  if (end > begin) {
    for (int c = 0; c < channels; ++c) at[c] = planes[c] + begin;
    PlanesFromPixels(row + pixel * (from + begin), bytes, channels, end - begin,
                     at);
  }
  for (int i = end; i < count; ++i) edge(i, last);
}

// TapsOf for `count` columns, the last repeated up to `padded`.
void Taps(const int64_t* column, int64_t row, int offset, int count, int padded,
          Scratch* scratch) {
  TapsOf(column, row, offset, count, scratch->first.data(),
         scratch->fraction.data());
  // The padding lanes need taps that lie within the buffer, and the last column's do; what they
  // compute is not stored. `count` must be at least 1.
  std::fill(scratch->first.begin() + count, scratch->first.begin() + padded,
            scratch->first[count - 1]);
  std::fill(scratch->fraction.begin() + count,
            scratch->fraction.begin() + padded, scratch->fraction[count - 1]);
}

}  // namespace

const float* LanczosWeights() {
  static const std::array<float, kFractions* kTaps> table = [] {
    std::array<float, kFractions * kTaps> weights{};
    for (int f = 0; f < kFractions; ++f) {
      double w[kTaps], sum = 0;
      for (int k = 0; k < kTaps; ++k) {
        // Tap k lies k - 3 pixels from the position's whole pixel. For f = 0, tap 3 has t = 0 and
        // weight 1 and the others all but vanish; at half a pixel, taps 3 and 4 have t = -0.5 and
        // 0.5 and weigh the same.
        w[k] = Lanczos4(k - 3 - static_cast<double>(f) / kFractions);
        sum += w[k];
      }
      // The raw weights do not add up to exactly 1; dividing by their sum keeps a flat area at its
      // value.
      for (int k = 0; k < kTaps; ++k)
        weights[f * kTaps + k] = static_cast<float>(w[k] / sum);
    }
    return weights;
  }();
  return table.data();
}

const uint64_t* LanczosWeightPairs() {
  static const std::array<uint64_t, kFractions* kTaps / 2> pairs = [] {
    std::array<uint64_t, kFractions * kTaps / 2> p{};
    // Two neighbouring floats fill one 64-bit entry, so fraction f starts at f * kTaps / 2.
    // Copying the bytes keeps the bits without reading floats through an integer pointer.
    std::memcpy(p.data(), LanczosWeights(), sizeof p);
    return p;
  }();
  return pairs.data();
}

Resampler::Resampler(const cv::Mat& frame, const cv::Matx23d& to_frame,
                     cv::Size size)
    : frame_(frame), to_frame_(to_frame), size_(size) {
  CV_Assert(frame.channels() <= 4 && frame.elemSize1() <= 2);
  const cv::Matx23d& m = to_frame;
  column_u_.resize(size.width);
  column_v_.resize(size.width);
  for (int x = 0; x < size.width; ++x) {
    column_u_[x] = Fixed(m(0, 0) * x);
    column_v_[x] = Fixed(m(1, 0) * x);
  }
  // The first pass resamples row r along x at (a - b d / e) x + (b / e) r +
  // (c - b f / e), so that the second, at d x + e y + f, lands on
  // (a x + b y + c, d x + e y + f).
  const double e = m(1, 1);
  // A small e would blow up the divisions below. Returning here leaves separable_ false and
  // column_h_ empty, and Pixel then works from column_u_ and column_v_.
  if (std::abs(e) < 0.5 || std::abs(e) > 2) return;
  // Comes from solving r = d x + e y + f for y and putting it into a x + b y + c. With a = e = 1,
  // b = -0.1, c = 5, d = 0.1, f = 2: along = 1.01, h_per_row_ = -0.1, h_at_row_0_ = 5.2. Result
  // pixel (10, 20) reaches row 23, and there 10.1 - 2.3 + 5.2 = 13 = 10 - 2 + 5.
  const double along = m(0, 0) - m(0, 1) * m(1, 0) / e;
  h_per_row_ = m(0, 1) / e;
  h_at_row_0_ = m(0, 2) - m(0, 1) * m(1, 2) / e;
  // These limits also bound what a tile reads: its positions down the frame span at most 2 * 31 +
  // 0.5 * 127 = 125.5 rows, before the taps are added.
  separable_ = std::abs(along) >= 0.5 && std::abs(along) <= 2 &&
               std::abs(h_per_row_) <= 0.5 && std::abs(m(1, 0)) <= 0.5;
  if (!separable_) return;
  column_h_.resize(size.width);
  for (int x = 0; x < size.width; ++x) column_h_[x] = Fixed(along * x);
}

int64_t Resampler::RowU(int y) const {
  return Fixed(to_frame_(0, 1) * y + to_frame_(0, 2));
}

int64_t Resampler::RowV(int y) const {
  return Fixed(to_frame_(1, 1) * y + to_frame_(1, 2));
}

// r is the row number before clamping, negative above the frame. Pixel and Tile both pass it so;
// clamping it in only one of them would make their bits differ at the border.
int64_t Resampler::RowH(int r) const {
  return Fixed(h_per_row_ * r + h_at_row_0_);
}

std::pair<Tap, Tap> Resampler::SourceOf(cv::Point p) const {
  return {Split(column_u_[p.x] + RowU(p.y)), Split(column_v_[p.x] + RowV(p.y))};
}

float Resampler::Sample(int x, int y, int c) const {
  x = std::clamp(x, 0, frame_.cols - 1);
  y = std::clamp(y, 0, frame_.rows - 1);
  const int channels = frame_.channels();
  if (frame_.depth() == CV_8U) return frame_.ptr<uint8_t>(y)[x * channels + c];
  return frame_.ptr<uint16_t>(y)[x * channels + c];
}

float Resampler::AlongRow(Tap tap, int y, int c) const {
  float p[kTaps];
  for (int k = 0; k < kTaps; ++k) p[k] = Sample(tap.pixel - 3 + k, y, c);
  return LanczosSum(LanczosWeights() + tap.fraction * kTaps, p, 1);
}

void Resampler::AlongRowAll(Tap tap, int y, float* out) const {
  const int channels = frame_.channels();
  const int first = tap.pixel - 3;
  // Taps that cross an edge go through Sample's clamping. Both ways sum the same samples with the
  // same weights and differ only in stride, so the shortcut does not change the result.
  if (first < 0 || first + kTaps > frame_.cols || y < 0 || y >= frame_.rows) {
    for (int c = 0; c < channels; ++c) out[c] = AlongRow(tap, y, c);
    return;
  }
  // Inside the frame: the taps' pixels as they lie, channels interleaved.
  float p[kTaps * 4];
  const int count = kTaps * channels;
  if (frame_.depth() == CV_8U) {
    const uint8_t* in = frame_.ptr<uint8_t>(y) + first * channels;
    for (int i = 0; i < count; ++i) p[i] = in[i];
  } else {
    const uint16_t* in = frame_.ptr<uint16_t>(y) + first * channels;
    for (int i = 0; i < count; ++i) p[i] = in[i];
  }
  const float* weights = LanczosWeights() + tap.fraction * kTaps;
  for (int c = 0; c < channels; ++c)
    out[c] = LanczosSum(weights, p + c, channels);
}

void Resampler::Store(const float* value, uchar* out) const {
  const float* planes[4] = {value, value + 1, value + 2, value + 3};
  PixelsFromPlanes(planes, static_cast<int>(frame_.elemSize1()),
                   frame_.channels(), 1, out);
}

void Resampler::Pixel(cv::Point p, uchar* out) const {
  const int channels = frame_.channels();
  const Tap down = Split(column_v_[p.x] + RowV(p.y));
  const Tap across = Split(column_u_[p.x] + RowU(p.y));
  float rows[4][kTaps];
  for (int j = 0; j < kTaps; ++j) {
    const int r = down.pixel - 3 + j;
    // In two passes the x position moves with the row: at h_per_row_ = -0.1 it drifts by 0.7 pixel
    // over the 8 rows. Using `across` for them would no longer match Tile.
    const Tap tap = separable_ ? Split(column_h_[p.x] + RowH(r)) : across;
    float along[4];
    AlongRowAll(tap, r, along);
    for (int c = 0; c < channels; ++c) rows[c][j] = along[c];
  }
  float value[4];
  for (int c = 0; c < channels; ++c)
    value[c] = LanczosSum(LanczosWeights() + down.fraction * kTaps, rows[c], 1);
  Store(value, out);
}

void Resampler::Rows(int first, int last, cv::Mat* out) const {
  // create leaves a matrix of this size and type in place, so a caller can pass a row range of a
  // larger image. Tiles start at `first`, but positions use the absolute x and y, so the values do
  // not depend on it.
  out->create(last - first, size_.width, frame_.type());
  if (!separable_) {
    const size_t pixel = frame_.elemSize();
    for (int y = first; y < last; ++y)
      for (int x = 0; x < size_.width; ++x)
        Pixel({x, y}, out->ptr(y - first) + pixel * x);
    return;
  }
  for (int y0 = first; y0 < last; y0 += kTileRows)
    for (int x0 = 0; x0 < size_.width; x0 += kTileColumns)
      Tile(y0, std::min(last, y0 + kTileRows), x0,
           std::min(size_.width, x0 + kTileColumns), first, out);
}

// Rows [y0, y1) and columns [x0, x1) of the result by the two passes: the
// frame's rows that the tile reaches, as float planes; each filtered along
// x for the tile's columns; those filtered down for each result row.
void Resampler::Tile(int y0, int y1, int x0, int x1, int first,
                     cv::Mat* out) const {
  thread_local Scratch scratch;
  const int channels = frame_.channels();
  const int width = RoundUp(x1 - x0, kLaneMultiple);
  const auto down = [&](int x, int y) { return Split(column_v_[x] + RowV(y)); };
  const auto along = [&](int x, int r) {
    return Split(column_h_[x] + RowH(r));
  };
  // Positions are monotonic in x and in y: the corners bound the taps.
  const int top =
      std::min({down(x0, y0).pixel, down(x1 - 1, y0).pixel,
                down(x0, y1 - 1).pixel, down(x1 - 1, y1 - 1).pixel}) -
      3;
  // Taps reach from pixel - 3 to pixel + 4: for the identity and rows 0 to 31, top = -3 and bottom
  // = 35, hence 39 rows. Which corner is extreme depends on the signs of the map's terms, so all
  // four are tried.
  const int bottom =
      std::max({down(x0, y0).pixel, down(x1 - 1, y0).pixel,
                down(x0, y1 - 1).pixel, down(x1 - 1, y1 - 1).pixel}) +
      4;
  // Needs top and bottom first: the x position shifts with the row, so its extremes lie at the
  // outermost rows, taps included.
  const int left =
      std::min({along(x0, top).pixel, along(x1 - 1, top).pixel,
                along(x0, bottom).pixel, along(x1 - 1, bottom).pixel}) -
      3;
  const int right =
      std::max({along(x0, top).pixel, along(x1 - 1, top).pixel,
                along(x0, bottom).pixel, along(x1 - 1, bottom).pixel}) +
      4;
  const int rows = bottom - top + 1;
  const int columns = right - left + 1;
  scratch.source.resize(static_cast<size_t>(channels) * rows * columns);
  scratch.filtered.resize(static_cast<size_t>(channels) * rows * width);
  scratch.result.resize(static_cast<size_t>(channels) * width);
  scratch.first.resize(width);
  scratch.fraction.resize(width);
  const auto plane = [&](std::vector<float>& buffer, int c, size_t size) {
    return buffer.data() + c * size;
  };
  const size_t source_plane = static_cast<size_t>(rows) * columns;
  const size_t filtered_plane = static_cast<size_t>(rows) * width;
  float* in[4];
  float* to[4];
  for (int j = 0; j < rows; ++j) {
    for (int c = 0; c < channels; ++c) {
      in[c] = plane(scratch.source, c, source_plane) + j * columns;
      to[c] = plane(scratch.filtered, c, filtered_plane) + j * width;
    }
    ConvertRow(frame_, top + j, left, columns, in);
    // Frame column `left` is the buffer's column 0 and a kernel starts 3 before its pixel, hence
    // the offset left + 3.
    Taps(column_h_.data() + x0, RowH(top + j), left + 3, x1 - x0, width,
         &scratch);
    LanczosAlongRow(in, channels, scratch.first.data(), scratch.fraction.data(),
                    width, to);
  }
  const float* filtered[4];
  const float* result[4];
  for (int c = 0; c < channels; ++c) {
    filtered[c] = plane(scratch.filtered, c, filtered_plane);
    to[c] = plane(scratch.result, c, width);
    result[c] = to[c];
  }
  const size_t pixel = frame_.elemSize();
  for (int y = y0; y < y1; ++y) {
    // Overwrites the first pass's taps, which are done with. The position down changes with x by
    // column_v_, so the taps are found per column.
    Taps(column_v_.data() + x0, RowV(y), top + 3, x1 - x0, width, &scratch);
    LanczosDownColumns(filtered, channels, width, scratch.first.data(),
                       scratch.fraction.data(), width, to);
    PixelsFromPlanes(result, static_cast<int>(frame_.elemSize1()), channels,
                     x1 - x0, out->ptr(y - first) + pixel * x0);
  }
}

}  // namespace resampling
}  // namespace edof_stack
