// SPDX-License-Identifier: Apache-2.0
// Fusion after the consistency filter: the pixels whose frame the filter
// changed are copied from that frame, fetched again; where it has no data
// there, the first choice stands.
#ifndef EDOF_STACK_FUSION_H_
#define EDOF_STACK_FUSION_H_

#include <opencv2/core.hpp>
#include <vector>

#include "alignment.h"
#include "frame_input.h"

namespace edof_stack {

// Marks in `brought_in` (one flag per frame) each frame that the filtered
// index names, in rows [begin, end), at a pixel whose first choice differs.
void NoteFramesBroughtIn(const cv::Mat& index, const cv::Mat& filtered,
                         int begin, int end, std::vector<char>* brought_in);

// Rows [begin, end): where `filtered` names frame `frame_index` and `index`
// (the first choice) does not, the composite takes the frame's pixel; where
// the frame has no data at such a pixel, `filtered` goes back to the first
// choice (whose pixel the composite already holds).
void FuseRows(const FrameView& frame, int frame_index, const cv::Mat& index,
              cv::Mat* filtered, cv::Mat* composite, int begin, int end);

// As FuseRows, for a frame resampled into the reference's geometry: only the
// pixels it is needed at are resampled, through `frame`.
void FuseResampledRows(const FrameWarp& frame, int frame_index,
                       const cv::Mat& index, cv::Mat* filtered,
                       cv::Mat* composite, int begin, int end);

}  // namespace edof_stack

#endif  // EDOF_STACK_FUSION_H_
