// SPDX-License-Identifier: Apache-2.0
// Lanczos-4 resampling of a frame through an affine map, border replicated,
// at positions rounded to 1/512 pixel. A transform near the identity (small
// rotation and shear, scale within a factor of two) is resampled in two
// passes: along the frame's rows into the result's columns, then down
// those columns; any other, with the kernel's 8 x 8 taps at each point.
// Every result pixel has one definition, whatever the rows asked for with
// it: Rows and Pixel give the same bits, on every SIMD target.
#ifndef EDOF_STACK_ALIGNMENT_RESAMPLER_H_
#define EDOF_STACK_ALIGNMENT_RESAMPLER_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "alignment/lanczos_rows.h"

namespace edof_stack {
namespace resampling {

class Resampler {
 public:
  // `to_frame` maps a result pixel to the frame's; `frame` (8 or 16 bits,
  // 1 to 4 channels) must outlive the Resampler.
  Resampler(const cv::Mat& frame, const cv::Matx23d& to_frame, cv::Size size);

  // Rows [first, last) of the result into `out` (last - first rows of
  // size.width, the frame's type). Thread-safe.
  void Rows(int first, int last, cv::Mat* out) const;

  // The result pixel at `p` into `out` (the frame's elemSize() bytes), the
  // plain scalar arithmetic that Rows computes in SIMD. Thread-safe.
  void Pixel(cv::Point p, uchar* out) const;

  // Where the result pixel `p` samples the frame (x, then y).
  std::pair<Tap, Tap> SourceOf(cv::Point p) const;

  // Whether the transform is resampled in two passes.
  bool Separable() const { return separable_; }

 private:
  // The frame's sample at (x, y), channel c, nearest edge pixel outside.
  float Sample(int x, int y, int c) const;
  // The frame's row y (replicated beyond) filtered at `tap`, channel c.
  float AlongRow(Tap tap, int y, int c) const;
  // AlongRow for every channel, into out[0 .. channels - 1].
  void AlongRowAll(Tap tap, int y, float* out) const;
  // Fixed-point positions: a per-column part and a per-row part.
  int64_t RowU(int y) const;
  int64_t RowV(int y) const;
  int64_t RowH(int r) const;
  void Tile(int y0, int y1, int x0, int x1, int first, cv::Mat* out) const;
  void Store(const float* value, uchar* out) const;

  const cv::Mat& frame_;
  cv::Matx23d to_frame_;
  cv::Size size_;
  bool separable_ = false;
  // The frame's x and y at column x: to_frame's first column times x.
  std::vector<int64_t> column_u_, column_v_;
  // The two passes: the first samples row r of the frame at column x's
  // column_h_[x] + RowH(r), the second column x at column_v_[x] + RowV(y).
  std::vector<int64_t> column_h_;
  double h_per_row_ = 0, h_at_row_0_ = 0;
};

}  // namespace resampling
}  // namespace edof_stack

#endif  // EDOF_STACK_ALIGNMENT_RESAMPLER_H_
