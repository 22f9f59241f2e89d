// SPDX-License-Identifier: Apache-2.0
// What estimation keeps of a frame: its intensity in linear light at the
// working size, a small pyramid of it, and the finest level in the other
// encoding, made once as the frame passes.
#ifndef EDOF_STACK_ALIGNMENT_PYRAMID_H_
#define EDOF_STACK_ALIGNMENT_PYRAMID_H_

#include <opencv2/core.hpp>
#include <vector>

#include "alignment.h"
#include "spare_buffers.h"

namespace edof_stack {
namespace alignment {

// One frame as estimation keeps it.
struct FramePyramid {
  std::vector<cv::Mat> pyramid;  // CV_16UC1 linear light, smoothed; finest
                                 // first
  std::vector<cv::Mat> valid;    // per level, empty if every pixel has data
  cv::Mat encoded;    // CV_8UC1, the finest level in the frame's own values
  bool flat = false;  // no detail to register on (a black or blank frame)
};

// The size at which estimation sees a frame of `size`: reduced so that its
// long side is at most the working side.
cv::Size WorkingSize(cv::Size size);

// Rows [first, first + rgb.rows) of `intensity` (its `linear` and
// `encoded`, of the frame's size) from the same rows of the frame's colour
// (CV_8UC3, red, green, blue), by IntensityRow (intensity_rows.h). Calls on
// disjoint rows may run at once.
void IntensityRows(const cv::Mat& rgb, Encoding encoding, int first,
                   FrameIntensity* intensity);

// What estimation keeps of a frame from its intensity at full size: reduced
// to the working size, with its pyramid, each level smoothed as
// registration uses it. Writes nothing into `frame`'s buffers, and holds on
// to none of them; works in buffers from `spare`, and gives them back.
FramePyramid KeepFrame(const FrameIntensity& frame, SpareBuffers* spare);

// KeepFrame of a whole frame of colour (CV_8UC3, red, green, blue) with its
// valid mask (empty if every pixel has data), its intensity made as the
// engine makes it, for callers that hold the whole frame.
FramePyramid KeepFrameOfColour(const cv::Mat& rgb, const cv::Mat& valid,
                               Encoding encoding);

// Bytes that KeepFrame takes for a frame of `size` while it runs, beside the
// frame and the pyramid it makes: its intermediates at full and at working
// size; `masked` for frames that may lack data somewhere.
size_t KeepingBytes(cv::Size size, bool masked);

}  // namespace alignment
}  // namespace edof_stack

#endif  // EDOF_STACK_ALIGNMENT_PYRAMID_H_
