// SPDX-License-Identifier: Apache-2.0
// Fusion from a given index (EdofStackFuse): each pixel taken from the frame
// the index names, matched and resampled as the finish matched and
// resampled it, with no choice made.
#ifndef EDOF_STACK_INDEX_FUSION_H_
#define EDOF_STACK_INDEX_FUSION_H_

#include <opencv2/core.hpp>
#include <vector>

#include "alignment.h"
#include "edof_stack.h"
#include "engine.h"
#include "exposure.h"

namespace edof_stack {

struct FuseInput {
  EdofFrame kind;                          // the frames', without data
  cv::Mat index;                           // CV_16UC1, values below frames
  std::vector<FrameTransform> transforms;  // one per frame
  std::vector<ChannelGains> gains;         // one per frame
  int threads = 0;                         // 0: one per core
};

// Why `request` (with `composite` and its stride) cannot be fused ("" if it
// can); fills *input when it can. Reads every index value.
std::string FuseRequestProblem(const EdofFuseRequest& request, void* composite,
                               ptrdiff_t composite_stride, FuseInput* input);

// Why the counts, the index and the transforms of `request` (whose kind is
// good) cannot be taken ("" if they can); fills *input when they can.
std::string IndexRequestProblem(const EdofFuseRequest& request,
                                FuseInput* input);

// The composite of `input`, its frames fetched from `source`: every frame
// that the index names, once, in index order. Throws StackError.
cv::Mat FuseIndex(const FuseInput& input, const HostFrameSource& source);

}  // namespace edof_stack

#endif  // EDOF_STACK_INDEX_FUSION_H_
