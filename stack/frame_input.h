// SPDX-License-Identifier: Apache-2.0
// Frames as the engine reads them, and what the focus measure takes from
// them: rows of 8-bit red, green, blue bytes (the order libedof weighs), and
// which pixels hold no data.
#ifndef EDOF_STACK_FRAME_INPUT_H_
#define EDOF_STACK_FRAME_INPUT_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "edof_stack.h"

namespace edof_stack {

// Why a frame cannot be taken ("" in `what` if it can), with the code that
// says so: a description that no frame has (null data; a size, stride,
// channel count, depth or layout out of range) is
// EDOF_STACK_INVALID_ARGUMENT; a frame unlike `kind`, the stack's first
// frame (null for the first itself), is EDOF_STACK_MISMATCH. The one check
// of every frame that reaches the engine, added or given again.
struct FrameProblem {
  int code = EDOF_STACK_OK;
  std::string what;
};
FrameProblem CheckFrame(const EdofFrame& frame, const EdofFrame* kind);

// A frame's pixels: a header over the host's buffer, or a resampled frame.
struct FrameView {
  cv::Mat pixels;    // CV_8UC(c) or CV_16UC(c), c = 1, 3 or 4
  bool bgr = false;  // colour frames whose first sample is blue
  cv::Mat valid;     // empty, or CV_8UC1 with 0 where the frame has no data
};

// The frame as the host gave it, without a copy (CheckFrame accepts it).
FrameView ViewOf(const EdofFrame& frame);

// The largest colour sample (alpha not counted) of the pixels with data in
// rows [begin, end).
int LargestSample(const FrameView& frame, int begin, int end);

// The measure's range [0, M] of a 16-bit stack whose largest sample is
// `largest`: M is the smallest 2^k - 1 (k >= 8) at or above it, so that one
// range serves the whole stack and dim data keeps its detail.
int MeasureRange(int largest);

// 16-bit samples onto the measure's 8 bits: round(v * 255 / M), exact in
// integers (M is odd, so there are no halves), and 255 above M.
// 16-bit samples as the measure's 8-bit input: their range (the stack's
// largest sample so far) spread over 0 .. 255, linearly, or for samples
// proportional to light through the sRGB curve.
class SampleScale {
 public:
  SampleScale(int range, bool linear_light);
  int range() const { return range_; }
  uint8_t operator()(uint16_t v) const { return table_[v]; }

 private:
  int range_;
  std::vector<uint8_t> table_;
};

// Rows [begin, end) of the frame as the measure's input: three bytes a
// pixel, red, green, blue (grey widened, alpha dropped, blue-first frames
// swapped), row after row without padding. 8-bit samples are taken as they
// are, 16-bit ones through `scale`.
void MeasureRows(const FrameView& frame, const SampleScale& scale, int begin,
                 int end, uint8_t* out);

// Whether some pixels of the frame may hold no data (alpha 0, or outside a
// resampled frame).
bool MayLackData(const FrameView& frame);

// Whether pixel (row, col) holds data.
bool HasData(const FrameView& frame, int row, int col);

// Sets score[x] to -infinity where pixel (row, x) holds no data.
void MarkNoData(const FrameView& frame, int row, float* score);

// Rows [begin, end) of `mask` (CV_8UC1 of the frame's size): 255 where the
// frame holds data, 0 where it does not.
void DataMaskRows(const FrameView& frame, int begin, int end, cv::Mat* mask);

}  // namespace edof_stack

#endif  // EDOF_STACK_FRAME_INPUT_H_
